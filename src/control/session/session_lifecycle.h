// The session lifecycle of one controller: the session-change guard, new,
// clear, resume and adopt, the session path and what follows it, close, the
// teardown of a session's jobs, durable snapshots and autosave, conflict
// recovery, the write authority of the current session and the runtime
// generation. The session's lock and turn gate are the shared core's: a
// session change and the close go through the gate's own operations. What it
// needs of the rest of the controller (the inbox, goals, checkpoints, Auto
// Guard, extensions, notices, tasks) goes through its narrow view.
//
//   SessionLifecycle life(opts, std::move(view), core);
//   life.construct();
//   if (Error e = life.NewSession()) return e;
//   life.Snapshot();
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <utility>
#include <vector>

#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "control/state/executor.h"
#include "control/session/generation_keeper.h"
#include "control/inflight/inflight.h"
#include "control/state/session_core.h"
#include "control/session/startup_reconcile.h"
#include "control/session/session_save.h"
#include "control/state/turn_types.h"
#include "event/event.h"
#include "extension/runtime.h"
#include "fileutil/filesync.h"
#include "jobs/jobs.h"
#include "provider/message.h"
#include "sessiontemp/sessiontemp.h"
#include "store/lease.h"
#include "store/meta.h"
#include "taskmonitor/recorder.h"
#include "taskmonitor/store.h"

namespace qm::extension::dispatch {
class Dispatcher;
}

namespace qm::control {

class HookRunner;
class GuardianReviewer;

// What a save that forked a recovery branch hands to the session-recovered
// function.
struct SessionRecoveryInfo {
  std::string OriginalPath;
  std::string RecoveryPath;
  bool Existing = false;
  std::string Reason;
  store::BranchMeta Meta;
};
using SessionRecoveredFunc = std::function<Error(const SessionRecoveryInfo&)>;

// The teardown of one session's background jobs before its files go.
// The empty handle: Wait gives an empty result, WaitFor is absent.
struct SessionDestroyHandle {
  std::function<jobs::TeardownResult()> Wait;
  std::function<jobs::TeardownResult(Duration)> WaitFor;
  std::function<void()> WaitAll;
  std::function<void()> Finish;
  bool Async = false;
};

// What the session lifecycle uses of the controller it belongs to.
class lifecycleSession {
 public:
  virtual ~lifecycleSession() = default;
  // ---- The session's tasks (the core's), with the controller kept alive ----
  // Runs on the controller's task group with the controller kept alive; false after close.
  virtual bool go(std::function<void()> work) = 0;
  // Runs fn on the task group while the controller still lives, then after; false after close.
  virtual bool goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn,
                            std::function<void()> after) = 0;
  // Closes the task group: the turn, its autosave and the controller's short-lived tasks end.
  virtual void closeTasks() = 0;
  // The current session's branch id, asked through a weak hold (for the task recorder).
  virtual std::function<std::string()> sessionIDSource() = 0;
  // ---- The rest of the controller ----
  virtual void clearApprovals() = 0;
  virtual std::string systemPrompt() const = 0;
  virtual std::shared_ptr<extension::dispatch::Dispatcher> extensions() const = 0;
  virtual void extensionWarn(std::string_view subject, const Error& err) const = 0;
  virtual void notice(event::Level level, std::string text, std::string code, std::string audience) const = 0;
  virtual void enqueueHookContexts(const std::vector<std::string>& blocks) = 0;
  virtual void trustProjectHooks(const Context& ctx) = 0;
  virtual void pauseInbox() = 0;
  virtual void rebindInbox() = 0;
  virtual void dispatchInbox() = 0;
  virtual void clearGoal() = 0;
  // The goal state and the executor's delivery checkpoint of the session at path.
  virtual void restoreGoal(std::string_view path) = 0;
  // The todos a finished goal left in the session at path become the agent's.
  virtual void restoreTerminalGoalTodos(std::string_view path) = 0;
  virtual void loadRecovery(std::string_view path) = 0;
  // The Auto Guard state goes on under a new path.
  virtual void carryRecovery(std::string_view path) = 0;
  virtual void flushRecovery(std::string_view path) = 0;
  // The goal state file and the checkpoint folder follow the path.
  virtual void rebindCheckpoints(std::string_view path) = 0;
  virtual void recoverCheckpointTransactions() = 0;
  virtual void recoverInFlight(std::string_view path) = 0;
  virtual void transplantInFlight(std::string_view from, std::string_view to) = 0;
};

// What a save of the session is besides the conversation: plain; one that
// records user activity (the branch's updated time moves to now); a rewrite
// of the whole transcript; or a closing pane's last save, which gives a
// session file that another process keeps locked a recovery copy.
enum class SaveKind { plain, activity, rewrite, shutdown };
// Whether a session that holds only its system message (or nothing) is
// saved, as a rewound conversation may need.
enum class EmptySession { skip, save };

struct SessionLifecycleOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::shared_ptr<taskmonitor::WriteStore> TaskStore{};
  sessiontemp::Manager SessionTemp{};  // a new one when none
  std::function<void()> Cleanup{};
  SessionRecoveredFunc OnSessionRecovered{};
  bool DisableColdResumePrune = false;
  std::string WorkspaceRoot{};
  std::string SessionDir{};
  std::string SessionPath{};
  std::string Label{};
  std::string ModelRef{};
  extension::RuntimeOwnerPtr RuntimeOwner{};
  uint64_t RuntimeGeneration = 0;
  ::qm::Clock* Clock = nullptr;  // the default clock when null
};

class SessionLifecycle {
 public:
  // mu: the controller's lock, which guards the session path with the turn gate.
  SessionLifecycle(SessionLifecycleOptions o, std::unique_ptr<lifecycleSession> session, SessionCore& core);
  SessionLifecycle(const SessionLifecycle&) = delete;
  SessionLifecycle& operator=(const SessionLifecycle&) = delete;

  // Construction's steps: temporary folders, checkpoints, jobs, the task recorder.
  void construct();
  // The branch id of the current session, asked while the session's owner lives.
  std::function<std::string()> sessionIDSourceWhileAlive() const;
  // parent, carrying the runtime owner of this session's generation.
  Context withRuntimeOwner(const Context& parent) const;
  std::string path() const;
  // The path and its guardian transcript, under the lock; nothing follows.
  void assignPath(std::string_view path);
  std::string GuardianPath() const;
  const std::string& SessionDir() const { return sessionDir_; }
  const std::string& label() const { return label_; }
  // The branch id of the current session path.
  std::string parentSessionID() const;

  // ---- The session-change guard: refuses while a turn runs or another change is under way ----
  Error beginRotation();
  void endRotation();

  // ---- New, clear, resume, adopt ----
  // The once-per-controller session-start hook, called by the turn task.
  void maybeSessionStart(const Context& ctx);
  bool StartedOnce() const;
  Error NewSession();
  Error ClearSession();
  bool hasUnfinishedSessionJobs(std::string_view path);
  // Every file and folder of one session, its cleanup marker last.
  Error removeSessionArtifacts(std::string_view path);
  store::CleanupFinisher cleanupFinisher();
  // Finishes the removals that cleanup markers in the folder still ask for.
  Error ReconcileCleanupPending(std::string_view session_dir);
  // The same pass in the background, once per lifecycle; report hears a failed one.
  void StartReconciliation(std::string_view session_dir, StartupReconciler::Report report);
  // Before a saved session is read: its share of that pass, when the pass has not reached it yet.
  Error EnsureReconciled(std::string_view path);
  Error Resume(agent::SessionPtr session, std::string_view path);
  void resume(agent::SessionPtr session, std::string_view path, bool announce);
  void AdoptHistory(std::vector<provider::Message> messages, std::string_view path);
  // The session starts with a fresh history (and new temporary folders) at path.
  void SetFreshSessionPath(std::string_view path) { setSessionPath(path, true); }
  void setSessionPath(std::string_view path, bool fresh);
  void EnsureSessionPath();
  void setActiveJobSession(std::string_view path);
  void SetOnSessionPathChanged(std::function<void(std::string_view)> fn);
  std::function<void(std::string_view)> sessionPathChangedHandler() const;
  void SetOnSessionRecovered(SessionRecoveredFunc fn);
  SessionRecoveredFunc sessionRecoveredHandler() const;
  // The started flag and the turn count of the lifecycle this one replaces.
  void InheritFrom(SessionLifecycle& previous);
  // A planner and executor pair offers a planner reset; none is built yet.
  void ResetPlannerSession() {}
  Duration cacheColdAfter() const;
  void maybeColdResumePrune(std::string_view path, bool announce);
  void executorSetSession(const agent::SessionPtr& session);
  void executorBindPath(std::string_view path, bool load);
  // A branch's conversation becomes the session at path; loaded: it was read
  // from disk, so its goal, Auto Guard and guardian state come with it.
  void adoptBranch(const agent::SessionPtr& session, const std::string& path, bool loaded);

  // ---- Close and teardown: once, whichever comes first ----
  // Whether a close runs the session-end hooks, and how it closes the jobs.
  enum class EndHooks { run, skip };
  enum class JobsClose { withGrace, inBackground };
  // Ends a running turn, the session and the jobs.
  void Close() { close(EndHooks::run, JobsClose::withGrace); }
  // After the session's files were destroyed: the jobs close in the background.
  void CloseAfterDestroy() { close(EndHooks::run, JobsClose::inBackground); }
  // Without the session-end hooks.
  void ReleaseResources() { close(EndHooks::skip, JobsClose::withGrace); }
  void close(EndHooks hooks, JobsClose jobs);
  SessionDestroyHandle BeginDestroySession(std::string_view path);
  // The tasks of /new, /clear and /compact, outside the turn gate; closed first at close.
  TaskGroup& sessionTasks() { return sessionTasks_; }
  // Runs fn on those tasks while the session's owner lives.
  void runSessionTask(std::function<void(const Context&)> fn);
  // /new (clear false) or /clear on those tasks, or on the caller's task
  // when here is set; the outcome becomes a notice, coded as a session
  // change when it succeeds, and the new path is told as any change of the
  // session's path is (the pane's lease follows it).
  void RunFreshSession(bool clear, bool here = false);
  const std::shared_ptr<jobs::Manager>& jobManager() const { return jobs_; }
  const sessiontemp::Manager& sessionTemp() const { return sessionTemp_; }
  GuardianReviewer* guardian() const { return guardian_.get(); }
  const std::shared_ptr<HookRunner>& hooks() const { return hooks_; }

  // ---- Durable snapshots ----
  Error Snapshot() { return snapshotWithDurability(SaveKind::plain).second; }
  Error SnapshotActivity() { return snapshotWithDurability(SaveKind::activity).second; }
  Error SnapshotRewrite() { return snapshotWithDurability(SaveKind::rewrite).second; }
  Error SnapshotForShutdown() { return snapshotWithDurability(SaveKind::shutdown).second; }
  // saved, error. A turn's end: the save's own revision record also removes
  // the turn's in-flight marker.
  std::pair<bool, Error> snapshotWithDurability(SaveKind kind, EmptySession empty = EmptySession::skip,
                                                turnCommit* commit = nullptr);
  // A cancelled turn's conversation cut back to messages, saved as a
  // rewrite; a conflicting writer forks a recovery branch.
  void replaceAfterCut(std::vector<provider::Message> messages);
  // The completed background jobs' note of the current session, taken.
  std::string takeCompletedJobsNote();
  // Saves with activity only when the session holds more messages than before.
  std::pair<bool, Error> snapshotActivityIfChanged(size_t before, turnCommit* commit = nullptr);
  // The completed steps of the running turn on disk: appended to the event
  // log as one record (synced in groups), or a whole save where an append cannot be.
  Error persistSteps();
  // What a turn writes before its input is added (the checkpoint it opens,
  // its in-flight marker, its recovery episode) is synced in one go after
  // the input, not each before it: a crash in between leaves the input and
  // no output of the turn to cut. Every later save of the turn syncs them
  // first, so no output of the turn is on disk before its marker.
  fileutil::osfile::SyncSet& turnRecords() { return turnRecords_; }
  // Syncs what turnRecords keeps; waits for a sync of them under way.
  Error syncTurnRecords();
  size_t messageCount() const;
  // Held while the conversation is swapped or saved.
  std::mutex& snapshotMutex() { return snapshotMu_; }
  // Starts the autosave task of a turn; it ends with the turn's context.
  void startAutosave(const Context& turn_ctx);
  void autosaveWhileRunning(const Context& turn_ctx);
  // Waits for the autosave tasks started so far (tests and teardown).
  void waitAutosaves();

  // ---- Conflict recovery: (path, outcome 0 none, 1 adopted, 2 forked, error) ----
  std::tuple<std::string, int, Error> recoverSnapshotConflict(std::string_view path, const Error& save_err,
                                                              bool rewrite);
  std::pair<std::string, Error> recoverShutdownSnapshot(std::string_view path, const Error& save_err);

  // ---- Write authority: the lease-backed right of the current session to save ----
  Error BindSessionWriteAuthority(const store::SessionLeasePtr& lease);
  Error ensureWriteAuthorityReady() const;
  // Input admission's check: false, after the not-writable notice, when the session may not be written.
  bool admitWritableInput() const;

  // ---- The runtime generation this session's runtime belongs to ----
  generationKeeper& generations() { return generations_; }
  const generationKeeper& generations() const { return generations_; }

 private:
  void switchToFreshSession();  // the shared steps of NewSession and ClearSession, snapshotMu held
  void announceFreshSessionStart();
  void clearSessionCleanup(SessionDestroyHandle handle, std::string old_path);
  void runSessionStartHook(const Context& ctx, std::string_view source);
  agent::SessionPtr freshAgentSession() const;
  // The save error and whether the save that gave it was a rewrite.
  std::pair<Error, bool> persistSessionSnapshot(const agent::SessionPtr& session, std::string_view path, bool rewrite);
  // The rewrite that settles a divergence at the very revision this session
  // last saw; the error and whether it retried.
  std::pair<Error, bool> retrySameRevisionDivergedRewrite(const agent::SessionPtr& session, std::string_view path,
                                                          const Error& save_err);
  Error commitRecoveredSession(std::string_view old_path, std::string_view reason, const recoveredBranch& branch);
  bool adoptDiskSession(std::string_view path);
  // The depth-cap notice, once per path.
  void emitRecoveryDepthCapNotice(std::string_view path);
  void notice(event::Level level, std::string text, std::string code = "", std::string audience = "") const;
  Clock& clock() const;

  const std::unique_ptr<lifecycleSession> session_;
  SessionCore& core_;  // the session's lock and turn gate
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<HookRunner> hooks_;
  const std::shared_ptr<GuardianReviewer> guardian_;
  const std::string workspaceRoot_;
  const std::string sessionDir_;
  const std::string label_;
  const std::string modelRef_;
  Clock* const clock_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::shared_ptr<taskmonitor::WriteStore> taskStore_;
  const std::function<void()> cleanup_;
  const bool disableColdResumePrune_;
  // persistSteps without syncing the turn's records first.
  Error appendSteps();
  // The sync of the steps written, once their group is due (one task at a time).
  void syncStepsLater();
  std::atomic<bool> stepSyncPending_{false};
  std::mutex snapshotMu_;
  std::mutex turnRecordsSyncMu_;  // held for a whole sync of turnRecords_
  fileutil::osfile::SyncSet turnRecords_;
  std::once_flag closeOnce_;
  TaskGroup sessionTasks_;
  std::string sessionPath_;                                     // under the core's lock
  std::string guardianPath_;                                    // under the core's lock
  bool startedOnce_ = false;                                    // under the core's lock
  std::function<void(std::string_view)> onSessionPathChanged_;  // under the core's lock
  SessionRecoveredFunc onSessionRecovered_;                     // under the core's lock
  std::set<std::string> recoveryDepthCapNotices_;               // under the core's lock
  sessiontemp::Manager sessionTemp_;
  std::shared_ptr<taskmonitor::TaskRecorder> taskRecorder_;
  struct autosaveGroup {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<autosaveGroup> autosaves_ = std::make_shared<autosaveGroup>();
  generationKeeper generations_;
  // Last: its walk finishes through this lifecycle's members.
  std::unique_ptr<StartupReconciler> reconciler_;  // set once, while the runtime is built
};

// The guardian transcript of a session path: a final ".jsonl" becomes
// ".guardian.jsonl"; "" for "".
std::string guardianPathFor(std::string_view session_path);
// Whether a resume moves to another session (both given, different when cleaned).
bool shouldRotateSessionTempOnResume(std::string_view old_path, std::string_view new_path);
// A message of role "system" with the prompt as content.
provider::Message systemMessage(std::string prompt);
// One line in the session's conflict diagnostics file, once per path,
// outcome and disk revision in this process; failures are silent.
void appendSnapshotConflictDiagnostic(std::string_view path, std::string_view mode, std::string_view outcome,
                                      const Error& err, bool existing, std::string_view recovery_path);
// The period of the autosave task beside every turn (30 s; tests shorten it).
void SetAutosaveInterval(Duration d);
Duration AutosaveInterval();

}  // namespace qm::control
