// Remembered workspaces and the move of a pane to another folder.
#include "serve/routes/workspaces.h"

#include <filesystem>
#include <fstream>
#include <mutex>

#include <nlohmann/json.hpp>

#include "base/ascii.h"
#include "config/storage.h"
#include "fileutil/atomic.h"
#include "log/log.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"
#include "worktree/worktree.h"

namespace qm::serve {

namespace {

// Two panes opening at once must not lose a folder: every read-change-write
// of the file runs under this lock.
std::mutex& workspacesMu() {
  // A function-local static is built on the first call, so no start-up order between source files
  // matters. The mutex is not recursive: readWorkspaces and writeWorkspaces expect it held and do
  // not take it themselves.
  static std::mutex mu;
  return mu;
}

constexpr size_t kMostWorkspacesFileBytes = 1 << 20;

// Tolerant read: an entry that is not text, is blank or repeats an earlier one is skipped, and the
// rest stay in order. ["/a", 3, " /a ", ""] gives just "/a".
std::vector<std::string> readWorkspaces() {
  std::string path = workspacesPath();
  if (path.empty()) return {};
  std::ifstream in(path, std::ios::binary);
  if (!in) return {};
  std::string data;
  // The one byte beyond the cap tells a file of exactly 1,048,576 bytes, which is accepted, from a
  // longer one, which counts as no list.
  data.resize(kMostWorkspacesFileBytes + 1);
  in.read(data.data(), static_cast<std::streamsize>(data.size()));
  data.resize(static_cast<size_t>(in.gcount()));
  if (data.size() > kMostWorkspacesFileBytes) return {};
  // With exceptions turned off, malformed text yields a discarded value, which fails the array
  // check below and so ends as an empty list.
  auto v = nlohmann::json::parse(data, nullptr, false);
  std::vector<std::string> out;
  if (!v.is_array()) return out;
  for (const auto& e : v) {
    if (!e.is_string()) continue;
    std::string s(ascii::TrimSpace(e.get<std::string>()));
    if (s.empty() || std::find(out.begin(), out.end(), s) != out.end()) continue;
    out.push_back(std::move(s));
  }
  return out;
}

void writeWorkspaces(const std::vector<std::string>& list) {
  std::string path = workspacesPath();
  if (path.empty()) return;
  std::error_code ec;
  std::filesystem::create_directories(std::filesystem::path(path).parent_path(), ec);
  if (ec) return;
  // An empty list is stored as null; readWorkspaces finds no array there and returns an empty list
  // again.
  nlohmann::json v = list.empty() ? nlohmann::json(nullptr) : nlohmann::json(list);
  if (auto r = fileutil::AtomicWriteFile(path, v.dump(2), 0644); !r) {
    log::Warn("serve: remember workspace", {{"err", r.error()}});
  }
}

// "/srv/app" gives "app". With a trailing slash the file name is empty, so the parent path,
// "/srv/app", supplies the same name. The root folder gives an empty string.
std::string lastElementOf(const std::string& dir) {
  std::filesystem::path p(dir);
  std::string name = p.filename().string();
  return name.empty() ? p.parent_path().filename().string() : name;
}

}  // namespace

std::string workspacesPath() {
  std::string state = config::storageRootDir("state");
  return state.empty() ? std::string() : (std::filesystem::path(state) / "serve-workspaces.json").string();
}

std::vector<std::string> Workspaces() {
  std::lock_guard lock(workspacesMu());
  return readWorkspaces();
}

void rememberWorkspace(std::string_view dir) {
  if (dir.empty()) return;
  std::lock_guard lock(workspacesMu());
  auto list = readWorkspaces();
  // A folder already listed keeps its place: it is not moved to the front, and the file is not
  // rewritten.
  if (std::find(list.begin(), list.end(), dir) != list.end()) return;
  list.insert(list.begin(), std::string(dir));
  // The new folder went in at the front, so a 33rd entry pushes out the one at the end, the
  // oldest.
  if (list.size() > kMostRememberedWorkspaces) list.resize(kMostRememberedWorkspaces);
  writeWorkspaces(list);
}

void forgetWorkspace(std::string_view dir) {
  if (dir.empty()) return;
  std::lock_guard lock(workspacesMu());
  auto list = readWorkspaces();
  // The match is on exact text, so dir must be spelled as it was stored.
  std::erase(list, std::string(dir));
  writeWorkspaces(list);
}

Result<std::string> resolveWorkspaceDir(std::string_view path) {
  if (path.empty()) return std::unexpected(Errorf("missing path"));
  std::error_code ec;
  // A relative path is taken from the process's current folder, not from the pane's workspace.
  auto abs = std::filesystem::absolute(std::filesystem::path(std::string(path)), ec);
  if (ec) return std::unexpected(Error::New(ec.message()));
  // Normalising works on the text alone: "/srv/app/../lib/" becomes "/srv/lib/", and symbolic
  // links are not resolved. The next step drops the final separator, so one folder has one
  // spelling for the comparisons elsewhere; the length check keeps "/" whole.
  std::string dir = abs.lexically_normal().string();
  if (dir.size() > 1 && dir.back() == std::filesystem::path::preferred_separator) dir.pop_back();
  auto st = std::filesystem::status(dir, ec);
  if (ec) return std::unexpected(Errorf("{}: {}", dir, ec.message()));
  if (!std::filesystem::is_directory(st)) return std::unexpected(Errorf("{} is not a directory", dir));
  return dir;
}

// ---- the pane's side ----

Error Server::switchWorkspaceLocked(const Context& ctx, const std::string& root) {
  // The caller holds bindMu_. This copy of the controller is the one judged, saved and finally
  // closed, and the swap below checks that it is still current.
  auto old = ctl();
  if (old->Queries().WorkspaceRoot() == root) return Error();
  if (controllerHasActiveRuntimeWork(old)) {
    return busyErr("busy.change_workspace",
                   "cannot change the workspace while active work or background jobs are running");
  }
  if (Error err = old->Snapshot()) log::Warn("serve: snapshot before workspace switch", {{"err", err}});
  if (!factory_) return Errorf("open {}: this pane cannot be rebuilt", root);
  RuntimeOptions ro;
  ro.Version = version_;
  ro.Model = std::string(ascii::TrimSpace(old->Queries().ModelRef()));
  ro.WorkspaceRoot = root;
  ro.SessionDir = SessionDirFor(root);
  ro.Surface = normalizeSurface(surface_);
  ro.Sink = rebuildSink();
  ro.AutoStart = autoStart_;
  // The new runtime is built while the old one is still in place, so a failed build returns with
  // the pane unchanged.
  auto built = factory_(ctx, ro);
  if (!built) return Wrap(built.error(), "open {}", root);
  auto fresh = built->Controller;
  fresh->Approvals().EnableInteractiveApproval();
  BuildResult previous;
  {
    std::unique_lock lock(mu_);
    // The build ran without mu_, so the controller may have been replaced meanwhile. The fresh
    // runtime is then discarded, after unlocking, so that closing it does not hold up readers of
    // ctrl_.
    if (ctrl_ != old) {
      lock.unlock();
      fresh->Close();
      if (built->Close) built->Close();
      return Errorf("session changed during the workspace switch");
    }
    ctrl_ = fresh;
    previous = std::exchange(lastBuild_, *built);
  }
  // By now the pane already runs on the new controller, so a lease error is logged and does not
  // undo the switch.
  if (leases_) {
    Error err = SetSessionLeases(leases_);
    if (!err) err = rebindSessionLease(fresh->SessionPath());
    if (err) log::Warn("serve: rebind session lease after workspace switch", {{"err", err}});
  }
  bc_->ResetSession();
  rememberWorkspace(root);
  // The old controller closes after the swap, when ctl() no longer hands it out, and before the
  // build that made it.
  old->Close();
  if (previous.Close) previous.Close();
  return Error();
}

void Server::workspaces(ResponseWriter& w, const Request& r) {
  std::string current = ctl()->Queries().WorkspaceRoot();
  auto recents = nlohmann::ordered_json::array();
  for (const auto& dir : Workspaces()) {
    if (dir == current) continue;
    recents.push_back({{"path", dir}, {"name", lastElementOf(dir)}});
  }
  bool grant = workspaceSwitchAllowed();
  // The worktree inspection is skipped when switching is not allowed, since isolating ends in a
  // switch as well.
  bool isolate = grant && worktree::Inspect(r.Ctx, current).Available;
  nlohmann::ordered_json out;
  out["current"] = current;
  out["canSwitch"] = grant;
  out["canIsolate"] = isolate;
  out["recents"] = std::move(recents);
  if (worktree::IsManagedPath(current, config::storageRootDir("worktrees"))) out["isolated"] = true;
  writeJSONCached(w, r, out);
}

void Server::workspace(ResponseWriter& w, const Request& r) {
  if (!workspaceSwitchAllowed()) {
    return refuse(w, 403, "workspace.changing_disabled", "this server may not change its workspace");
  }
  auto body = decodeLenient(r.Body);
  if (!body || !body->is_object()) return refuse(w, 400, "request.bad_body", "the request body could not be read");
  std::string path;
  bool isolate = false;
  // A member of the wrong type counts as absent: {"path": 5} leaves path empty and ends in
  // "missing path". When isolate is true, path is not used.
  if (auto it = body->find("path"); it != body->end() && it->is_string()) path = it->get<std::string>();
  if (auto it = body->find("isolate"); it != body->end() && it->is_boolean()) isolate = it->get<bool>();

  // Held from before the worktree is created until the switch is done, as switchWorkspaceLocked
  // requires.
  std::lock_guard bind(bindMu_);
  std::string target;
  if (isolate) {
    auto wt = worktree::Create(r.Ctx, ctl()->Queries().WorkspaceRoot(), config::storageRootDir("worktrees"));
    if (!wt) return writeErr(w, 422, wt.error());
    target = wt->Workspace;
  } else {
    target = std::string(ascii::TrimSpace(path));
  }
  auto dir = resolveWorkspaceDir(target);
  if (!dir) return writeErr(w, 400, dir.error());
  if (Error err = switchWorkspaceLocked(r.Ctx, *dir)) return writeErr(w, 409, err);
  writeJSON(w, {{"workspaceRoot", *dir}});
}

}  // namespace qm::serve
