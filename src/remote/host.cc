#include "remote/host.h"

#include <charconv>

#include "base/ascii.h"
#include "platform/account.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "remote/sshconfig.h"
#include "remote/strings_internal.h"
#include "text/quote.h"

namespace qm::remote {

namespace {

using internal::trimView;


Result<int> parsePort(std::string_view text) {
  int port = 0;
  auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), port);
  if (text.empty() || ec != std::errc() || end != text.data() + text.size() || port < 1 || port > 65535) {
    return Fail(Errorf("invalid ssh port {}", text::Quote(text)));
  }
  return port;
}

bool equalFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

Result<> applySSHConfig(ResolvedHost& h, std::string_view alias, SSHConfigSource* source) {
  if (source == nullptr || alias.empty()) return Ok();
  QM_ASSIGN_OR_RETURN(EffectiveSSHConfig eff, source->EffectiveWithError(alias));
  if (!eff.HostName.empty() && eff.HostName != alias) h.HostName = eff.HostName;
  if (h.Port == 0) h.Port = eff.Port;
  if (h.User.empty()) h.User = eff.User;
  if (h.IdentityFile.empty()) {
    h.IdentityFiles = eff.IdentityFiles;
    h.IdentityFileNone = eff.IdentityFileNone;
    if (!h.IdentityFiles.empty()) h.IdentityFile = h.IdentityFiles.front();
  } else if (h.IdentityFiles.empty()) {
    h.IdentityFiles = {h.IdentityFile};
    h.IdentityFileNone = false;
  }
  if (h.ProxyJump.empty()) h.ProxyJump = splitJumpChain(eff.ProxyJump);
  h.IdentitiesOnly = eff.IdentitiesOnly;
  return Ok();
}

Result<ResolvedHost> resolveEntry(const config::RemoteHostEntry& e, SSHConfigSource* source) {
  ResolvedHost h;
  h.Name = e.Name;
  h.HostName = std::string(trimView(e.Host));
  h.User = std::string(trimView(e.User));
  h.IdentityFile = std::string(trimView(e.IdentityFile));
  h.PassphraseEnv = std::string(trimView(e.PassphraseEnv));
  h.PasswordEnv = std::string(trimView(e.PasswordEnv));
  h.Workspace = std::string(trimView(e.Workspace));
  h.Port = (e.Port > 0 && e.Port <= 65535) ? static_cast<int>(e.Port) : 0;
  h.ServeInstall = e.ServeInstallMode();
  h.Forwards = e.Forwards;
  if (auto jump = trimView(e.ProxyJump); !jump.empty()) h.ProxyJump = splitJumpChain(jump);
  if (e.UseSSHConfig) QM_TRY(applySSHConfig(h, h.HostName, source));
  applyHostDefaults(h);
  if (h.HostName.empty()) return Fail(Errorf("remote host {}: empty hostname after resolution", text::Quote(e.Name)));
  return h;
}

}  // namespace

std::string ResolvedHost::Addr() const {
  std::string host = HostName.find(':') != std::string::npos ? "[" + HostName + "]" : HostName;
  return host + ":" + std::to_string(Port);
}

std::string ResolvedHost::Label() const {
  std::string out = User.empty() ? HostName : User + "@" + HostName;
  if (Port != 0 && Port != 22) out += ":" + std::to_string(Port);
  return out;
}

Result<ParsedTarget> ParseTarget(std::string_view raw) {
  std::string_view text = trimView(raw);
  if (text.empty()) return Fail(Error::New("empty ssh target"));
  ParsedTarget t;
  std::string_view rest = text;
  if (auto at = text.rfind('@'); at != std::string_view::npos) {
    t.User = std::string(text.substr(0, at));
    rest = text.substr(at + 1);
    if (t.User.empty() || rest.empty()) return Fail(Errorf("invalid ssh target {}", text::Quote(rest)));
  }
  std::string_view portText;
  bool hasPort = false;
  if (!rest.empty() && rest.front() == '[') {
    auto close = rest.find(']');
    if (close == std::string_view::npos) return Fail(Errorf("invalid ssh target {}: unclosed '['", text::Quote(rest)));
    t.Host = std::string(rest.substr(1, close - 1));
    std::string_view after = rest.substr(close + 1);
    if (!after.empty()) {
      if (after.front() != ':') return Fail(Errorf("invalid ssh target {}", text::Quote(rest)));
      portText = after.substr(1);
      hasPort = true;
    }
  } else {
    auto first = rest.find(':');
    if (first != std::string_view::npos && rest.find(':', first + 1) == std::string_view::npos) {
      t.Host = std::string(rest.substr(0, first));
      portText = rest.substr(first + 1);
      hasPort = true;
    } else {
      t.Host = std::string(rest);
    }
  }
  if (t.Host.empty()) return Fail(Errorf("invalid ssh target {}: empty host", text::Quote(rest)));
  if (hasPort) {
    QM_ASSIGN_OR_RETURN(t.Port, parsePort(portText));
  }
  return t;
}

std::vector<std::string> splitJumpChain(std::string_view chain) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start <= chain.size()) {
    size_t comma = chain.find(',', start);
    if (comma == std::string_view::npos) comma = chain.size();
    std::string_view part = trimView(chain.substr(start, comma - start));
    if (!part.empty() && !equalFoldASCII(part, "none")) out.emplace_back(part);
    start = comma + 1;
  }
  return out;
}

void applyHostDefaults(ResolvedHost& h) {
  if (h.Port == 0) h.Port = 22;
  if (h.User.empty()) {
    h.User = platform::AccountUserName();
    if (h.User.empty()) h.User = platform::Getenv("USER");
  }
  if (h.ServeInstall.empty()) h.ServeInstall = "auto";
}

std::string expandHome(std::string_view path) {
  if (path != "~" && !path.starts_with("~/")) return std::string(path);
  auto home = platform::UserHomeDir();
  if (!home || home->empty()) return std::string(path);
  if (path == "~") return *home;
  std::string out = *home;
  if (!out.ends_with('/')) out += '/';
  out += path.substr(2);
  return out;
}

Result<ResolvedHost> ResolveHost(const config::Config* cfg, std::string_view name, SSHConfigSource* source) {
  if (cfg != nullptr) {
    for (const auto& e : cfg->Remote.Hosts) {
      if (e.Name == name) return resolveEntry(e, source);
    }
  }
  QM_ASSIGN_OR_RETURN(ParsedTarget t, ParseTarget(name));
  ResolvedHost h;
  h.Name = std::string(name);
  h.HostName = t.Host;
  h.Port = t.Port;
  h.User = t.User;
  QM_TRY(applySSHConfig(h, t.Host, source));
  applyHostDefaults(h);
  return h;
}

Result<std::vector<ResolvedHost>> ResolveJumpHosts(const config::Config* cfg, const std::vector<std::string>& names,
                                                   SSHConfigSource* source) {
  std::vector<ResolvedHost> out;
  for (size_t i = 0; i < names.size(); ++i) {
    auto h = ResolveHost(cfg, names[i], source);
    if (!h) return Fail(Wrap(h.error(), "proxy jump {} ({})", i + 1, text::Quote(names[i])));
    h->ProxyJump.clear();
    out.push_back(std::move(*h));
  }
  return out;
}

}  // namespace qm::remote
