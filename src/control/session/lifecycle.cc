// The session lifecycle: the session-change guard, new, clear, resume and
// adopt, the session path and what follows it, close, the teardown of a
// session's jobs and the warm-cache check of a resume.
#include "control/session/session_lifecycle.h"

#include <filesystem>
#include <thread>

#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "extension/runtime.h"
#include "i18n/messages.h"
#include "control/session/extension_session.h"
#include "control/commands/commands.h"
#include "control/session/guardian_memory.h"
#include "control/state/session_hooks.h"
#include "control/session/session_removal.h"
#include "control/session/session_save.h"
#include "log/log.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/reconcile.h"
#include "text/duration.h"
#include "text/strings.h"

namespace qm::control {

namespace fs = std::filesystem;

std::string guardianPathFor(std::string_view session_path) {
  if (session_path.empty()) return "";
  std::string p(session_path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".guardian.jsonl";
}

bool shouldRotateSessionTempOnResume(std::string_view old_path, std::string_view new_path) {
  auto a = text::TrimSpace(old_path);
  auto b = text::TrimSpace(new_path);
  if (a.empty() || b.empty()) return false;
  return fs::path(std::string(a)).lexically_normal() != fs::path(std::string(b)).lexically_normal();
}

provider::Message systemMessage(std::string prompt) {
  provider::Message m;
  m.Role = "system";
  m.Content = std::move(prompt);
  return m;
}

// ---- Construction's session steps ----

SessionLifecycle::SessionLifecycle(SessionLifecycleOptions o, std::unique_ptr<lifecycleSession> session,
                                   SessionCore& core)
    : session_(std::move(session)),
      core_(core),
      executor_(std::move(o.Executor)),
      hooks_(std::move(o.Hooks)),
      guardian_(std::move(o.Guardian)),
      workspaceRoot_(std::move(o.WorkspaceRoot)),
      sessionDir_(std::move(o.SessionDir)),
      label_(std::move(o.Label)),
      modelRef_(std::move(o.ModelRef)),
      clock_(o.Clock),
      jobs_(std::move(o.Jobs)),
      taskStore_(std::move(o.TaskStore)),
      cleanup_(std::move(o.Cleanup)),
      disableColdResumePrune_(o.DisableColdResumePrune),
      sessionPath_(o.SessionPath),
      guardianPath_(guardianPathFor(o.SessionPath)),
      onSessionRecovered_(std::move(o.OnSessionRecovered)),
      sessionTemp_(o.SessionTemp ? o.SessionTemp : sessiontemp::New()),
      generations_(std::move(o.RuntimeOwner), o.RuntimeGeneration) {}

Clock& SessionLifecycle::clock() const { return clock_ ? *clock_ : DefaultClock(); }

void SessionLifecycle::notice(event::Level level, std::string text, std::string code, std::string audience) const {
  session_->notice(level, std::move(text), std::move(code), std::move(audience));
}

void SessionLifecycle::construct() {
  sessionTemp_.Retain();
  const std::string path = this->path();
  if (hooks_) hooks_->SetSessionID(store::BranchID(path));
  session_->rebindCheckpoints(path);
  setActiveJobSession(path);
  if (jobs_ && !workspaceRoot_.empty()) {
    // A relative base folder: the store joins it to the workspace it is given.
    auto st = taskStore_ ? taskStore_ : std::make_shared<taskmonitor::FileStore>();
    taskRecorder_ = taskmonitor::TaskRecorder::New(st, workspaceRoot_, session_->sessionIDSource(), clock_);
    jobs_->SetTaskRecorder(taskRecorder_);
  }
}

std::string SessionLifecycle::path() const {
  auto lock = core_.lock();
  return sessionPath_;
}

void SessionLifecycle::assignPath(std::string_view path) {
  auto lock = core_.lock();
  sessionPath_ = std::string(path);
  guardianPath_ = guardianPathFor(path);
}

std::string SessionLifecycle::parentSessionID() const { return store::BranchID(path()); }

std::string SessionLifecycle::GuardianPath() const {
  auto lock = core_.lock();
  return guardianPath_;
}

bool SessionLifecycle::StartedOnce() const {
  auto lock = core_.lock();
  return startedOnce_;
}

void SessionLifecycle::SetOnSessionRecovered(SessionRecoveredFunc fn) {
  auto lock = core_.lock();
  onSessionRecovered_ = std::move(fn);
}

SessionRecoveredFunc SessionLifecycle::sessionRecoveredHandler() const {
  auto lock = core_.lock();
  return onSessionRecovered_;
}

void SessionLifecycle::SetOnSessionPathChanged(std::function<void(std::string_view)> fn) {
  auto lock = core_.lock();
  onSessionPathChanged_ = std::move(fn);
}

std::function<void(std::string_view)> SessionLifecycle::sessionPathChangedHandler() const {
  auto lock = core_.lock();
  return onSessionPathChanged_;
}

// ---- The session-change guard ----

Error SessionLifecycle::beginRotation() { return core_.beginChange(); }

void SessionLifecycle::endRotation() {
  core_.endChange();
  session_->dispatchInbox();
}

void SessionLifecycle::runSessionStartHook(const Context& ctx, std::string_view source) {
  if (!hooks_) return;
  session_->enqueueHookContexts(hooks_->SessionStart(ctx, source));
}

void SessionLifecycle::maybeSessionStart(const Context& ctx) {
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  {
    auto lock = core_.lock();
    if (startedOnce_) return;
    startedOnce_ = true;
  }
  // Trusted now, the workspace's own hooks run from this session start on.
  session_->trustProjectHooks(ctx);
  runSessionStartHook(ctx, "");
  extensionSessionPayloadEvent(session_->extensions(), "session.start", path(), "start");
}

// ---- The agent's side of a switch ----

agent::SessionPtr SessionLifecycle::freshAgentSession() const {
  const std::string prompt = session_->systemPrompt();
  auto s = std::make_shared<agent::Session>();
  if (!prompt.empty()) s->Add(systemMessage(prompt));
  return s;
}

void SessionLifecycle::executorSetSession(const agent::SessionPtr& session) {
  if (executor_) executor_->SetSession(session);
}

void SessionLifecycle::executorBindPath(std::string_view path, bool load) {
  if (executor_) executor_->BindSessionPath(path, load);
}

void SessionLifecycle::setActiveJobSession(std::string_view path) {
  if (jobs_) jobs_->SetActiveSessionPath(store::BranchID(path), path);
}

// Steps 8 to 11 of NewSession, shared with ClearSession; snapshotMu held.
void SessionLifecycle::switchToFreshSession() {
  std::string path;
  {
    auto lock = core_.lock();
    if (!sessionDir_.empty()) {
      sessionPath_ = newSessionPath(sessionDir_, label_);
      guardianPath_ = guardianPathFor(sessionPath_);
    }
    path = sessionPath_;
  }
  setActiveJobSession(path);
  executorSetSession(freshAgentSession());
  executorBindPath(path, false);
  ResetPlannerSession();
  resetGuardian(guardian_.get());
  session_->rebindCheckpoints(path);
  session_->loadRecovery(path);
  sessionTemp_.Rotate();
}

// Steps 13 and 14 of NewSession.
void SessionLifecycle::announceFreshSessionStart() {
  session_->clearGoal();
  {
    auto lock = core_.lock();
    startedOnce_ = true;
  }
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  runSessionStartHook(Background(), "clear");
  extensionSessionPayloadEvent(session_->extensions(), "session.start", path(), "start");
}

Error SessionLifecycle::NewSession() {
  if (!executor_) return Error();
  if (Error e = beginRotation()) return e;
  struct rotationEnd {
    SessionLifecycle* l;
    ~rotationEnd() { l->endRotation(); }
  } end{this};
  const std::string oldPath = path();
  session_->flushRecovery(oldPath);
  if (auto [saved, err] = snapshotWithDurability(SaveKind::plain); err) return err;
  // A session policy may refuse the new session; nothing has changed yet.
  if (Error e = extensionSessionPhase(Background(), session_->extensions(), "session.rotate", "rotate", oldPath)) {
    return e;
  }
  if (hooks_) hooks_->SessionEnd(Background(), "clear");
  extensionSessionPayloadEvent(session_->extensions(), "session.end", oldPath, "end");
  session_->pauseInbox();
  {
    std::lock_guard snap(snapshotMu_);
    switchToFreshSession();
  }
  session_->rebindInbox();
  announceFreshSessionStart();
  return Error();
}

bool SessionLifecycle::hasUnfinishedSessionJobs(std::string_view path) {
  if (!jobs_) return false;
  return jobs_->HasUnfinishedForSession(store::BranchID(path));
}

Error SessionLifecycle::removeSessionArtifacts(std::string_view path) {
  if (text::TrimSpace(path).empty()) return Error();
  if (Error e = RemoveSessionFiles(fs::path(std::string(path)).parent_path().string(), path)) return e;
  if (auto r = store::ClearCleanupPending(path); !r) return r.error();
  return Error();
}

store::CleanupFinisher SessionLifecycle::cleanupFinisher() {
  // Whatever the marker's operation, the session's files go, the marker last.
  return [this](const std::string& path, const std::string&, const std::string&, int64_t) -> Result<> {
    if (Error e = removeSessionArtifacts(path)) return Fail(e);
    return Ok();
  };
}

Error SessionLifecycle::ReconcileCleanupPending(std::string_view session_dir) {
  auto r = store::ReconcileCleanupPending(session_dir, cleanupFinisher());
  return r ? Error() : r.error();
}

void SessionLifecycle::StartReconciliation(std::string_view session_dir, StartupReconciler::Report report) {
  if (reconciler_) return;
  reconciler_ = std::make_unique<StartupReconciler>(std::string(session_dir), cleanupFinisher(), std::move(report));
}

Error SessionLifecycle::EnsureReconciled(std::string_view path) {
  return reconciler_ ? reconciler_->Ensure(path) : Error();
}

void SessionLifecycle::clearSessionCleanup(SessionDestroyHandle handle, std::string old_path) {
  // The controller's task holds the controller, and with it this lifecycle.
  auto work = [this, handle = std::move(handle), old_path = std::move(old_path)] {
    auto result = handle.Wait ? handle.Wait() : jobs::TeardownResult{};
    if (result.HasTimedOut() && handle.WaitAll) {
      if (auto r = store::MarkCleanupPending(old_path, "clear"); !r) {
        notice(event::Level::kWarn, "mark cleanup pending failed: " + r.error().Message());
      }
      handle.WaitAll();
    }
    if (Error e = removeSessionArtifacts(old_path)) {
      notice(event::Level::kWarn, "clear session cleanup failed: " + e.Message());
    }
    if (handle.Finish) handle.Finish();
  };
  // After close the files still go, on the caller's thread.
  if (!session_->go(work)) work();
}

Error SessionLifecycle::ClearSession() {
  if (!executor_) return Error();
  if (Error e = beginRotation()) {
    if (Is(e, ErrTurnRunning)) return Error::New("cannot clear while a turn is running");
    return e;
  }
  struct rotationEnd {
    SessionLifecycle* l;
    ~rotationEnd() { l->endRotation(); }
  } end{this};
  const std::string oldPath = path();
  if (hasUnfinishedSessionJobs(oldPath)) {
    if (auto r = store::MarkCleanupPending(oldPath, "clear"); !r) return r.error();
  }
  session_->loadRecovery("");
  session_->flushRecovery(oldPath);
  if (Error e = extensionSessionPhase(Background(), session_->extensions(), "session.rotate", "rotate", oldPath)) {
    return e;
  }
  SessionDestroyHandle handle;
  {
    std::lock_guard snap(snapshotMu_);
    handle = BeginDestroySession(oldPath);
    if (!handle.Async) {
      Error removed = removeSessionArtifacts(oldPath);
      if (handle.Finish) handle.Finish();
      if (removed) return removed;
    }
    if (hooks_) hooks_->SessionEnd(Background(), "clear");
    extensionSessionPayloadEvent(session_->extensions(), "session.end", oldPath, "end");
    switchToFreshSession();
  }
  session_->rebindInbox();
  announceFreshSessionStart();
  if (handle.Async) clearSessionCleanup(std::move(handle), oldPath);
  return Error();
}

SessionDestroyHandle SessionLifecycle::BeginDestroySession(std::string_view path) {
  SessionDestroyHandle h;
  h.Wait = [] { return jobs::TeardownResult{}; };
  h.WaitAll = [] {};
  h.Finish = [] {};
  const std::string id = store::BranchID(path);
  if (!jobs_ || id.empty()) return h;
  auto td = std::make_shared<jobs::SessionTeardown>(jobs_->BeginDestroySession(id));
  auto jm = jobs_;
  const Duration grace = jm->TeardownGrace();
  h.Wait = [jm, td, grace] { return jm->WaitTeardown(Background(), *td, grace); };
  h.WaitFor = [jm, td, grace](Duration d) {
    return jm->WaitTeardown(Background(), *td, d >= Duration::zero() && d < grace ? d : grace);
  };
  h.WaitAll = [td] {
    for (const auto& done : td->DoneChannels()) done.Wait();
  };
  h.Finish = [jm, id] { jm->FinishDestroySession(id); };
  h.Async = td->Async();
  return h;
}

// ---- Resume and adoption ----

void SessionLifecycle::resume(agent::SessionPtr session, std::string_view path_in, bool announce) {
  const std::string path(path_in);
  const std::string oldPath = this->path();
  {
    std::lock_guard snap(snapshotMu_);
    executorSetSession(session);
    assignPath(path);
    executorBindPath(path, true);
    ResetPlannerSession();
    setActiveJobSession(path);
    session_->rebindCheckpoints(path);
    session_->restoreGoal(path);
    session_->loadRecovery(path);
    resumeGuardian(guardian_.get(), path);
    if (shouldRotateSessionTempOnResume(oldPath, path)) sessionTemp_.Rotate();
  }
  // The applier saves through snapshotMu, so this runs after it is released.
  session_->recoverCheckpointTransactions();
  session_->recoverInFlight(path);
  session_->rebindInbox();
  maybeColdResumePrune(path, announce);
  // The resume stands whatever the session policy says of it.
  if (Error e = extensionSessionPhase(Background(), session_->extensions(), "session.load", "load", path)) {
    session_->extensionWarn("session policy failed at session.load", e);
  }
}

Error SessionLifecycle::Resume(agent::SessionPtr session, std::string_view path) {
  if (Error e = beginRotation()) return e;
  resume(std::move(session), path, true);
  endRotation();
  return Error();
}

void SessionLifecycle::AdoptHistory(std::vector<provider::Message> messages, std::string_view path_in) {
  const std::string path(path_in);
  if (!messages.empty()) {
    if (!path.empty()) {
      if (Error e = EnsureReconciled(path)) notice(event::Level::kWarn, "cleanup-pending reconciliation failed: " + e.Message());
      auto loaded = loadSessionFromStore(path);
      if (loaded && *loaded) {
        auto [clone, ok] = (*loaded)->CloneWithMessagesIfCompatible(messages);
        if (ok && clone) {
          resume(clone, path, false);
          return;
        }
      }
    }
    // Not compatible with the stored session: an empty baseline.
    executorSetSession(std::make_shared<agent::Session>(std::move(messages)));
    if (!path.empty()) setSessionPath(path, false);
    return;
  }
  if (path.empty()) return;
  auto loaded = loadSessionFromStore(path);
  if (!loaded || !*loaded) {
    setSessionPath(path, false);
    return;
  }
  resume(*loaded, path, false);
}

void SessionLifecycle::setSessionPath(std::string_view path_in, bool fresh) {
  const std::string path(path_in);
  {
    std::lock_guard snap(snapshotMu_);
    assignPath(path);
    executorBindPath(path, !fresh);
    setActiveJobSession(path);
    session_->rebindCheckpoints(path);
    session_->loadRecovery(path);
    if (fresh) sessionTemp_.Rotate();
  }
  if (!fresh) session_->recoverCheckpointTransactions();
  session_->rebindInbox();
  if (auto fn = sessionPathChangedHandler()) fn(path);
}

void SessionLifecycle::EnsureSessionPath() {
  if (!path().empty() || sessionDir_.empty()) return;
  setSessionPath(newSessionPath(sessionDir_, label_), true);
}

// ---- Close ----

void SessionLifecycle::close(EndHooks hooks, JobsClose jobs) {
  std::call_once(closeOnce_, [&] {
    CancelFunc cancel;
    bool running = false;
    bool started = false;
    {
      auto lock = core_.lock();
      std::tie(running, cancel) = core_.closeLocked();
      started = startedOnce_;
    }
    if (running) {
      session_->clearApprovals();
      cancel();
    }
    // Session verbs and compaction end before what they work on goes, then
    // the turn, its autosave and the controller's other tasks.
    sessionTasks_.Close();
    session_->closeTasks();
    if (hooks == EndHooks::run && started) {
      if (hooks_) hooks_->SessionEnd(Background(), "other");
      extensionSessionPayloadEvent(session_->extensions(), "session.end", path(), "end");
    }
    if (jobs_) {
      if (jobs == JobsClose::inBackground) {
        jobs_->CloseAsync();
      } else {
        jobs_->CloseWithGrace(jobs_->TeardownGrace());
      }
    }
    if (taskRecorder_) taskRecorder_->Close();
    if (cleanup_) cleanup_();
    sessionTemp_.Release();
    if (reconciler_) reconciler_->Stop();
  });
}

void SessionLifecycle::InheritFrom(SessionLifecycle& previous) {
  if (&previous == this) return;
  bool started = false;
  int64_t turn = 0;
  {
    auto lock = previous.core_.lock();
    started = previous.startedOnce_;
    turn = previous.core_.turnCountLocked();
  }
  auto lock = core_.lock();
  startedOnce_ = started;
  if (turn > core_.turnCountLocked()) core_.turnCountLocked() = turn;
}

// ---- The warm-cache check of a resume ----

Duration SessionLifecycle::cacheColdAfter() const {
  constexpr Duration kDay = std::chrono::hours(24);
  auto cfg = config::loadForRoot(workspaceRoot_, false);
  if (!cfg) return kDay;
  const std::string ref = modelRef_.empty() ? cfg->DefaultModel : modelRef_;
  auto entry = config::ResolveModel(*cfg, ref);
  if (!entry) return kDay;
  return config::EffectiveCacheTTL(*entry);
}

void SessionLifecycle::maybeColdResumePrune(std::string_view path, bool announce) {
  if (!executor_ || path.empty()) return;
  auto meta = store::LoadBranchMeta(path);
  if (!meta || !meta->found || meta->meta.UpdatedAt == text::kZeroTime) {
    executor_->SetCacheState("unknown");
    log::Info("controller: resume cache state", {{"path", std::string(path)}, {"cache_state", "unknown"}});
    return;
  }
  const Duration idle = clock().Now() - meta->meta.UpdatedAt;
  const std::string state = idle < cacheColdAfter() ? "warm" : "cold";
  executor_->SetCacheState(state);
  const auto rounded = std::chrono::round<std::chrono::minutes>(idle);
  const std::string idleText = text::FormatDuration(rounded);
  log::Info("controller: resume cache state",
            {{"path", std::string(path)}, {"cache_state", state}, {"idle", idleText}});
  if (announce && !disableColdResumePrune_ && state == "cold") {
    notice(event::Level::kInfo, "resumed after " + idleText +
                                    " idle (provider cache likely expired) — full history kept; compaction "
                                    "deferred until context pressure");
  }
}

std::function<std::string()> SessionLifecycle::sessionIDSourceWhileAlive() const {
  return core_.whileAlive<std::string>([this] { return parentSessionID(); });
}

Context SessionLifecycle::withRuntimeOwner(const Context& parent) const {
  return extension::ContextWithRuntimeOwner(parent, generations_.owner());
}

void SessionLifecycle::adoptBranch(const agent::SessionPtr& session, const std::string& path, bool loaded) {
  {
    std::lock_guard snap(snapshotMu_);
    // A session under a lease keeps needing one: its saves wait for the
    // keeper to take the new path's lease.
    auto old = executor_->Session();
    if (old && old->WriteAuthorityRequired()) session->RequireWriteAuthority();
    executorSetSession(session);
    assignPath(path);
    executorBindPath(path, loaded);
    ResetPlannerSession();
    setActiveJobSession(path);
    session_->rebindCheckpoints(path);
    if (loaded) {
      session_->restoreTerminalGoalTodos(path);
      session_->loadRecovery(path);
      resumeGuardian(guardian(), path);
    } else {
      session_->carryRecovery(path);
      resetGuardian(guardian());
    }
    sessionTemp_.Rotate();
  }
  // The old session's inbox stays paused with its items; the new one's opens.
  session_->rebindInbox();
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  if (auto fn = sessionPathChangedHandler()) fn(path);
}

void SessionLifecycle::runSessionTask(std::function<void(const Context&)> fn) {
  sessionTasks_.Go([owner = core_.owner(), fn = std::move(fn)](const Context& ctx) {
    if (auto hold = owner.lock()) fn(ctx);
  });
}

void SessionLifecycle::RunFreshSession(bool clear, bool here) {
  const auto& m = i18n::Active();
  std::string success(clear ? m.ClearContextDone : m.NewSessionDone);
  std::string failure_fmt(clear ? m.ClearContextFailedFmt : m.NewSessionFailedFmt);
  auto run = [this, clear, success = std::move(success), failure_fmt = std::move(failure_fmt)](const Context&) {
    Error err = clear ? ClearSession() : NewSession();
    if (err) return core_.notice(event::Level::kInfo, msgf(failure_fmt, err.Message()));
    if (auto fn = sessionPathChangedHandler()) fn(path());
    core_.notice(event::Level::kInfo, success, std::string(event::kNoticeSessionChanged));
  };
  if (here) return run(Background());
  runSessionTask(std::move(run));
}

}  // namespace qm::control
