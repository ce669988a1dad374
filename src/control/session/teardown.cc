// Tearing the session down: close, the teardown of a session's jobs, the
// removal of a session's files and the reconciliation of removals left
// half done.
#include "control/session/session_teardown.h"

#include <filesystem>
#include <tuple>

#include "control/session/extension_session.h"
#include "control/session/session_removal.h"
#include "control/state/session_hooks.h"
#include "store/cleanup.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::control {

namespace fs = std::filesystem;

SessionTeardown::SessionTeardown(sessionTeardownOptions o, SessionPlace& place, const lifecycleViews& views,
                                 SessionCore& core)
    : place_(place),
      core_(core),
      followers_(views.followers),
      surroundings_(views.surroundings),
      tasks_(views.tasks),
      hooks_(std::move(o.Hooks)),
      jobs_(std::move(o.Jobs)),
      taskStore_(std::move(o.TaskStore)),
      cleanup_(std::move(o.Cleanup)),
      workspaceRoot_(std::move(o.WorkspaceRoot)),
      clock_(o.Clock),
      sessionTemp_(o.SessionTemp ? o.SessionTemp : sessiontemp::New()) {}

void SessionTeardown::notice(event::Level level, std::string text) const {
  surroundings_->notice(level, std::move(text), "", "");
}

// Runs before the session is used. The Retain here is matched by the Release in close.
void SessionTeardown::construct() {
  sessionTemp_.Retain();
  const std::string path = place_.path();
  if (hooks_) hooks_->SetSessionID(store::BranchID(path));
  followers_->rebindCheckpoints(path);
  setActiveJobSession(jobs_, path);
  if (jobs_ && !workspaceRoot_.empty()) {
    // A relative base folder: the store joins it to the workspace it is given.
    auto st = taskStore_ ? taskStore_ : std::make_shared<taskmonitor::FileStore>();
    // The recorder is given a source for the session ID instead of a fixed ID.
    taskRecorder_ = taskmonitor::TaskRecorder::New(st, workspaceRoot_, place_.sessionIDSourceWhileAlive(), clock_);
    jobs_->SetTaskRecorder(taskRecorder_);
  }
}

// ---- Close ----

void SessionTeardown::close(EndHooks hooks, JobsClose jobs) {
  // The first caller's arguments decide: after ReleaseResources, a later Close does nothing and
  // runs no hooks. A concurrent caller waits until the first close has ended.
  std::call_once(closeOnce_, [&] {
    CancelFunc cancel;
    bool running = false;
    {
      auto lock = core_.lock();
      // Only the change of state happens under the core lock; the cancel function is called after
      // it is released, so that what it sets off may take the lock.
      std::tie(running, cancel) = core_.closeLocked();
    }
    const bool started = place_.StartedOnce();
    if (running) {
      tasks_->clearApprovals();
      cancel();
    }
    // Session verbs and compaction end before what they work on goes, then
    // the turn, its autosave and the controller's other tasks.
    sessionTasks_.Close();
    tasks_->closeTasks();
    // A session that never started gets no end hook or event. Both come before the jobs are
    // closed.
    if (hooks == EndHooks::run && started) {
      if (hooks_) hooks_->SessionEnd(Background(), "other");
      extensionSessionPayloadEvent(surroundings_->extensions(), "session.end", place_.path(), "end");
    }
    if (jobs_) {
      if (jobs == JobsClose::inBackground) {
        jobs_->CloseAsync();
      } else {
        jobs_->CloseWithGrace(jobs_->TeardownGrace());
      }
    }
    // Closed after the jobs were told to close, since construct gave them this recorder to write
    // to.
    if (taskRecorder_) taskRecorder_->Close();
    if (cleanup_) cleanup_();
    sessionTemp_.Release();
    // The walk removes files through this object, so it is stopped before close returns.
    if (reconciler_) reconciler_->Stop();
  });
}

// ---- The session's own tasks ----

void SessionTeardown::runSessionTask(std::function<void(const Context&)> fn) {
  // The owner is held weakly while the task waits and strongly while fn runs. If it is gone by
  // then, fn is skipped without notice.
  sessionTasks_.Go([owner = core_.owner(), fn = std::move(fn)](const Context& ctx) {
    if (auto hold = owner.lock()) fn(ctx);
  });
}

// ---- Destroying a session ----

SessionDestroyHandle SessionTeardown::BeginDestroySession(std::string_view path) {
  SessionDestroyHandle h;
  h.Wait = [] { return jobs::TeardownResult{}; };
  h.WaitAll = [] {};
  h.Finish = [] {};
  const std::string id = store::BranchID(path);
  if (!jobs_ || id.empty()) return h;
  // The callbacks share this state and hold the job manager themselves, not this object, so the
  // handle can outlive the teardown.
  auto td = std::make_shared<jobs::SessionTeardown>(jobs_->BeginDestroySession(id));
  auto jm = jobs_;
  const Duration grace = jm->TeardownGrace();
  h.Wait = [jm, td, grace] { return jm->WaitTeardown(Background(), *td, grace); };
  h.WaitFor = [jm, td, grace](Duration d) {
    // The caller can shorten the grace but not extend it: with a grace of 5 seconds, 2 gives 2,
    // while 9 or a negative value gives 5.
    return jm->WaitTeardown(Background(), *td, d >= Duration::zero() && d < grace ? d : grace);
  };
  h.WaitAll = [td] {
    // Has no time limit, unlike Wait and WaitFor.
    for (const auto& done : td->DoneChannels()) done.Wait();
  };
  h.Finish = [jm, id] { jm->FinishDestroySession(id); };
  h.Async = td->Async();
  return h;
}

bool SessionTeardown::hasUnfinishedSessionJobs(std::string_view path) {
  if (!jobs_) return false;
  return jobs_->HasUnfinishedForSession(store::BranchID(path));
}

Error SessionTeardown::removeSessionArtifacts(std::string_view path) {
  // A blank path counts as nothing to remove and succeeds.
  if (text::TrimSpace(path).empty()) return Error();
  // A failure returns before the marker is cleared, so a later reconciliation can still find the
  // session and try again.
  if (Error e = RemoveSessionFiles(fs::path(std::string(path)).parent_path().string(), path)) return e;
  if (auto r = store::ClearCleanupPending(path); !r) return r.error();
  return Error();
}

void SessionTeardown::clearSessionCleanup(SessionDestroyHandle handle, std::string old_path) {
  // The controller's task holds the controller, and with it this teardown.
  auto work = [this, handle = std::move(handle), old_path = std::move(old_path)] {
    auto result = handle.Wait ? handle.Wait() : jobs::TeardownResult{};
    // Once the grace has run out, the marker is written before the unlimited wait. If the process
    // is killed while waiting, the next start finds the marker and finishes the removal. Failing
    // to write it only gives a notice, and the wait goes on.
    if (result.HasTimedOut() && handle.WaitAll) {
      if (auto r = store::MarkCleanupPending(old_path, "clear"); !r) {
        notice(event::Level::kWarn, "mark cleanup pending failed: " + r.error().Message());
      }
      handle.WaitAll();
    }
    if (Error e = removeSessionArtifacts(old_path)) {
      notice(event::Level::kWarn, "clear session cleanup failed: " + e.Message());
    }
    // Runs even after a failed removal, so that the job manager's destroy of this session is ended
    // either way.
    if (handle.Finish) handle.Finish();
  };
  // After close the files still go, on the caller's thread.
  if (!tasks_->go(work)) work();
}

// ---- Reconciliation ----

store::CleanupFinisher SessionTeardown::cleanupFinisher() {
  // Whatever the marker's operation, the session's files go, the marker last.
  return [this](const std::string& path, const std::string&, const std::string&, int64_t) -> Result<> {
    // The finisher uses this teardown, so it must not be called after the teardown is gone.
    if (Error e = removeSessionArtifacts(path)) return Fail(e);
    return Ok();
  };
}

// Walks the folder on the caller's thread, without the StartupReconciler's test for markers
// written by this process.
Error SessionTeardown::ReconcileCleanupPending(std::string_view session_dir) {
  auto r = store::ReconcileCleanupPending(session_dir, cleanupFinisher());
  return r ? Error() : r.error();
}

void SessionTeardown::StartReconciliation(std::string_view session_dir, StartupReconciler::Report report) {
  // A second call is ignored, its folder and report included.
  if (reconciler_) return;
  reconciler_ = std::make_unique<StartupReconciler>(std::string(session_dir), cleanupFinisher(), std::move(report));
}

Error SessionTeardown::EnsureReconciled(std::string_view path) {
  // Before StartReconciliation there is no walk to get ahead of, so nothing is done and no error
  // is given.
  return reconciler_ ? reconciler_->Ensure(path) : Error();
}

}  // namespace qm::control
