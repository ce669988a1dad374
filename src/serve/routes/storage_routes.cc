// Where the data roots lie and how big they are, planning a move of one, and
// running the move in the background while the page polls its progress.
// One mover at a time in the whole program and across processes
// (storage::ClaimMove); the pane's tracker keeps the progress of its own.
#include <chrono>
#include <filesystem>
#include <mutex>
#include <optional>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "log/log.h"
#include "serve/http/reply.h"
#include "serve/routes/server.h"
#include "serve/routes/session_routes.h"
#include "serve/routes/settings.h"
#include "storage/move.h"
#include "storage/running.h"
#include "storage/survey.h"
#include "store/lease.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::serve {

namespace {

// Another process that holds a session in the folder being moved: it would
// go on writing there after the move. Its refusal text, "" when none does.
std::string foreignSessionHolder(const std::string& from) {
  constexpr std::string_view kLeaseInfo = ".lease.json";
  std::error_code ec;
  for (std::filesystem::recursive_directory_iterator it(from, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string file = it->path().string();
    if (!file.ends_with(kLeaseInfo)) continue;
    const std::string transcript = file.substr(0, file.size() - kLeaseInfo.size());
    if (!store::SessionLeaseHeldByOtherRuntime(transcript)) continue;
    auto info = store::LoadSessionLeaseInfo(transcript);
    const std::string who = info && info->PID > 0 ? text::Sprintf("another Quillmot process (pid %d)", info->PID)
                                                  : std::string("another Quillmot process");
    return text::Sprintf("%s holds the session %s in %s; close it before moving this data", who,
                         std::filesystem::path(transcript).stem().string(), from);
  }
  return "";
}

using ojson = nlohmann::ordered_json;

struct storageMove {
  std::string root, to, phase, detail, err;
  int64_t bytes = 0, total = 0;
  bool done = false;
};

// The pane's move: its progress, and the task that runs it.
struct moveTracker {
  std::mutex mu;
  bool running = false;
  storageMove state;
  std::jthread task;  // joined before the next move starts and when the pane goes

  // False when a move of this pane already runs.
  bool begin(const storage::Plan& plan) {
    std::lock_guard lock(mu);
    if (running) return false;
    running = true;
    state = {plan.Root, plan.To, plan.Adopt ? "adopting" : "copying", "", "", 0, plan.Bytes, false};
    return true;
  }
  void update(std::string_view phase, int64_t bytes, int64_t total, std::string_view detail) {
    std::lock_guard lock(mu);
    state.phase = std::string(phase);
    state.bytes = bytes;
    state.total = total;
    if (!detail.empty()) state.detail = std::string(detail);
  }
  void finish(const Error& err) {
    std::lock_guard lock(mu);
    running = false;
    if (err) {
      state.err = err.Message();
    } else {
      state.phase = "done";
    }
    state.done = true;
  }
  std::optional<storageMove> snapshot() {
    std::lock_guard lock(mu);
    if (state.phase.empty()) return std::nullopt;
    return state;
  }
};

ojson rootView(const storage::Root& r) {
  ojson o;
  o["id"] = r.ID;
  o["dir"] = r.Dir;
  o["bytes"] = r.Bytes;
  o["files"] = r.Files;
  o["relocatable"] = r.Relocatable;
  if (!r.PinnedBy.empty()) o["pinnedBy"] = r.PinnedBy;
  if (r.Missing) o["missing"] = true;
  if (!r.Err.empty()) o["err"] = r.Err;
  if (!r.Volume.Path.empty()) o["volume"] = r.Volume.Path;
  if (r.Volume.Free != 0) o["volumeFree"] = r.Volume.Free;
  if (r.Volume.Total != 0) o["volumeTotal"] = r.Volume.Total;
  return o;
}

ojson planView(const storage::Plan& p) {
  ojson o;
  o["root"] = p.Root;
  o["from"] = p.From;
  o["to"] = p.To;
  o["bytes"] = p.Bytes;
  o["files"] = p.Files;
  o["need"] = p.Need;
  o["free"] = p.Free;
  if (p.Adopt) o["adopt"] = true;
  if (p.Stays != 0) o["stays"] = p.Stays;
  o["ok"] = p.OK();
  if (!p.Refusals.empty()) {
    ojson list = ojson::array();
    for (const auto& r : p.Refusals) list.push_back({{"code", r.Code}, {"detail", r.Detail}});
    o["refusals"] = std::move(list);
  }
  return o;
}

ojson moveView(const storageMove& m) {
  ojson o;
  o["root"] = m.root;
  o["to"] = m.to;
  o["phase"] = m.phase;
  o["bytes"] = m.bytes;
  o["total"] = m.total;
  if (!m.detail.empty()) o["detail"] = m.detail;
  if (!m.err.empty()) o["err"] = m.err;
  o["done"] = m.done;
  return o;
}

// The target of a plan or a move; false when refused (already answered).
bool decodeStorageTarget(ResponseWriter& w, const Request& r, std::string& root, std::string& dir) {
  nlohmann::json body;
  if (!decodeBody(w, r, {"root", "dir"}, body)) return false;
  auto text = [&](const char* key) {
    if (!body.is_object()) return std::string();
    auto it = body.find(key);
    return it != body.end() && it->is_string() ? text::Trimmed(it->get<std::string>()) : std::string();
  };
  root = text("root");
  dir = text("dir");
  if (root.empty()) {
    refuseMissing(w, "root");
    return false;
  }
  return true;
}

// The path of p below dir, or none when p is not below it.
std::optional<std::filesystem::path> below(const std::string& p, const std::string& dir) {
  if (p.empty() || dir.empty()) return std::nullopt;
  const auto rel =
      std::filesystem::path(p).lexically_normal().lexically_relative(std::filesystem::path(dir).lexically_normal());
  const std::string r = rel.generic_string();
  if (rel.empty() || r == ".." || r.starts_with("../")) return std::nullopt;
  return rel;
}

// The roots whose folders a pane writes its session, its usage and its
// catalogs into while it runs.
bool panesWriteInto(std::string_view root) { return root == "state" || root == "cache"; }

}  // namespace

std::string Server::relocation::apply(const std::string& path) const {
  auto rel = below(path, from);
  if (!rel) return path;
  return rel->generic_string() == "." ? to : (std::filesystem::path(to) / *rel).lexically_normal().string();
}

std::vector<ServerPtr> Server::localPanes() {
  std::weak_ptr<const PaneList> list;
  {
    std::shared_lock lock(mu_);
    list = hubPanes_;
  }
  if (auto panes = list.lock()) return (*panes)();
  return {shared_from_this()};
}

std::vector<std::string> Server::openWorkspaces() {
  std::vector<std::string> out;
  for (const auto& pane : localPanes()) {
    if (auto c = pane->ctl()) {
      if (std::string root = c->Queries().WorkspaceRoot(); !root.empty()) out.push_back(std::move(root));
    }
  }
  return out;
}

bool Server::writesInto(const std::string& dir) const {
  auto c = ctl();
  return below(c->SessionDir(), dir) || below(c->SessionPath(), dir);
}

Error Server::relocateSessions(const Context& ctx, const std::string& from, const std::string& to) {
  std::lock_guard bind(bindMu_);
  // A turn that runs writes where it began: the pane moves once it ends.
  while (controllerHasActiveRuntimeWork(ctl())) {
    if (ctx.Done()) return ctx.Err();
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
  const std::string ref = currentModelRef(*ctl());
  if (ref.empty()) return Errorf("no current model to rebuild on");
  // What the pane says while it is rebuilt (the new build's notices) still
  // reaches the outgoing controller's wire log, and a pane that could not be
  // rebuilt keeps its old paths: either way the lines belong in the copy, as
  // the old folder is about to go. Kept until the next move of this pane.
  wire_->redirect(from, to);
  return rebuildCarryingLocked(ctx, ref, relocation{from, to}, "move data");
}

void registerStorageRoutes(settingsRoutes& rt) {
  Server* server = &rt.server();
  auto moves = std::make_shared<moveTracker>();
  rt.open("GET /storage", [server, moves](ResponseWriter& w, const Request& r) {
    ojson out;
    ojson roots = ojson::array();
    for (const auto& root : storage::Survey(r.Ctx)) roots.push_back(rootView(root));
    out["roots"] = std::move(roots);
    out["editable"] = server->granted(Grant::ProviderEdit);
    if (auto [home, names] = storage::LeftBehind(); !names.empty()) {
      out["leftBehind"] = {{"dir", home}, {"names", names}};
    }
    if (auto m = moves->snapshot()) out["move"] = moveView(*m);
    storage::Journal j;
    if (storage::PendingMove(j)) out["pending"] = {{"root", j.Root}, {"to", j.To}, {"phase", j.Phase}};
    writeJSON(w, out);
  });

  rt.open("POST /storage/plan", [server](ResponseWriter& w, const Request& r) {
    std::string root, dir;
    if (!decodeStorageTarget(w, r, root, dir)) return;
    writeJSON(w, planView(storage::PlanMove(r.Ctx, root, dir, server->openWorkspaces())));
  });

  const grantRefusal refusal{Grant::ProviderEdit, "storage.moving_disabled",
                             "moving data is not enabled on this server", "[storage]"};
  rt.gated("POST /storage/move", refusal, [server, moves](ResponseWriter& w, const Request& r) {
    std::string root, dir;
    if (!decodeStorageTarget(w, r, root, dir)) return;
    const storage::Plan plan = storage::PlanMove(r.Ctx, root, dir, server->openWorkspaces());
    if (!plan.OK()) return writeJSON(w, planView(plan));
    if (std::string held = foreignSessionHolder(plan.From); !held.empty()) {
      return refuse(w, 409, "storage.in_use", held, {{"detail", held}});
    }
    // A server without a session yet would still write into the old folder
    // at its next turn.
    if (const auto others = storage::OtherRunningServers(); !others.empty()) {
      const std::string said =
          text::Sprintf("%s runs on this home and would go on writing into %s; stop it before moving this data",
                        others.front(), plan.From);
      return refuse(w, 409, "storage.in_use", said, {{"detail", said}});
    }
    // The panes that write into the folder go on in the new one once the
    // move commits; work running now would only make them wait.
    std::vector<ServerPtr> panes;
    if (panesWriteInto(plan.Root) && !plan.Adopt) {
      for (const auto& pane : server->localPanes()) {
        if (!pane->writesInto(plan.From) && plan.Root != "cache") continue;
        if (controllerHasActiveRuntimeWork(pane->ctl())) {
          return refuse(w, 409, "busy.storage_move",
                        "cannot move this data while a turn or background jobs are running; try again when they end");
        }
        panes.push_back(pane);
      }
    }
    auto claimed = storage::ClaimMove(plan);
    if (!claimed) {
      if (Is(claimed.error(), storage::ErrMoveRunning)) {
        return refuse(w, 409, "storage.move_running", claimed.error().Message());
      }
      return writeErr(w, 500, claimed.error());
    }
    if (!moves->begin(plan)) return refuse(w, 409, "storage.move_running", "a move is already running");
    moveTracker* tracker = moves.get();
    auto lock = std::make_shared<filelock::Lock>(std::move(*claimed));
    // The move outlives the request and has no way to be cancelled. The
    // previous task has finished (the claim above saw it done): join it.
    if (moves->task.joinable()) moves->task.join();
    moves->task = std::jthread([tracker, lock, plan, panes = std::move(panes)] {
      Error err = storage::Move(
          Background(),
          [&](std::string_view phase, int64_t bytes, int64_t total, int64_t, std::string_view detail) {
            tracker->update(phase, bytes, total, detail);
            // Before the old folder goes: every pane that wrote there is
            // rebuilt on the copy, its session saved there.
            if (phase != "committed") return;
            if (plan.Root == "cache") (void)history::CloseSharedCatalog(Background());
            for (const auto& pane : panes) {
              if (Error e = pane->relocateSessions(Background(), plan.From, plan.To)) {
                log::Warn("serve: pane after storage move", {{"root", plan.Root}, {"to", plan.To}, {"err", e}});
              }
            }
          },
          plan);
      if (err) log::Warn("serve: storage move failed", {{"root", plan.Root}, {"to", plan.To}, {"err", err}});
      lock->Release();
      tracker->finish(err);
    });
    writeJSON(w, planView(plan));
  });
}

}  // namespace qm::serve
