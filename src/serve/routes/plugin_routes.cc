// The plugins page: the installed packages with everything each contributes,
// a plan and an install from a typed source through the same install-source
// tool the agent calls, a switch, an uninstall and an export as a zip. A
// change that took effect reloads the pane's extensions; a failed reload is
// reported beside the change, which stays. Installing, switching and
// uninstalling a package start or stop its programs and change what every
// session runs, so they need the provider-edit grant; planning changes nothing.
#include <nlohmann/json.hpp>

#include "config/load.h"
#include "config/storage.h"
#include "hook/inspect.h"
#include "installsource/installsource.h"
#include "json/decode.h"
#include "json/encode.h"
#include "log/log.h"
#include "pluginpkg/export.h"
#include "pluginpkg/inventory.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"
#include "serve/http/reply.h"
#include "serve/routes/catalog_internal.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

using OJ = nlohmann::ordered_json;

// Turns the stored plugin state and each package's parsed directory into the JSON of the plugins
// page, and carries out its changes. Plan, install and uninstall all build a request object and
// pass through answerInstallSource, which runs the tool and reloads extensions once a change was
// applied. Switching writes the plugin state directly and then reloads too. The listing and the
// export only read: they load the state, resolve a package's root and work from that directory.
constexpr size_t kPluginBodyLimit = 65536;

grantRefusal pluginEditRefusal() {
  return {Grant::ProviderEdit, "plugin.editing_disabled", "plugin installing is not enabled on this server"};
}

std::string pluginHome() { return config::storageRootDir("home"); }

void refuseBadName(ResponseWriter& w) { refuse(w, 400, "plugin.bad_name", "that is not a plugin name"); }

// Like setList, drops empty values, so the page treats a missing key as nothing to show.
void setText(OJ& o, const char* key, const std::string& v) {
  if (!v.empty()) o[key] = v;
}
void setList(OJ& o, const char* key, const std::vector<std::string>& v) {
  if (!v.empty()) o[key] = v;
}

OJ pluginItem(const std::string& name, const std::string& description, const std::string& invocation) {
  OJ o = {{"name", name}};
  setText(o, "description", description);
  setText(o, "invocation", invocation);
  return o;
}

// One warning per hook of the package that cannot run on this machine.
std::vector<std::string> hookRuntimeWarnings(const std::string& root, const pluginpkg::Package& pkg) {
  // Leaves before the configuration is loaded, so a package without hooks costs no configuration
  // read.
  if (pkg.Manifest.Hooks.empty()) return {};
  hook::RuntimeOptions opts;
  // When the configuration cannot be loaded, opts keeps its default shell and the hooks are still
  // checked.
  if (auto cfg = config::loadForRoot(root, false)) {
    opts.BashPath = hook::RuntimeOptionsForShell(cfg->Tools.Shell.Prefer, cfg->Tools.Shell.Path);
  }
  std::vector<std::string> out;
  for (const hook::RuntimeIssue& issue : hook::CheckPackageRuntime(opts, pkg)) {
    out.push_back(issue.Event + " 钩子跑不起来：" + issue.Err.Message());
  }
  return out;
}

// Builds the view in two layers: first what the state records, then what the package directory
// declares. The first needs no readable package.
OJ pluginViewFor(const std::string& home, const std::string& root, const pluginpkg::InstalledPlugin& p) {
  const std::string dir = pluginpkg::ResolveRoot(home, p.Root);
  OJ v = {{"name", p.Name}};
  setText(v, "version", p.Version);
  setText(v, "description", p.Description);
  setText(v, "source", p.Source);
  v["root"] = dir;
  setText(v, "manifestKind", p.ManifestKind);
  v["enabled"] = p.Enabled;
  setText(v, "status", p.Status);
  setText(v, "statusReason", p.StatusReason);
  auto parsed = pluginpkg::ParseDir(dir);
  if (!parsed) {
    // A package that no longer parses is still listed with its recorded fields and the error, so
    // one broken directory does not hide it or fail the whole list.
    v["error"] = parsed.error().Message();
    return v;
  }
  const pluginpkg::Package& pkg = parsed->package;
  setText(v, "compatibility", pkg.Compatibility.Status);
  if (!pkg.Compatibility.Skipped.empty()) {
    OJ skipped = OJ::array();
    for (const auto& s : pkg.Compatibility.Skipped) {
      OJ o = {{"capability", s.Capability}};
      setText(o, "path", s.Path);
      o["reason"] = s.Reason;
      skipped.push_back(std::move(o));
    }
    v["skipped"] = std::move(skipped);
  }
  const pluginpkg::Inventory inv = pkg.Inventory();
  // With a plugin named "tools", a skill "lint" gets the invocation "/tools:lint" and an agent
  // "review" gets "/tools:agent:review".
  const std::string slash = "/" + p.Name + ":";
  // Adds a kind only when the package contributes at least one item of it, so empty arrays do not
  // reach the page.
  auto list = [&v](const char* key, OJ items) {
    if (!items.empty()) v[key] = std::move(items);
  };
  OJ skills = OJ::array(), agents = OJ::array(), commands = OJ::array(), prompts = OJ::array(),
     themes = OJ::array(), hooks = OJ::array(), servers = OJ::array();
  for (const auto& s : inv.Skills) skills.push_back(pluginItem(s.Name, s.Description, slash + s.Name));
  for (const auto& a : inv.Agents) agents.push_back(pluginItem(a.Name, a.Description, slash + "agent:" + a.Name));
  for (const auto& c : inv.Commands) commands.push_back(pluginItem(c.Name, c.Description, slash + c.Name));
  // Prompts and themes pass an empty invocation, which setText drops, so they are shown without
  // one.
  for (const auto& pr : inv.Prompts) prompts.push_back(pluginItem(pr.Name, pr.Description, ""));
  for (const auto& t : inv.Themes) themes.push_back(pluginItem(t.Name, "", ""));
  for (const auto& h : inv.Hooks) {
    OJ o = {{"event", h.Event}};
    setText(o, "match", h.Match);
    setText(o, "command", h.Command);
    setText(o, "contextFile", h.ContextFile);
    setText(o, "description", h.Description);
    hooks.push_back(std::move(o));
  }
  for (const auto& m : inv.MCPServers) {
    OJ o = {{"name", m.Name}};
    setText(o, "displayName", m.DisplayName);
    setText(o, "description", m.Description);
    setText(o, "transport", m.Transport);
    setText(o, "command", m.Command);
    setText(o, "url", m.URL);
    // Written only when true; a missing autoStart means false.
    if (m.AutoStart) o["autoStart"] = true;
    servers.push_back(std::move(o));
  }
  list("skills", std::move(skills));
  list("agents", std::move(agents));
  list("commands", std::move(commands));
  list("prompts", std::move(prompts));
  list("themes", std::move(themes));
  list("hooks", std::move(hooks));
  list("mcpServers", std::move(servers));
  if (const auto& rt = pkg.Manifest.Runtime) {
    OJ o = {{"command", rt->Command}};
    setList(o, "args", rt->Args);
    setList(o, "intercepts", rt->Intercepts);
    setList(o, "replaces", rt->Replaces);
    setList(o, "capabilities", rt->Capabilities);
    v["runtime"] = std::move(o);
  }
  std::vector<std::string> warnings = parsed->warnings;
  // The hook warnings follow those from parsing, in one list. The check runs anew for each
  // listing, so it reflects the current shell settings.
  for (std::string& w : hookRuntimeWarnings(root, pkg)) warnings.push_back(std::move(w));
  setList(v, "warnings", warnings);
  return v;
}

void plugins(Server& s, ResponseWriter& w) {
  const std::string home = pluginHome();
  auto state = pluginpkg::LoadState(home);
  // An unreadable state fails the whole page, whereas a single unreadable package only marks its
  // own entry.
  if (!state) return saveFailed(w, 500, "plugin.state_unreadable", state.error());
  const std::string root = s.ctl()->Queries().WorkspaceRoot();
  OJ out = OJ::array();
  for (const auto& p : state->Plugins) out.push_back(pluginViewFor(home, root, p));
  writeJSON(w, out);
}

struct pluginInstallRequest {
  std::string source, name, planId;
  bool link = false, replace = false;
};

// Returns whether the key is acceptable, not its value. An absent or null key succeeds and leaves
// out at the caller's default; only another type, such as the text "true", fails.
bool bodyBool(const nlohmann::json& body, const char* key, bool& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  out = it->get<bool>();
  return true;
}

// When this returns none, the refusal has already been written to w, so the caller must return
// without answering again.
std::optional<pluginInstallRequest> decodePluginInstall(ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kPluginBodyLimit);
  pluginInstallRequest in;
  // The body is tested first, and the short circuit keeps the later terms from dereferencing a
  // missing one.
  if (!body || !bodyText(*body, "source", in.source) || !bodyText(*body, "name", in.name) ||
      !bodyText(*body, "planId", in.planId) || !bodyBool(*body, "link", in.link) ||
      !bodyBool(*body, "replace", in.replace)) {
    refuseBadBody(w);
    return std::nullopt;
  }
  in.source = text::Trimmed(in.source);
  if (in.source.empty()) {
    refuseMissing(w, "source");
    return std::nullopt;
  }
  return in;
}

// Plan and install share this request, so the tool sees the same source, mode and replace for
// both. With link set the mode is "link", otherwise "copy".
OJ pluginInstallBody(const pluginInstallRequest& in, bool apply) {
  OJ o = {{"source", in.source},
          {"kind", "plugin"},
          {"mode", in.link ? "link" : "copy"},
          {"replace", in.replace},
          {"apply", apply}};
  if (const std::string name = text::Trimmed(in.name); !name.empty()) o["name"] = name;
  // A plan id is sent only when applying; a plan request that carries one has it dropped.
  if (const std::string id = text::Trimmed(in.planId); apply && !id.empty()) o["planId"] = id;
  return o;
}

// Runs the install-source tool for this pane and answers with its answer.
void answerInstallSource(Server& s, ResponseWriter& w, const Request& r, const OJ& request, bool apply) {
  auto encoded = json::Encode(request);
  if (!encoded) return saveFailed(w, 500, "install.request_unreadable", encoded.error());
  installsource::ToolOptions o;
  o.Root = s.ctl()->Queries().WorkspaceRoot();
  installsource::GitHubHostsFromEnvironment(o);
  // The callback holds the pane weakly, so it does not keep a closed pane alive. If the pane is
  // gone by then, it reports false.
  std::weak_ptr<Server> pane = s.weak_from_this();
  o.OnDisconnect = [pane](std::string_view server) {
    auto p = pane.lock();
    return p && disconnectPaneMCPServer(*p, server);
  };
  auto ran = installsource::NewTool(std::move(o))->Execute(r.Ctx, *encoded);
  if (!ran) return saveFailed(w, 422, "install.failed", ran.error());
  auto answer = json::DecodeOrdered(*ran);
  // Turns a wrong shape into the same kind of error as a failed decode, so the next check covers
  // both. The value lookup and the reloadError write below need an object.
  if (answer && !answer->is_object()) answer = Failf("the install answer is not an object");
  if (!answer) return saveFailed(w, 500, "install.bad_answer", answer.error());
  // Only a JSON true counts as applied. A missing key, 1 or "true" causes no reload, and neither
  // does a plan, whatever its answer says.
  if (apply && answer->value("applied", OJ()) == OJ(true)) {
    // The change is already made at this point, so a failed reload is added to the answer and the
    // status stays a success.
    if (Error err = s.reloadExtensions(r.Ctx)) (*answer)["reloadError"] = err.Message();
  }
  writeJSON(w, *answer);
}

void installPlugin(Server& s, ResponseWriter& w, const Request& r, bool apply) {
  auto in = decodePluginInstall(w, r);
  if (!in) return;
  answerInstallSource(s, w, r, pluginInstallBody(*in, apply), apply);
}

void pluginEnabled(Server& s, ResponseWriter& w, const Request& r) {
  auto body = cappedObjectBody(r, kPluginBodyLimit);
  std::string name;
  // A body with no enabled key, or a null one, keeps this false and so switches the package off.
  bool enabled = false;
  if (!body || !bodyText(*body, "name", name) || !bodyBool(*body, "enabled", enabled)) return refuseBadBody(w);
  name = text::Trimmed(name);
  if (name.empty()) return refuseMissing(w, "name");
  // The state is written before the reload, which has to see the new switch. If writing fails, the
  // request ends here and nothing is reloaded.
  if (auto set = pluginpkg::SetEnabled(pluginHome(), name, enabled); !set) {
    return saveFailed(w, 422, "plugin.toggle_failed", set.error());
  }
  OJ out = {{"name", name}, {"enabled", enabled}};
  if (Error err = s.reloadExtensions(r.Ctx)) out["reloadError"] = err.Message();
  writeJSON(w, out);
}

void removePlugin(Server& s, ResponseWriter& w, const Request& r) {
  const std::string name = text::Trimmed(r.PathValue("name"));
  if (!pluginpkg::IsValidName(name)) return refuseBadName(w);
  // Uninstalling takes the install path with apply set, so it gets the same disconnect callback,
  // the same error answers and the same reload after a change.
  answerInstallSource(s, w, r, {{"op", "uninstall"}, {"kind", "plugin"}, {"name", name}, {"scope", "global"}}, true);
}

void exportPlugin(ResponseWriter& w, const Request& r) {
  const std::string name = text::Trimmed(r.PathValue("name"));
  // The name later goes into the Content-Disposition header and the file name, so it is checked
  // before any use.
  if (!pluginpkg::IsValidName(name)) return refuseBadName(w);
  const std::string home = pluginHome();
  auto state = pluginpkg::LoadState(home);
  if (!state) return saveFailed(w, 500, "plugin.state_unreadable", state.error());
  const pluginpkg::InstalledPlugin* found = nullptr;
  for (const auto& p : state->Plugins) {
    // The pointer refers into state, which must stay alive and unchanged until the export has read
    // the root. Should a name occur twice, the last entry wins.
    if (p.Name == name) found = &p;
  }
  if (!found) return refuse(w, 404, "plugin.not_installed", "that plugin is not installed");
  auto zip = pluginpkg::Export(name, pluginpkg::ResolveRoot(home, found->Root));
  if (!zip) return saveFailed(w, 422, "plugin.export_failed", zip.error());
  // Links and environment files left out do not fail the export. They are only logged, and the
  // client still gets the zip.
  if (!zip->Links.empty() || !zip->Omitted.empty()) {
    log::Warn("serve: plugin export left files out",
              {{"plugin", name}, {"links", text::Join(zip->Links, ",")}, {"env_files", text::Join(zip->Omitted, ",")}});
  }
  w.Header().Set("Content-Type", "application/zip");
  w.Header().Set("Content-Disposition", "attachment; filename=\"" + name + ".zip\"");
  // Tells the client which variables the exported package needs. Like the other headers, it has to
  // be set before WriteHeader sends them.
  if (!zip->Variables.empty()) w.Header().Set("X-Quillmot-Required-Env", text::Join(zip->Variables, ","));
  w.WriteHeader(200);
  w.WriteString(std::move(zip->Zip));
}

}  // namespace

// The handlers capture a plain Server pointer, so the server must outlive the routes. Plan and
// install run the same function; only the apply flag differs, which is why the plan can be open
// while the install is gated.
void registerPluginRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /plugins", [s](ResponseWriter& w, const Request&) { plugins(*s, w); });
  rt.open("POST /plugins/plan", [s](ResponseWriter& w, const Request& r) { installPlugin(*s, w, r, false); });
  rt.gated("POST /plugins/install", pluginEditRefusal(),
           [s](ResponseWriter& w, const Request& r) { installPlugin(*s, w, r, true); });
  rt.gated("POST /plugins/enabled", pluginEditRefusal(),
           [s](ResponseWriter& w, const Request& r) { pluginEnabled(*s, w, r); });
  rt.gated("DELETE /plugins/{name}", pluginEditRefusal(),
           [s](ResponseWriter& w, const Request& r) { removePlugin(*s, w, r); });
  rt.open("GET /plugins/{name}/export", [](ResponseWriter& w, const Request& r) { exportPlugin(w, r); });
}

}  // namespace qm::serve
