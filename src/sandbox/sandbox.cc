/*
 * Turns a Spec into the confinement the platform applies, and builds the argument vectors that run
 * under it. Command and PrepareArgs both go through confine, which asks confinementOf for the
 * write roots, hidden paths and read-only paths, and falls back to the plain vector when
 * confinement is not asked for or cannot be had. OpenWriteRoots and ProtectedGitPaths compute what
 * a Spec carries, so they belong before a launch. Two process-wide stores, each under its own
 * mutex, hold the hidden credential files and the last Spec recorded for each workspace.
 */
#include "sandbox/sandbox.h"

#include <climits>
#include <cstdlib>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "platform/confine.h"
#include "platform/sandbox_host.h"

namespace qm::sandbox {

namespace {
const ContextKey<std::shared_ptr<EscapeApprover>> escapeApproverContextKey{"sandbox.escape_approver"};
}  // namespace

// The two interfaces are unrelated, so only a run-time cast across the object can find the second
// one. The result is a borrowed pointer that is valid as long as the approver lives.
EscapeSessionChecker* AsEscapeSessionChecker(EscapeApprover* approver) {
  return dynamic_cast<EscapeSessionChecker*>(approver);
}

namespace {

// Guards hiddenCredentials(), which hands out a bare reference; hold it for every access.
std::mutex hidden_mu;
std::vector<std::string>& hiddenCredentials() {
  static std::vector<std::string> v;
  return v;
}

// Compares text at folder boundaries: "/a/b" covers "/a/b/c" but not "/a/bc". Both paths should be
// clean already, and root must have no trailing slash, except "/" itself.
bool isUnder(std::string_view root, std::string_view p) {
  if (root.empty()) return false;
  if (root == "/") return true;
  return p == root || (p.size() > root.size() && p.starts_with(root) && p[root.size()] == '/');
}

// Works on the text alone, so ".." is folded without looking at links. With base "/ws",
// "sub/../x/" gives "/ws/x" and an empty p gives "/ws"; an absolute p ignores base.
std::string cleanAbs(std::string_view base, std::string_view p) {
  std::filesystem::path path(p);
  if (path.is_relative()) path = std::filesystem::path(base) / path;
  std::string out = path.lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

// A path that cannot be resolved, for example because it does not exist yet, comes back as it was
// given.
std::string realOr(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return p;
  return buf;
}

platform::Confinement confinementOf(const Spec& spec) {
  platform::Confinement c;
  // Roots already opened win over their names, so a folder swapped for a link after opening is not
  // followed at launch.
  if (spec.OpenedWriteRoots.empty()) {
    for (const std::string& r : spec.WriteRoots) c.WriteRoots.push_back(cleanAbs("/", r));
  } else {
    c.OpenedWriteRoots = spec.OpenedWriteRoots;
  }
  if (!spec.SessionTemp.empty()) c.WriteRoots.push_back(spec.SessionTemp);
  c.HiddenPaths = spec.ForbidReadRoots;
  for (std::string& p : HiddenFromCommands()) c.HiddenPaths.push_back(std::move(p));
  std::vector<std::string> hiddenReal;
  // Protected paths are compared with the resolved hidden folders, since a hidden folder may be
  // named through a link. A protected path inside one is dropped, because listing it as read-only
  // would show it again.
  for (const std::string& h : c.HiddenPaths) hiddenReal.push_back(realOr(h));
  for (const std::string& p : spec.ProtectedPaths) {
    bool hidden = false;
    for (const std::string& h : hiddenReal) hidden = hidden || isUnder(h, p);
    if (!hidden) c.ReadOnlyPaths.push_back(p);
  }
  // Not filtered against the hidden folders: these are meant to be visible even inside one.
  for (const std::string& p : spec.ReadOnlyPaths) c.ReadOnlyPaths.push_back(p);
  c.Network = spec.Network;
  return c;
}

// argv confined as spec asks, or unchanged when it asks nothing or the host cannot.
ConfinedCommand confine(std::vector<std::string> argv, const Spec& spec) {
  if (!spec.Enforce()) return {std::move(argv), false};
  // argv is not moved here, because the fallback below still has to return it whole. The fallback
  // reports no error, so a caller that insists on confinement must look at Confined.
  auto confined = platform::ConfineArgv(confinementOf(spec), argv);
  if (!confined) return {std::move(argv), false};
  return {std::move(*confined), true};
}

}  // namespace

std::string UnavailableMessage() {
  platform::ConfinementSupport s = platform::HostConfinement();
  if (!s.Why.empty()) return s.Why;
  return "the OS sandbox could not confine this command; set [sandbox] bash = \"off\" in config.toml to run "
         "commands unconfined.";
}

bool RunsConfined(const Spec& spec) { return spec.Enforce() && platform::HostConfinement().Available; }

bool HostSupportsConfinement() { return platform::HostConfinement().Supported; }

ConfinedCommand Command(const sandbox::Shell& shell, std::string_view command, const Spec& spec) {
  return confine(shell.argv(command), spec);
}

// session_temp replaces the Spec's own folder on a copy, which makes it a write root of the
// confined run. The variables are set even when the run ends up unconfined.
PreparedLaunch PrepareArgs(std::vector<std::string> argv, std::string_view session_temp, const Spec& spec) {
  Spec withTemp = spec;
  withTemp.SessionTemp = std::string(session_temp);
  ConfinedCommand c = confine(std::move(argv), withTemp);
  PreparedLaunch out;
  out.Argv = std::move(c.Argv);
  out.Confined = c.Confined;
  out.SessionTemp = std::string(session_temp);
  out.Env = SessionTempEnv(session_temp);
  return out;
}

std::vector<std::string> SessionTempEnv(std::string_view folder) {
  std::vector<std::string> out;
  if (folder.empty()) return out;
  for (std::string_view name : kSessionTempVars) out.push_back(std::string(name) + "=" + std::string(folder));
  return out;
}

std::map<std::string, std::string> SessionTempEnvMap(std::string_view folder) {
  std::map<std::string, std::string> out;
  if (folder.empty()) return out;
  for (std::string_view name : kSessionTempVars) out.emplace(name, folder);
  return out;
}

std::vector<std::string> OpenWriteRoots(Spec& spec, std::string_view workspace) {
  std::vector<std::string> notices;
  const std::string ws = workspace.empty() ? std::string() : cleanAbs("/", workspace);
  // The workspace itself was chosen by the user, links and all.
  const std::string base = ws.empty() ? std::string("/") : realOr(ws);
  // Starting from an empty list lets a repeated call replace the earlier roots instead of adding
  // to them.
  spec.OpenedWriteRoots.clear();
  for (const std::string& raw : spec.WriteRoots) {
    std::string p = cleanAbs(base, raw);
    // With workspace /home/u/link leading to /data/ws, the roots "." and "/home/u/link" both
    // become /data/ws. Without this, the second would keep the link in its path and be refused.
    if (!ws.empty() && (cleanAbs(ws, raw) == ws || p == base)) p = base;
    platform::WriteRoot r = platform::OpenWriteRoot(p);
    if (!r.Writable()) notices.push_back(r.Reason);
    // A root that is not writable is kept too, so the list does not end up empty and send
    // confinementOf back to the unopened names.
    spec.OpenedWriteRoots.push_back(std::move(r));
  }
  return notices;
}

std::vector<std::string> ProtectedGitPaths(std::string_view workspace) {
  namespace fs = std::filesystem;
  std::vector<std::string> out;
  if (workspace.empty()) return out;
  const fs::path root = fs::path(realOr(cleanAbs("/", workspace)));
  auto addRepo = [&out](const fs::path& git) {
    for (const char* part : {"config", "hooks", "info"}) {
      std::error_code ec;
      // Looks at the entry itself, so a dangling link called "hooks" is listed as well.
      if (fs::exists(fs::symlink_status(git / part, ec))) out.push_back((git / part).string());
    }
  };
  // Submodules keep their repositories under the top one's .git/modules.
  auto addModules = [&](const fs::path& git) {
    std::error_code ec;
    const fs::path modules = git / "modules";
    if (!fs::is_directory(fs::symlink_status(modules, ec))) return;
    int seen = 0;
    // The checks in the body overwrite ec, but increment sets it anew before the condition reads
    // it, so only a failed step ends the walk.
    for (fs::recursive_directory_iterator it(modules, fs::directory_options::skip_permission_denied, ec), end;
         !ec && it != end && seen < 2000; it.increment(ec), ++seen) {
      if (it.depth() > 6) {
        it.disable_recursion_pending();
        continue;
      }
      if (!it->is_directory(ec) || it->is_symlink(ec)) continue;
      // A submodule's name may contain slashes, so its repository can lie several folders down;
      // HEAD together with config tells it from a folder in between.
      if (fs::is_regular_file(fs::symlink_status(it->path() / "HEAD", ec)) &&
          fs::exists(fs::symlink_status(it->path() / "config", ec))) {
        addRepo(it->path());
      }
    }
  };
  std::error_code ec;
  if (fs::is_directory(fs::symlink_status(root / ".git", ec))) {
    addRepo(root / ".git");
    addModules(root / ".git");
  }
  // Nested repositories, within a bound: a huge tree is not walked whole
  // each time a pane is built.
  int seen = 0;
  for (fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec), end;
       !ec && it != end && seen < 10000; it.increment(ec), ++seen) {
    // Direct children have depth 0, so a/b/c/d/.git, at depth 4, is still found, and one folder
    // deeper is not. Links to folders are not entered.
    if (it.depth() > 4 || !it->is_directory(ec) || it->is_symlink(ec)) {
      if (it->is_directory(ec)) it.disable_recursion_pending();
      continue;
    }
    if (it->path().filename() == ".git") {
      it.disable_recursion_pending();
      // The top repository was added before the walk, so it is neither listed twice nor lost to
      // the entry limit.
      if (it->path().parent_path() != root) {
        addRepo(it->path());
        addModules(it->path());
      }
    }
  }
  return out;
}

void HideFromCommands(std::string path) {
  if (path.empty()) return;
  std::lock_guard lock(hidden_mu);
  for (const std::string& p : hiddenCredentials()) {
    if (p == path) return;
  }
  hiddenCredentials().push_back(std::move(path));
}

std::vector<std::string> HiddenFromCommands() {
  std::lock_guard lock(hidden_mu);
  return hiddenCredentials();
}

namespace {
std::mutex panes_mu;
std::map<std::string, Spec>& panes() {
  static std::map<std::string, Spec> m;
  return m;
}
}  // namespace

void RecordPane(std::string_view workspace, const Spec& spec) {
  // The key is resolved so that a workspace opened through a link and by its real path share one
  // entry, and before locking so that no file system call runs under the mutex.
  const std::string key = realOr(cleanAbs("/", workspace));
  std::lock_guard lock(panes_mu);
  panes()[key] = spec;
}

PaneConfinement PaneConfinementOf(std::string_view workspace) {
  PaneConfinement out;
  out.Floor = platform::ConfinementFloorOf();
  Spec spec;
  {
    const std::string key = realOr(cleanAbs("/", workspace));
    std::lock_guard lock(panes_mu);
    auto it = panes().find(key);
    if (it == panes().end()) return out;
    // Copied so that the slower work below, which also takes hidden_mu, runs without panes_mu
    // held.
    spec = it->second;
  }
  const platform::Confinement c = confinementOf(spec);
  out.Hidden = c.HiddenPaths;
  // The pane sandboxes' sockets, hidden from every confined command.
  if (std::string folder = platform::SandboxHostFolder(); !folder.empty()) out.Hidden.push_back(std::move(folder));
  out.ReadOnly = c.ReadOnlyPaths;
  for (const platform::WriteRoot& r : spec.OpenedWriteRoots) out.WriteRoots.push_back(platform::RecheckWriteRoot(r));
  return out;
}

const std::vector<std::string>& SessionSocketVars() {
  static const std::vector<std::string> v{"SSH_AUTH_SOCK",   "SSH_AGENT_PID",  "GPG_AGENT_INFO",
                                          "DBUS_SESSION_BUS_ADDRESS", "DISPLAY", "WAYLAND_DISPLAY",
                                          "XAUTHORITY",      "PULSE_SERVER",   "GNOME_KEYRING_CONTROL"};
  return v;
}

std::vector<std::string> ConfinedEnv(std::vector<std::string> env) {
  std::erase_if(env, [](const std::string& e) {
    // An entry without "=" counts as a name as a whole. Names match exactly: "DISPLAY=:0" is
    // dropped, "DISPLAY_X=1" stays.
    const std::string_view name = std::string_view(e).substr(0, e.find('='));
    for (const std::string& v : SessionSocketVars()) {
      if (name == v) return true;
    }
    return false;
  });
  return env;
}

Context WithEscapeApprover(const Context& ctx, std::shared_ptr<EscapeApprover> approver) {
  // A null approver leaves ctx as it is, so one set further out stays in force.
  if (!approver) return ctx;
  return WithValue(ctx, escapeApproverContextKey, std::move(approver));
}

std::shared_ptr<EscapeApprover> EscapeApproverFrom(const Context& ctx) {
  const auto* v = ctx.Value(escapeApproverContextKey);
  return v ? *v : nullptr;
}

}  // namespace qm::sandbox
