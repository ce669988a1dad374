// The boundary of what the agent may do: the permission rules and the bash
// sandbox. Writing needs the settings-edit grant; each save rebuilds the pane
// in place so the new rules hold at once.
#include <nlohmann/json.hpp>

#include <filesystem>

#include "control/settings/boundary.h"
#include "sandbox/sandbox.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/settings.h"
#include "serve/routes/settings_body.h"

namespace qm::serve {

namespace {

// The caps differ because each route passes its own to cappedObjectBody: 64 KiB for three rule
// lists, 32 KiB for the sandbox settings.
constexpr size_t kPermissionsBodyLimit = 65536;
constexpr size_t kSandboxBodyLimit = 32768;

void unreadableBody(ResponseWriter& w) { refuse(w, 400, "request.bad_body", "the request body could not be read"); }

// Appends the strings under key to out. A missing or null key succeeds and leaves out as it was,
// so callers can't tell it from an empty list. On failure out may be partly filled: ["a", 1]
// returns false with "a" already added, so callers must drop it.
bool textList(const nlohmann::json& body, const char* key, std::vector<std::string>& out) {
  auto it = body.find(key);
  if (it == body.end() || it->is_null()) return true;
  if (!it->is_array()) return false;
  for (const auto& v : *it) {
    if (!v.is_string()) return false;
    out.push_back(v.get<std::string>());
  }
  return true;
}

// What the running pane's confined commands get: hidden paths, read-only
// paths, the kernel interfaces and system calls held back, the write roots
// with their state now.
void addPaneConfinement(nlohmann::ordered_json& j, const sandbox::PaneConfinement& p) {
  j["hidden"] = p.Hidden;
  j["readOnly"] = p.ReadOnly;
  j["readOnlyKernel"] = p.Floor.ReadOnlyKernelPaths;
  j["hiddenKernel"] = p.Floor.HiddenKernelPaths;
  j["refusedSyscalls"] = p.Floor.RefusedSyscalls;
  // The key appears only when there is a problem to report, so its absence means none was
  // recorded.
  if (!p.Floor.SeccompProblem.empty()) j["seccompProblem"] = p.Floor.SeccompProblem;
  nlohmann::ordered_json roots = nlohmann::ordered_json::array();
  for (const platform::WriteRoot& r : p.WriteRoots) {
    nlohmann::ordered_json one = {{"path", r.Path}, {"state", r.State}};
    if (!r.Reason.empty()) one["reason"] = r.Reason;
    roots.push_back(std::move(one));
  }
  j["writeRoots"] = std::move(roots);
  j["socketVariablesDropped"] = sandbox::SessionSocketVars();
}

}  // namespace

// The handlers capture the server as a raw pointer, so it must outlive the routes. They call ctl()
// anew for each use rather than keeping a controller, because a rebuild may come between two uses.
void registerBoundaryRoutes(settingsRoutes& rt) {
  Server* s = &rt.server();
  rt.open("GET /permissions", [s](ResponseWriter& w, const Request&) {
    writeJSON(w, control::ToJSON(s->ctl()->Settings().PermissionRules()));
  });

  const grantRefusal permissions{Grant::ProviderEdit, "permissions.editing_disabled",
                                 "permission editing is not enabled on this server", "[permissions]"};
  rt.gated("POST /permissions", permissions, [s](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kPermissionsBodyLimit);
    control::PermissionLists lists;
    // The null check on body must stay first, since the later operands dereference it. Lists that
    // the request omits go to the save empty; they are not filled in from the current rules.
    if (!body || !bodyText(*body, "mode", lists.Mode) || !textList(*body, "allow", lists.Allow) ||
        !textList(*body, "ask", lists.Ask) || !textList(*body, "deny", lists.Deny)) {
      return unreadableBody(w);
    }
    // The save must precede the rebuild, which is what makes the new rules hold. A rejected save
    // returns early and leaves the running pane alone.
    if (Error err = s->ctl()->Settings().SavePermissionRules(lists)) return saveFailed(w, 400, "permissions.rejected", err);
    if (Error err = s->rebuildInPlace(r.Ctx)) return rebuildFailed(w, err);
    // The rules are read back after the rebuild, so the client sees what now holds rather than an
    // echo of its request.
    writeJSON(w, control::ToJSON(s->ctl()->Settings().PermissionRules()));
  });

  rt.open("GET /sandbox", [s](ResponseWriter& w, const Request&) {
    nlohmann::ordered_json j = control::ToJSON(s->ctl()->Settings().SandboxSettings());
    std::error_code ec;
    // The error_code overload does not throw: if the working directory can't be read, the path
    // passed on is empty.
    addPaneConfinement(j, sandbox::PaneConfinementOf(std::filesystem::current_path(ec).string()));
    writeJSON(w, j);
  });

  const grantRefusal sandbox{Grant::ProviderEdit, "sandbox.editing_disabled",
                             "sandbox editing is not enabled on this server", "[sandbox]"};
  rt.gated("POST /sandbox", sandbox, [s](ResponseWriter& w, const Request& r) {
    auto body = cappedObjectBody(r, kSandboxBodyLimit);
    control::SandboxSettings settings;
    // The chain stops at the first bad field, and ok carries the result on to the network check
    // below.
    bool ok = body && bodyText(*body, "bash", settings.Bash) &&
              bodyText(*body, "workspaceRoot", settings.WorkspaceRoot) &&
              textList(*body, "allowWrite", settings.AllowWrite);
    if (ok) {
      // A missing or null "network" keeps the default of SandboxSettings, while a value such as
      // "yes" makes the whole body unreadable.
      if (auto it = body->find("network"); it != body->end() && !it->is_null()) {
        ok = it->is_boolean();
        if (ok) settings.Network = it->get<bool>();
      }
    }
    if (!ok) return unreadableBody(w);
    if (Error err = s->ctl()->Settings().SaveSandboxSettings(settings)) {
      // An unavailable sandbox is told apart from bad settings: 409 here, 400 for other save
      // errors.
      if (Is(err, control::ErrSandboxUnavailable)) return refuse(w, 409, "sandbox.unavailable", err.Message());
      return saveFailed(w, 400, "sandbox.rejected", err);
    }
    if (Error err = s->rebuildInPlace(r.Ctx)) return rebuildFailed(w, err);
    writeJSON(w, control::ToJSON(s->ctl()->Settings().SandboxSettings()));
  });

}

}  // namespace qm::serve
