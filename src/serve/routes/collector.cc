/*
 * Moves recovery branches that their parent session already covers to the session trash, on a
 * timer for each pane. StartRecoveryGC ties a recoveryGC schedule to a context; each timer run
 * sweeps through the server and then arms the next. The schedule holds the server weakly, so it
 * ends when either the server or the context does.
 */
#include "serve/routes/collector.h"

#include <filesystem>
#include <memory>
#include <mutex>

#include "log/log.h"
#include "serve/routes/server.h"
#include "store/layout.h"
#include "store/trash.h"

namespace qm::serve {

int sweepRecoveryBranchesIn(const std::string& folder, const std::string& current_session, Time now,
                            Duration min_idle) {
  if (folder.find_first_not_of(" \t\r\n") == std::string::npos) return 0;
  auto listed = store::ReclaimableRecoveryBranches(folder, now, min_idle);
  if (!listed) {
    log::Warn("serve: scan reclaimable recovery branches", {{"dir", folder}, {"err", listed.error()}});
    return 0;
  }
  const std::string current = store::CanonicalSessionPath(current_session);
  int moved = 0;
  for (const std::string& branch : *listed) {
    // The open session must stay even if it is listed. Both sides are made canonical so that two
    // spellings of one path still match.
    if (store::CanonicalSessionPath(branch) == current) continue;
    // The listing applied the idle time; the move re-checks coverage under its guards.
    if (auto r = store::trashCoveredRecoveryBranch(branch, folder, false); !r) {
      log::Warn("serve: trash redundant recovery branch", {{"path", branch}, {"err", r.error()}});
      continue;
    }
    ++moved;
  }
  if (moved > 0) {
    log::Info("serve: moved redundant recovery branches to the session trash",
              {{"count", static_cast<int64_t>(moved)}});
  }
  return moved;
}

// The coverage check comes last, after the two cheaper tests. The caller must pass a path that is
// already canonical.
bool hiddenRecoveryCopy(std::string_view current_canonical, const store::SessionInfo& info) {
  if (!info.Recovered) return false;
  if (store::CanonicalSessionPath(info.Path) == current_canonical) return false;
  return store::RecoveryBranchCoveredByParent(info.Path, std::filesystem::path(info.Path).parent_path().string());
}

int Server::sweepRecoveryBranches(Duration min_idle) {
  auto api = ctl();
  if (!api) return 0;
  Clock& clock = clock_ ? *clock_ : DefaultClock();
  return sweepRecoveryBranchesIn(api->SessionDir(), api->SessionPath(), clock.Now(), min_idle);
}

namespace {

// One pane's schedule: the first sweep, then one every interval, until the
// context ends.
struct recoveryGC : std::enable_shared_from_this<recoveryGC> {
  // Guards stopped and timer, which the timer callback and stop() may touch from different
  // threads.
  std::mutex mu;
  bool stopped = false;
  std::shared_ptr<Timer> timer;
  std::weak_ptr<Server> server;
  Clock* clock = nullptr;

  void schedule(Duration after, Duration idle) {
    std::lock_guard lock(mu);
    if (stopped) return;
    // A strong pointer here would form a cycle, as the schedule owns the timer and the timer its
    // callback.
    std::weak_ptr<recoveryGC> weak = weak_from_this();
    timer = clock->AfterFunc(after, [weak, idle] {
      auto self = weak.lock();
      if (!self) return;
      {
        // The lock is released before the sweep, so stop() need not wait for it, and schedule()
        // can take the same mutex again.
        std::lock_guard lock(self->mu);
        if (self->stopped) return;
      }
      auto srv = self->server.lock();
      if (!srv) return;
      (void)srv->sweepRecoveryBranches(idle);
      self->schedule(kRecoveryGCInterval, kRecoveryGCIdle);
    });
  }

  // A sweep already running finishes, but its call to schedule() then sees stopped and arms
  // nothing.
  void stop() {
    std::lock_guard lock(mu);
    stopped = true;
    if (timer) timer->Stop();
    timer.reset();
  }
};

}  // namespace

void Server::StartRecoveryGC(const Context& ctx) {
  auto gc = std::make_shared<recoveryGC>();
  gc->server = weak_from_this();
  gc->clock = clock_ ? clock_ : &DefaultClock();
  // The context keeps the schedule alive until it ends.
  ctx.OnDone([gc] { gc->stop(); });
  // If the context has already ended, no first timer is armed.
  if (ctx.Done()) return;
  gc->schedule(kRecoveryGCFirstDelay, kRecoveryGCFirstIdle);
}

}  // namespace qm::serve
