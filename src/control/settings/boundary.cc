#include "control/settings/boundary.h"

#include <chrono>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "config/credentials.h"
#include "config/edit/edit_boundary.h"
#include "config/edit_load.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "config/render/write.h"
#include "config/well_known.h"
#include "control/settings/settings_control.h"
#include "netclient/http.h"
#include "netclient/proxy.h"
#include "platform/confine.h"
#include "platform/host.h"
#include "sandbox/resolve.h"
#include "sandbox/sandbox.h"
#include "shellrun/foreground.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::control {

const Error ErrSandboxUnavailable = Error::Sentinel("bash sandbox requested but unavailable on this host");

namespace {

std::string rootOf(const SettingsControl& c) { return c.root(); }

PermissionLists listsFrom(const config::Config& cfg) {
  PermissionLists l;
  l.Mode = text::Trimmed(cfg.Permissions.Mode);
  if (l.Mode.empty()) l.Mode = "ask";
  l.Allow = cfg.Permissions.Allow;
  l.Ask = cfg.Permissions.Ask;
  l.Deny = cfg.Permissions.Deny;
  return l;
}

std::vector<std::string> trimmedList(const std::vector<std::string>& in) {
  std::vector<std::string> out;
  for (const auto& s : in) {
    auto t = text::TrimSpace(s);
    if (!t.empty()) out.emplace_back(t);
  }
  return out;
}

std::string absoluteClean(std::string_view p, bool& ok) {
  std::error_code ec;
  auto abs = std::filesystem::absolute(std::filesystem::path(p), ec);
  ok = !ec;
  return ok ? abs.lexically_normal().string() : std::string(p);
}

std::string providerEndpoint(const config::Config& cfg, std::string_view model_ref) {
  auto entry = config::ResolveModel(cfg, model_ref);
  return entry ? text::Trimmed(entry->BaseURL) : std::string();
}

// Holds the user file's edit lock for one save.
struct userEdit {
  config::EditRelease release = config::LockUserConfigEdits();
  ~userEdit() { release(); }
};

int64_t elapsedMs(Clock& clk, Time start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(clk.Now() - start).count();
}

netclient::Probe probeProviderAuth(const SettingsControl& c, const Context& ctx, const config::Config& cfg,
                                   const netclient::ProxySpec& spec) {
  netclient::Probe p;
  p.step = "auth";
  Clock& clk = c.clock();
  Time start = clk.Now();
  auto entry = config::ResolveModel(cfg, c.modelRef());
  if (!entry) {
    p.detail = "没有可用的模型配置";
    return p;
  }
  std::string key = text::Trimmed(config::APIKey(&*entry));
  if (key.empty()) {
    p.detail = "没有找到 API key";
    p.advice = "网络这一侧是通的，缺的是 key —— 去「模型」那页填";
    p.duration_ms = elapsedMs(clk, start);
    return p;
  }
  auto client = netclient::NewHTTPClient(std::chrono::seconds(8), Duration::zero(), Duration::zero(), Duration::zero(),
                                         false, spec);
  if (!client) {
    p.detail = client.error().Message();
    return p;
  }
  std::string endpoint = text::Trimmed(entry->BaseURL);
  while (endpoint.ends_with('/')) endpoint.pop_back();
  netclient::Request req;
  req.method = "GET";
  req.url = endpoint + "/models";
  req.header.Set("Authorization", "Bearer " + key);
  req.header.Set("x-api-key", key);
  auto resp = (*client)->Do(ctx, std::move(req));
  p.duration_ms = elapsedMs(clk, start);
  if (!resp) {
    p.detail = resp.error().Message();
    return p;
  }
  if (resp->body) resp->body->Close();
  int code = resp->status_code;
  if (code == 401 || code == 403) {
    p.detail = fmt::format("key 被拒了 — HTTP {}", code);
    p.advice = "网络通了，是 key 的问题，去「模型」那页换一个";
  } else if (code < 500) {
    p.ok = true;
    p.detail = fmt::format("key 可用 — HTTP {}", code);
  } else {
    p.detail = fmt::format("对面出错了 — HTTP {}", code);
    p.advice = "不是你的配置问题，是服务端；过一会儿再试";
  }
  return p;
}

ShellOption shellOption(const sandbox::Shell& shell) {
  auto d = shellrun::DescriptorFromShell(shell.Kind, shell.Path);
  ShellOption o;
  o.Name = d.Shell;
  o.Path = shell.Path;
  o.Version = d.ShellVersion;
  o.SupportsAndAnd = d.SupportsAndAnd;
  o.Prefer = o.Name == "pwsh" ? "pwsh" : o.Name == "powershell" ? "powershell" : "bash";
  return o;
}

}  // namespace

bool samePath(std::string_view a, std::string_view b) {
  bool oka = false, okb = false;
  std::string x = absoluteClean(a, oka), y = absoluteClean(b, okb);
  if (!oka || !okb) return a == b;
  return text::ToLower(x) == text::ToLower(y);
}

std::string shadowingConfig(std::string_view user_path, std::string_view workspace_root) {
  std::string src = config::SourcePathForRoot(workspace_root);
  if (src.empty() || samePath(src, user_path)) return {};
  bool ok = false;
  return absoluteClean(src, ok);
}

// ---- Permissions ----

PermissionRules permissionRulesView(const SettingsControl& c) {
  std::string path = config::userConfigPath();
  PermissionRules out;
  out.Lists = listsFrom(config::loadForEdit(path, false));
  out.Path = path;
  out.ShadowedBy = shadowingConfig(path, rootOf(c));
  if (!out.ShadowedBy.empty()) {
    if (auto layered = config::loadForRoot(rootOf(c), false)) {
      auto eff = listsFrom(*layered);
      if (!(eff == out.Lists)) out.Effective = std::move(eff);
    }
  }
  return out;
}

Result<> savePermissionRules(const SettingsControl&, const PermissionLists& lists) {
  std::string path = config::userConfigPath();
  userEdit lock;
  config::Config cfg = config::loadForEdit(path, false);
  if (auto r = config::SetPermissionMode(cfg, lists.Mode); !r) return r;
  cfg.Permissions.Allow.clear();
  cfg.Permissions.Ask.clear();
  cfg.Permissions.Deny.clear();
  for (auto [name, list] :
       {std::pair{"allow", &lists.Allow}, std::pair{"ask", &lists.Ask}, std::pair{"deny", &lists.Deny}}) {
    for (const auto& rule : *list) {
      if (text::TrimSpace(rule).empty()) continue;
      if (auto r = config::AddPermissionRule(cfg, name, rule); !r) return r;
    }
  }
  return config::SaveTo(cfg, path);
}

// ---- Sandbox ----

SandboxSettings sandboxSettingsView(const SettingsControl& c) {
  std::string path = config::userConfigPath();
  config::Config user = config::loadForEdit(path, false);
  SandboxSettings s;
  s.Bash = text::Trimmed(user.Sandbox.Bash);
  s.Network = user.Sandbox.Network;
  s.WorkspaceRoot = text::Trimmed(user.Sandbox.WorkspaceRoot);
  s.AllowWrite = user.Sandbox.AllowWrite;
  s.Path = path;
  s.ShadowedBy = shadowingConfig(path, rootOf(c));
  // The platform layer's facts: whether this host can confine a command now, and why not.
  const platform::ConfinementSupport host = platform::HostConfinement();
  s.Available = host.Available;
  if (!host.Available) {
    s.Why = std::string(sandbox::kRefuseUnconfined) + sandbox::UnavailableMessage();
    s.WhyCode = host.Supported ? host.WhyCode : "sandbox.unsupported_on_" + std::string(platform::TargetOS());
  }
  s.Platform = std::string(platform::TargetOS());
  auto layered = config::loadForRoot(rootOf(c), false);
  const config::Config& eff = layered ? *layered : user;
  s.EffectiveWriteRoots = eff.WriteRootsForRoot(rootOf(c));
  s.EffectiveBash = eff.BashModeForGOOS(platform::TargetOS());
  return s;
}

Result<> saveSandboxSettings(const SettingsControl&, const SandboxSettings& s) {
  std::string bash = text::ToLower(text::TrimSpace(s.Bash));
  if (!bash.empty() && bash != "off" && bash != "enforce")
    return Fail(Errorf("sandbox bash {}: must be enforce|off", text::Quote(s.Bash)));
  if (bash == "enforce" && !platform::HostConfinement().Available)
    return Fail(Error::WithCause(ErrSandboxUnavailable.Message() + ": " + sandbox::UnavailableMessage(),
                                 ErrSandboxUnavailable));
  std::string path = config::userConfigPath();
  userEdit lock;
  config::Config cfg = config::loadForEdit(path, false);
  cfg.Sandbox.Bash = bash;
  cfg.Sandbox.Network = s.Network;
  cfg.Sandbox.WorkspaceRoot = text::Trimmed(s.WorkspaceRoot);
  cfg.Sandbox.AllowWrite = trimmedList(s.AllowWrite);
  return config::SaveTo(cfg, path);
}

// ---- Network ----

namespace {
constexpr std::string_view kProxyPasswordCredential = "QUILLMOT_PROXY_PASSWORD";
}  // namespace

NetworkSettings networkSettingsView(const SettingsControl& c) {
  NetworkSettings n;
  auto cfg = config::loadForRoot(rootOf(c), false);
  if (!cfg) {
    n.Mode = "auto";
    n.Effective = "读不到配置";
    return n;
  }
  const auto& net = cfg->Network;
  n.Mode = netclient::NormalizeMode(net.ProxyMode);
  n.URL = netclient::RedactProxyURL(net.ProxyURL);
  n.NoProxy = net.NoProxy;
  n.Type = net.Proxy.Type;
  n.Server = net.Proxy.Server;
  n.Port = net.Proxy.Port;
  n.Username = net.Proxy.Username;
  n.HasPassword = !text::TrimSpace(net.Proxy.Password).empty();
  auto spec = cfg->NetworkProxySpec();
  n.Effective = netclient::RedactProxyURL(netclient::Summary(spec));
  n.Direct = spec.direct_hosts;
  n.Endpoint = providerEndpoint(*cfg, c.modelRef());
  return n;
}

Result<> saveNetworkSettings(const SettingsControl&, const NetworkSettings& s, std::string_view password, bool clear) {
  // Checked before anything is loaded or written: an unknown mode must not
  // turn into "auto" (an environment proxy would start carrying traffic).
  const std::string mode = text::ToLower(text::TrimSpace(s.Mode));
  if (!mode.empty() && mode != "auto" && mode != "env" && mode != "custom" && mode != "off") {
    return Fail(Errorf("proxy mode {}: must be auto|env|custom|off", text::Quote(s.Mode)));
  }
  if (s.Port < 0 || s.Port > 65535) return Fail(Errorf("proxy port {}: must be 1-65535", s.Port));
  std::string path = config::userConfigPath();
  userEdit lock;
  config::Config cfg = config::loadForEdit(path, false);
  auto& net = cfg.Network;
  net.ProxyMode = netclient::NormalizeMode(mode);
  net.ProxyURL = text::Trimmed(s.URL);
  net.NoProxy = text::Trimmed(s.NoProxy);
  net.Proxy.Type = text::Trimmed(s.Type);
  net.Proxy.Server = text::Trimmed(s.Server);
  net.Proxy.Port = s.Port;
  net.Proxy.Username = text::Trimmed(s.Username);
  // The password itself goes to the credential file; the configuration
  // only names it, so no settings file holds it in the clear.
  const bool replace = !clear && !text::TrimSpace(password).empty();
  if (clear) {
    net.Proxy.Password.clear();
  } else if (replace) {
    net.Proxy.Password = "${" + std::string(kProxyPasswordCredential) + "}";
  }
  if (auto v = netclient::ProxyFunc(cfg.NetworkProxySpec()); !v)
    return Fail(Error::WithCause("这个代理设置用不了：" + v.error().Message(), v.error()));
  if (replace) {
    if (auto stored = config::SetCredential(kProxyPasswordCredential, password); !stored) return Fail(stored.error());
  } else if (clear) {
    if (auto removed = config::RemoveCredential(kProxyPasswordCredential); !removed) return Fail(removed.error());
  }
  return config::SaveTo(cfg, path);
}

std::vector<netclient::Probe> diagnoseNetwork(const SettingsControl& c, const Context& ctx) {
  auto cfg = config::loadForRoot(rootOf(c), false);
  if (!cfg) {
    netclient::Probe p;
    p.step = "proxy";
    p.detail = "读不到配置：" + cfg.error().Message();
    return {p};
  }
  std::string endpoint = providerEndpoint(*cfg, c.modelRef());
  if (endpoint.empty()) {
    netclient::Probe p;
    p.step = "proxy";
    p.detail = "没有配置 provider，没有可以测的目标";
    return {p};
  }
  auto spec = cfg->NetworkProxySpec();
  auto probes = netclient::Diagnose(ctx, endpoint, spec);
  if (probes.empty() || !probes.back().ok) return probes;
  probes.push_back(probeProviderAuth(c, ctx, *cfg, spec));
  return probes;
}

// ---- Shell ----

ShellSettings shellSettingsView(const SettingsControl& c) {
  std::string prefer = "auto", path;
  if (auto cfg = config::loadForRoot(rootOf(c), false)) {
    prefer = text::ToLower(text::TrimSpace(cfg->Tools.Shell.Prefer));
    if (prefer.empty()) prefer = "auto";
    path = text::Trimmed(cfg->Tools.Shell.Path);
  }
  auto autoShell = sandbox::ResolveShell("", "");
  auto effective = (prefer == "auto" && path.empty()) ? autoShell : sandbox::ResolveShell(prefer, path);
  ShellSettings s;
  s.Prefer = prefer;
  s.Path = path;
  s.Effective = shellOption(effective);
  s.Auto = shellOption(autoShell);
  s.Platform = shellrun::DescriptorFromShell(autoShell.Kind, autoShell.Path).Platform;
  for (const auto& sh : sandbox::DetectShells()) s.Options.push_back(shellOption(sh));
  return s;
}

Result<> saveShellSettings(const SettingsControl&, std::string_view prefer, std::string_view path) {
  if (Error err = sandbox::VerifyShell(prefer, path))
    return Fail(Error::WithCause("这个 shell 用不了：" + err.Message(), err));
  std::string file = config::userConfigPath();
  userEdit lock;
  config::Config cfg = config::loadForEdit(file, false);
  if (auto r = config::SetShell(cfg, prefer, path); !r) return r;
  return config::SaveTo(cfg, file);
}

// ---- JSON forms ----

nlohmann::ordered_json ToJSON(const PermissionLists& v) {
  return {{"mode", v.Mode}, {"allow", v.Allow}, {"ask", v.Ask}, {"deny", v.Deny}};
}

nlohmann::ordered_json ToJSON(const PermissionRules& v) {
  auto j = ToJSON(v.Lists);
  j["path"] = v.Path;
  if (!v.ShadowedBy.empty()) j["shadowedBy"] = v.ShadowedBy;
  if (v.Effective) j["effective"] = ToJSON(*v.Effective);
  return j;
}

nlohmann::ordered_json ToJSON(const SandboxSettings& v) {
  nlohmann::ordered_json j = {{"bash", v.Bash},
                              {"network", v.Network},
                              {"workspaceRoot", v.WorkspaceRoot},
                              {"allowWrite", v.AllowWrite},
                              {"effectiveWriteRoots", v.EffectiveWriteRoots},
                              {"effectiveBash", v.EffectiveBash},
                              {"available", v.Available}};
  if (!v.Why.empty()) j["why"] = v.Why;
  if (!v.WhyCode.empty()) j["whyCode"] = v.WhyCode;
  j["platform"] = v.Platform;
  j["path"] = v.Path;
  if (!v.ShadowedBy.empty()) j["shadowedBy"] = v.ShadowedBy;
  return j;
}

nlohmann::ordered_json ToJSON(const NetworkSettings& v) {
  nlohmann::ordered_json j = {{"mode", v.Mode}};
  auto put = [&](const char* k, const std::string& s) {
    if (!s.empty()) j[k] = s;
  };
  put("url", v.URL);
  put("noProxy", v.NoProxy);
  put("type", v.Type);
  put("server", v.Server);
  if (v.Port != 0) j["port"] = v.Port;
  put("username", v.Username);
  if (v.HasPassword) j["hasPassword"] = true;
  j["effective"] = v.Effective;
  if (!v.Direct.empty()) j["direct"] = v.Direct;
  put("endpoint", v.Endpoint);
  return j;
}

namespace {
nlohmann::ordered_json shellOptionJSON(const ShellOption& o) {
  nlohmann::ordered_json j = {{"name", o.Name}, {"path", o.Path}};
  if (!o.Version.empty()) j["version"] = o.Version;
  j["supportsAndAnd"] = o.SupportsAndAnd;
  j["prefer"] = o.Prefer;
  return j;
}
}  // namespace

nlohmann::ordered_json ToJSON(const ShellSettings& v) {
  nlohmann::ordered_json j = {{"prefer", v.Prefer}};
  if (!v.Path.empty()) j["path"] = v.Path;
  j["effective"] = shellOptionJSON(v.Effective);
  j["auto"] = shellOptionJSON(v.Auto);
  auto opts = nlohmann::ordered_json::array();
  for (const auto& o : v.Options) opts.push_back(shellOptionJSON(o));
  j["options"] = std::move(opts);
  j["platform"] = v.Platform;
  return j;
}

}  // namespace qm::control
