// Tearing the session down: the close (once, whichever way comes first),
// the teardown of a session's background jobs before its files go, the
// removal of a session's files, and the reconciliation of the removals a
// killed process left half done. It owns what ends at close: the session's
// own tasks, the jobs' task recorder, the temporary folders and the
// start-up walk.
//
//   SessionTeardown teardown(opts, place, views, core);
//   teardown.construct();
//   SessionDestroyHandle h = teardown.BeginDestroySession(path);
//   teardown.Close();
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "control/session/session_place.h"
#include "control/session/startup_reconcile.h"
#include "control/state/session_core.h"
#include "jobs/jobs.h"
#include "sessiontemp/sessiontemp.h"
#include "store/reconcile.h"
#include "taskmonitor/recorder.h"
#include "taskmonitor/store.h"

namespace qm::control {

class HookRunner;

// The teardown of one session's background jobs before its files go.
// The empty handle: Wait gives an empty result, WaitFor is absent.
struct SessionDestroyHandle {
  std::function<jobs::TeardownResult()> Wait;
  std::function<jobs::TeardownResult(Duration)> WaitFor;
  std::function<void()> WaitAll;
  std::function<void()> Finish;
  bool Async = false;
};

// Whether a close runs the session-end hooks, and how it closes the jobs.
enum class EndHooks { run, skip };
enum class JobsClose { withGrace, inBackground };

struct sessionTeardownOptions {
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::shared_ptr<taskmonitor::WriteStore> TaskStore{};
  sessiontemp::Manager SessionTemp{};  // a new one when none
  std::function<void()> Cleanup{};
  std::string WorkspaceRoot{};
  ::qm::Clock* Clock = nullptr;  // the default clock when null
};

class SessionTeardown {
 public:
  SessionTeardown(sessionTeardownOptions o, SessionPlace& place, const lifecycleViews& views, SessionCore& core);
  SessionTeardown(const SessionTeardown&) = delete;
  SessionTeardown& operator=(const SessionTeardown&) = delete;

  // Construction's steps: temporary folders, checkpoints, jobs, the task recorder.
  void construct();

  // ---- Close: once, whichever comes first ----
  // Ends a running turn, the session and the jobs.
  void Close() { close(EndHooks::run, JobsClose::withGrace); }
  // After the session's files were destroyed: the jobs close in the background.
  void CloseAfterDestroy() { close(EndHooks::run, JobsClose::inBackground); }
  // Without the session-end hooks.
  void ReleaseResources() { close(EndHooks::skip, JobsClose::withGrace); }
  void close(EndHooks hooks, JobsClose jobs);

  // ---- The session's own tasks: /new, /clear and /compact, outside the turn gate; closed first at close ----
  TaskGroup& sessionTasks() { return sessionTasks_; }
  // Runs fn on those tasks while the session's owner lives.
  void runSessionTask(std::function<void(const Context&)> fn);

  // ---- Destroying a session ----
  SessionDestroyHandle BeginDestroySession(std::string_view path);
  bool hasUnfinishedSessionJobs(std::string_view path);
  // Every file and folder of one session, its cleanup marker last.
  Error removeSessionArtifacts(std::string_view path);
  // The files of old_path go once handle's jobs end (marked pending when
  // they outlast their grace), on the session's tasks or, after close, here.
  void clearSessionCleanup(SessionDestroyHandle handle, std::string old_path);

  // ---- Reconciliation of removals a killed process left ----
  store::CleanupFinisher cleanupFinisher();
  // Finishes the removals that cleanup markers in the folder still ask for.
  Error ReconcileCleanupPending(std::string_view session_dir);
  // The same pass in the background, once per lifecycle; report hears a failed one.
  void StartReconciliation(std::string_view session_dir, StartupReconciler::Report report);
  // Before a saved session is read: its share of that pass, when the pass has not reached it yet.
  Error EnsureReconciled(std::string_view path);

  const std::shared_ptr<jobs::Manager>& jobManager() const { return jobs_; }
  const sessiontemp::Manager& sessionTemp() const { return sessionTemp_; }

 private:
  void notice(event::Level level, std::string text) const;

  SessionPlace& place_;
  SessionCore& core_;
  const std::shared_ptr<sessionFollowers> followers_;
  const std::shared_ptr<sessionSurroundings> surroundings_;
  const std::shared_ptr<sessionTaskHost> tasks_;
  const std::shared_ptr<HookRunner> hooks_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::shared_ptr<taskmonitor::WriteStore> taskStore_;
  const std::function<void()> cleanup_;
  const std::string workspaceRoot_;
  Clock* const clock_;
  std::once_flag closeOnce_;
  TaskGroup sessionTasks_;
  sessiontemp::Manager sessionTemp_;
  std::shared_ptr<taskmonitor::TaskRecorder> taskRecorder_;
  // Last: its walk finishes through this teardown's members.
  std::unique_ptr<StartupReconciler> reconciler_;  // set once, while the runtime is built
};

}  // namespace qm::control
