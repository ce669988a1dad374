// The session lifecycle: the session-change guard, new, clear, resume and
// adopt, the session path and what follows it, close, the teardown of a
// session's jobs and the warm-cache check of a resume.
#include <filesystem>
#include <thread>

#include "config/catalog/catalog_capability.h"
#include "config/load.h"
#include "config/model_selection.h"
#include "control/controller.h"
#include "control/extension_session.h"
#include "control/guardian_memory.h"
#include "control/project_hooks_trust.h"
#include "control/session_save.h"
#include "log/log.h"
#include "sessioninbox/sessioninbox.h"
#include "store/cleanup.h"
#include "store/layout.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/reconcile.h"
#include "text/duration.h"
#include "text/strings.h"

namespace qm::control {

namespace fs = std::filesystem;

// ClearSession recognises this sentinel with Is and puts its own wording in its place, so it must
// be returned as itself or wrapped.
const Error ErrTurnRunning = Error::Sentinel("cannot start a new session while a turn is running");
const Error ErrSessionChangeInProgress =
    Error::Sentinel("cannot start a new session while another session change is in progress");

// "/s/a.jsonl" becomes "/s/a.guardian.jsonl", since the six characters of the suffix are cut
// first. A name without that suffix keeps all of it: "a.txt" becomes "a.txt.guardian.jsonl". An
// empty path stays empty.
std::string guardianPathFor(std::string_view session_path) {
  if (session_path.empty()) return "";
  std::string p(session_path);
  if (p.ends_with(".jsonl")) p.resize(p.size() - 6);
  return p + ".guardian.jsonl";
}

// Compares spelling only and doesn't touch the disk: "/s/./a.jsonl" equals "/s/a.jsonl", while a
// symlink to the same file counts as another path. A blank path on either side gives false, so
// resuming from no session keeps the temp folder.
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

void Controller::notice(event::Level level, std::string text, std::string code, std::string audience) const {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Level = level;
  e.Text = std::move(text);
  e.Code = std::move(code);
  e.Audience = std::move(audience);
  emit(std::move(e));
}

// ---- Construction's session steps ----

void Controller::constructSession() {
  // Paired with the Release at the end of close().
  sessionTemp_.Retain();
  const std::string path = SessionPath();
  if (hooks_) hooks_->SetSessionID(store::BranchID(path));
  rebindCheckpoints(path);
  setActiveJobSession(path);
  if (jobs_ && !workspaceRoot_.empty()) {
    // A relative base folder: the store joins it to the workspace it is given.
    auto st = taskStore_ ? taskStore_ : std::make_shared<taskmonitor::FileStore>();
    // weak_from_this is empty until a shared_ptr owns the controller, so this can't run from the
    // constructor. The weak pointer also avoids a cycle, because the controller itself holds the
    // recorder that holds this callback.
    std::weak_ptr<Controller> weak = weak_from_this();
    taskRecorder_ = taskmonitor::TaskRecorder::New(
        st, workspaceRoot_,
        [weak] {
          auto c = weak.lock();
          return c ? c->parentSessionID() : std::string();
        },
        clock_);
    jobs_->SetTaskRecorder(taskRecorder_);
  }
}

std::string Controller::parentSessionID() const { return store::BranchID(SessionPath()); }

std::string Controller::GuardianPath() const {
  std::lock_guard lock(mu_);
  return guardianPath_;
}

bool Controller::StartedOnce() const {
  std::lock_guard lock(mu_);
  return startedOnce_;
}

bool Controller::Closed() const {
  std::lock_guard lock(mu_);
  // gateLocked expects mu_ to be held, and the flag is read out before the lock ends.
  return turns_.gateLocked().closed;
}

int64_t Controller::TurnCount() const { return turns_.Turn(); }

std::vector<std::string> Controller::drainHookContexts() { return turns_.drainHookContexts(); }

void Controller::SetOnSessionRecovered(SessionRecoveredFunc fn) {
  std::lock_guard lock(mu_);
  onSessionRecovered_ = std::move(fn);
}

// Returns a copy, so the caller can run the function without holding mu_.
SessionRecoveredFunc Controller::sessionRecoveredHandler() const {
  std::lock_guard lock(mu_);
  return onSessionRecovered_;
}

void Controller::SetOnSessionPathChanged(std::function<void(std::string_view)> fn) {
  std::lock_guard lock(mu_);
  onSessionPathChanged_ = std::move(fn);
}

std::function<void(std::string_view)> Controller::sessionPathChangedHandler() const {
  std::lock_guard lock(mu_);
  return onSessionPathChanged_;
}

// ---- The session-change guard ----

Error Controller::beginRotation() {
  // A change that was admitted here must be ended by exactly one endRotation; a refused one must
  // not be.
  std::lock_guard lock(mu_);
  return turns_.beginChangeLocked();
}

void Controller::endRotation() {
  {
    std::lock_guard lock(mu_);
    turns_.endChangeLocked();
  }
  // Dispatch comes after the change has ended and mu_ is free, so input it starts isn't turned
  // away by this change.
  inbox_.maybeDispatch();
}

void Controller::runSessionStartHook(const Context& ctx, std::string_view source) {
  if (!hooks_) return;
  turns_.enqueueHookContexts(hooks_->SessionStart(ctx, source));
}

void Controller::maybeSessionStart(const Context& ctx) {
  // Runs on every call, before the once-only check, so the hooks follow the current session even
  // after the start was announced.
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  {
    std::lock_guard lock(mu_);
    // The flag is tested and set under one lock, so of two concurrent callers just one goes on to
    // the start hooks.
    if (startedOnce_) return;
    startedOnce_ = true;
  }
  // Trusted now, the workspace's own hooks run from this session start on.
  (void)askProjectHooksTrust(*this, ctx, false);
  runSessionStartHook(ctx, "");
  extensionSessionPayloadEvent(Extensions(), "session.start", SessionPath(), "start");
}

// ---- The agent's side of a switch ----

agent::SessionPtr Controller::freshAgentSession() const {
  // The prompt is copied under mu_ and the session built outside it. An empty prompt gives a
  // session with no system message at all.
  std::string prompt;
  {
    std::lock_guard lock(mu_);
    prompt = systemPrompt_;
  }
  auto s = std::make_shared<agent::Session>();
  if (!prompt.empty()) s->Add(systemMessage(prompt));
  return s;
}

void Controller::executorSetSession(const agent::SessionPtr& session) {
  if (executor_) executor_->SetSession(session);
}

void Controller::executorBindPath(std::string_view path, bool load) {
  if (executor_) executor_->BindSessionPath(path, load);
}

void Controller::setActiveJobSession(std::string_view path) {
  if (jobs_) jobs_->SetActiveSessionPath(store::BranchID(path), path);
}

void Controller::ResetPlannerSession() {
  // A planner and executor pair offers a planner reset; none is built yet.
}

// Steps 8 to 11 of NewSession, shared with ClearSession; snapshotMu held.
void Controller::switchToFreshSession() {
  std::string path;
  {
    std::lock_guard lock(mu_);
    // With no session folder the path keeps its current value, and the steps below work with that
    // one.
    if (!sessionDir_.empty()) {
      sessionPath_ = newSessionPath(sessionDir_, label_);
      guardianPath_ = guardianPathFor(sessionPath_);
    }
    path = sessionPath_;
  }
  setActiveJobSession(path);
  executorSetSession(freshAgentSession());
  // Load is off because the path was just made; resume passes true for a stored session.
  executorBindPath(path, false);
  ResetPlannerSession();
  resetGuardian(guardianSess_.get());
  rebindCheckpoints(path);
  approvals_.loadRecoveryState(path);
  sessionTemp_.Rotate();
}

// Steps 13 and 14 of NewSession.
void Controller::announceFreshSessionStart() {
  // An empty goal clears whatever goal the previous session had.
  SetGoalWithResearchMode("", 0);
  {
    std::lock_guard lock(mu_);
    // Marks the start as announced, so the next maybeSessionStart doesn't run the start hooks a
    // second time for this session.
    startedOnce_ = true;
  }
  if (hooks_) hooks_->SetSessionID(parentSessionID());
  runSessionStartHook(Background(), "clear");
  extensionSessionPayloadEvent(Extensions(), "session.start", SessionPath(), "start");
}

Error Controller::NewSession() {
  // Without an executor there is no session to replace, and the call succeeds without doing
  // anything.
  if (!executor_) return Error();
  if (Error e = beginRotation()) return e;
  // Ends the change on each return below. It is built only after beginRotation succeeded, so a
  // refused change is not ended by mistake.
  struct rotationEnd {
    Controller* c;
    ~rotationEnd() { c->endRotation(); }
  } end{this};
  const std::string oldPath = SessionPath();
  approvals_.flushRecoveryPersistence(oldPath);
  // The old session is saved before anything is switched; if the save fails, the caller still has
  // that session in place.
  if (auto [saved, err] = snapshotWithDurability(false, false, false); err) return err;
  // A session policy may refuse the new session; nothing has changed yet.
  if (Error e = extensionSessionPhase(Background(), Extensions(), "session.rotate", "rotate", oldPath)) return e;
  // From here on nothing returns early: the end of the old session is announced, so the switch has
  // to be carried through.
  if (hooks_) hooks_->SessionEnd(Background(), "clear");
  extensionSessionPayloadEvent(Extensions(), "session.end", oldPath, "end");
  inbox_.pauseOnRotate();
  {
    // Saves take snapshotMu_, so none can see the new path with the old messages or the reverse.
    // The order is snapshotMu_ first and mu_ inside it, as in resume and setSessionPath.
    std::lock_guard snap(snapshotMu_);
    switchToFreshSession();
  }
  inbox_.rebind();
  announceFreshSessionStart();
  return Error();
}

bool Controller::hasUnfinishedSessionJobs(std::string_view path) {
  if (!jobs_) return false;
  return jobs_->HasUnfinishedForSession(store::BranchID(path));
}

// Stops at the first failure, so the pending marker is cleared only when everything before it is
// gone. A marker that remains lets ReconcileCleanupPending run the removal again later. A blank
// path removes nothing and counts as success.
Error Controller::removeSessionArtifacts(std::string_view path) {
  if (text::TrimSpace(path).empty()) return Error();
  if (auto r = jobs::Manager::RemoveArtifacts(path); !r) return r.error();
  if (auto r = store::RemoveSessionArtifacts(path); !r) return r.error();
  if (auto r = sessioninbox::RemoveDir(path); !r) return r.error();
  std::error_code ec;
  fs::remove_all(store::SessionCheckpointsDir(path), ec);
  // A checkpoint folder that doesn't exist counts as removed, which lets a repeated cleanup
  // succeed.
  if (ec && ec != std::errc::no_such_file_or_directory) {
    return Errorf("remove {}: {}", store::SessionCheckpointsDir(path), ec.message());
  }
  // Sub-agent runs of this session come with delegation.
  if (auto r = store::ClearCleanupPending(path); !r) return r.error();
  return Error();
}

Error Controller::ReconcileCleanupPending(std::string_view session_dir) {
  // Whatever the marker's operation, the session's files go, the marker last.
  auto r = store::ReconcileCleanupPending(
      session_dir, [this](const std::string& path, const std::string&, const std::string&, int64_t) -> Result<> {
        // Passes the failure back to the store's reconcile loop instead of dropping it.
        if (Error e = removeSessionArtifacts(path)) return Fail(e);
        return Ok();
      });
  return r ? Error() : r.error();
}

void Controller::clearSessionCleanup(SessionDestroyHandle handle, std::string old_path) {
  // The strong pointer keeps the controller alive until the cleanup has ended, even if its other
  // owners let go.
  auto self = shared_from_this();
  auto work = [self, handle = std::move(handle), old_path = std::move(old_path)] {
    auto result = handle.Wait ? handle.Wait() : jobs::TeardownResult{};
    // The first wait is limited by the grace period. When it runs out, the marker is written
    // before the unlimited wait, so the removal stays on record if the process ends in between.
    if (result.HasTimedOut() && handle.WaitAll) {
      if (auto r = store::MarkCleanupPending(old_path, "clear"); !r) {
        self->notice(event::Level::kWarn, "mark cleanup pending failed: " + r.error().Message());
      }
      handle.WaitAll();
    }
    // The files go only after the waits, since a job still running could write them again.
    if (Error e = self->removeSessionArtifacts(old_path)) {
      self->notice(event::Level::kWarn, "clear session cleanup failed: " + e.Message());
    }
    if (handle.Finish) handle.Finish();
  };
  // After close the files still go, on the caller's thread.
  if (!background_.Go([work](const Context&) { work(); })) work();
}

// Discards the old session where NewSession keeps it: no snapshot is taken. If its jobs have
// already stopped, its files are removed before the switch; otherwise the switch comes first and
// clearSessionCleanup removes them once the jobs end.
Error Controller::ClearSession() {
  if (!executor_) return Error();
  if (Error e = beginRotation()) {
    if (Is(e, ErrTurnRunning)) return Error::New("cannot clear while a turn is running");
    return e;
  }
  struct rotationEnd {
    Controller* c;
    ~rotationEnd() { c->endRotation(); }
  } end{this};
  const std::string oldPath = SessionPath();
  if (hasUnfinishedSessionJobs(oldPath)) {
    if (auto r = store::MarkCleanupPending(oldPath, "clear"); !r) return r.error();
  }
  approvals_.loadRecoveryState("");
  approvals_.flushRecoveryPersistence(oldPath);
  if (Error e = extensionSessionPhase(Background(), Extensions(), "session.rotate", "rotate", oldPath)) return e;
  SessionDestroyHandle handle;
  {
    std::lock_guard snap(snapshotMu_);
    handle = BeginDestroySession(oldPath);
    // Removal happens with snapshotMu_ held, so no save can write the old files back while they
    // are being deleted.
    if (!handle.Async) {
      Error removed = removeSessionArtifacts(oldPath);
      // Called whether or not the removal worked, so the job manager's teardown is closed in both
      // cases.
      if (handle.Finish) handle.Finish();
      if (removed) return removed;
    }
    if (hooks_) hooks_->SessionEnd(Background(), "clear");
    extensionSessionPayloadEvent(Extensions(), "session.end", oldPath, "end");
    switchToFreshSession();
  }
  inbox_.rebind();
  announceFreshSessionStart();
  // Started last, when the controller has already left the old path; the handle is moved and must
  // not be used after this.
  if (handle.Async) clearSessionCleanup(std::move(handle), oldPath);
  return Error();
}

SessionDestroyHandle Controller::BeginDestroySession(std::string_view path) {
  // Begins with waits that return at once, so a caller needs no special case when there is no job
  // manager or the path has no id.
  SessionDestroyHandle h;
  h.Wait = [] { return jobs::TeardownResult{}; };
  h.WaitAll = [] {};
  h.Finish = [] {};
  const std::string id = store::BranchID(path);
  if (!jobs_ || id.empty()) return h;
  // Shared by the closures below, so copies of the handle all refer to the same teardown.
  auto td = std::make_shared<jobs::SessionTeardown>(jobs_->BeginDestroySession(id));
  auto jm = jobs_;
  const Duration grace = jm->TeardownGrace();
  h.Wait = [jm, td, grace] { return jm->WaitTeardown(Background(), *td, grace); };
  h.WaitFor = [jm, td, grace](Duration d) {
    // The caller may shorten the grace period but not extend it. With a grace of 5s, 2s waits 2s,
    // 8s waits 5s and a negative value waits the full 5s.
    return jm->WaitTeardown(Background(), *td, d >= Duration::zero() && d < grace ? d : grace);
  };
  h.WaitAll = [td] {
    // Has no time limit, unlike Wait and WaitFor, so it returns only when the last job is done.
    for (const auto& done : td->DoneChannels()) done.Wait();
  };
  h.Finish = [jm, id] { jm->FinishDestroySession(id); };
  h.Async = td->Async();
  return h;
}

// ---- Resume and adoption ----

void Controller::resume(agent::SessionPtr session, std::string_view path_in, bool announce) {
  const std::string path(path_in);
  // Read before the path changes, because the temp folder check further down compares old and new.
  const std::string oldPath = SessionPath();
  {
    std::lock_guard snap(snapshotMu_);
    executorSetSession(session);
    {
      std::lock_guard lock(mu_);
      sessionPath_ = path;
      guardianPath_ = guardianPathFor(path);
    }
    executorBindPath(path, true);
    ResetPlannerSession();
    setActiveJobSession(path);
    rebindCheckpoints(path);
    // Must come before the executor's checkpoint is restored, which is read from the goal state
    // loaded here.
    auto [wrote, todos] = goal_.restoreFromState(path);
    (void)wrote;
    if (executor_) {
      auto v = goal_.vedidaduState();
      executor_->RestoreVedidaduCheckpoint(v.scopeID, v.criteriaEstablished, v.workObserved, v.mutationObserved,
                                           v.pendingMutation);
    }
    restoreTerminalGoalTodos(path);
    approvals_.loadRecoveryState(path);
    resumeGuardian(guardianSess_.get(), path);
    // Resuming the session that is already open keeps its temp folder; only a different path gets
    // a new one.
    if (shouldRotateSessionTempOnResume(oldPath, path)) sessionTemp_.Rotate();
  }
  // The applier saves through snapshotMu, so this runs after it is released.
  checkpoints_.recoverTransactions();
  inFlight_.recover(path);
  inbox_.rebind();
  maybeColdResumePrune(path, announce);
  // The resume stands whatever the session policy says of it.
  if (Error e = extensionSessionPhase(Background(), Extensions(), "session.load", "load", path)) {
    // A failure becomes a warning only, since the session has already been switched by now.
    extensionWarn("session policy failed at session.load", e);
  }
}

Error Controller::Resume(agent::SessionPtr session, std::string_view path) {
  if (Error e = beginRotation()) return e;
  // Passes announce as true, so a cold cache is told to the user; AdoptHistory passes false and
  // stays quiet.
  resume(std::move(session), path, true);
  endRotation();
  return Error();
}

// Ends in one of three ways. Messages that fit the stored session resume a clone that carries
// them. Messages that don't fit, or have no stored session, become a new agent session on the
// given path. With no messages the stored session is resumed, or just the path is set if none
// loads. Empty messages with an empty path change nothing.
void Controller::AdoptHistory(std::vector<provider::Message> messages, std::string_view path_in) {
  const std::string path(path_in);
  if (!messages.empty()) {
    if (!path.empty()) {
      auto loaded = loadSessionFromStore(path);
      if (loaded && *loaded) {
        // Cloning keeps the stored session as the base, so the resumed one carries the caller's
        // messages rather than the stored ones.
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

// The fresh flag decides three things. A fresh path loads nothing, gets a new temp folder and has
// no transactions to recover; an existing path is loaded, keeps the temp folder and recovers them.
void Controller::setSessionPath(std::string_view path_in, bool fresh) {
  const std::string path(path_in);
  {
    std::lock_guard snap(snapshotMu_);
    {
      std::lock_guard lock(mu_);
      sessionPath_ = path;
      guardianPath_ = guardianPathFor(path);
    }
    executorBindPath(path, !fresh);
    setActiveJobSession(path);
    rebindCheckpoints(path);
    approvals_.loadRecoveryState(path);
    if (fresh) sessionTemp_.Rotate();
  }
  if (!fresh) checkpoints_.recoverTransactions();
  inbox_.rebind();
  // Called last and with no lock held, so the handler may ask the controller for its state and
  // finds the new path.
  if (auto fn = sessionPathChangedHandler()) fn(path);
}

void Controller::EnsureSessionPath() {
  // A path that is already set is kept, which makes repeated calls harmless to the session.
  if (!SessionPath().empty() || sessionDir_.empty()) return;
  setSessionPath(newSessionPath(sessionDir_, label_), true);
}

// ---- Close ----

void Controller::close(bool session_end, int jobs_mode) {
  // Only the first call does the work, so its arguments win over those of later calls. A
  // concurrent caller blocks until that work is finished.
  std::call_once(closeOnce_, [&] {
    CancelFunc cancel;
    bool running = false;
    bool started = false;
    {
      std::lock_guard lock(mu_);
      std::tie(cancel, running) = turns_.closeLocked();
      started = startedOnce_;
    }
    if (running) {
      approvals_.book().clearAll();
      // Called outside mu_, so code that reacts to the cancel can take the lock.
      cancel();
    }
    // Session verbs and compaction end before what they work on goes, then
    // the turn, its autosave and the controller's other tasks.
    sessionTasks_.Close();
    background_.Close();
    // A session whose start was not announced gets no end event either.
    if (session_end && started) {
      if (hooks_) hooks_->SessionEnd(Background(), "other");
      extensionSessionPayloadEvent(Extensions(), "session.end", SessionPath(), "end");
    }
    if (jobs_) {
      // Mode 1 doesn't wait out the grace period here; any other value does.
      if (jobs_mode == 1) {
        jobs_->CloseAsync();
      } else {
        jobs_->CloseWithGrace(jobs_->TeardownGrace());
      }
    }
    // Closed after the jobs, because the job manager was given this recorder and may still report
    // to it while it shuts down.
    if (taskRecorder_) taskRecorder_->Close();
    if (cleanup_) cleanup_();
    sessionTemp_.Release();
  });
}

void Controller::InheritLifecycleFrom(const ControllerPtr& previous) {
  // Handing over to itself would lock the same mutex for nothing, so it is ruled out first.
  if (!previous || previous.get() == this) return;
  bool started = false;
  int64_t turn = 0;
  {
    // The values are copied out and this lock released before the controller's own is taken. The
    // two are never held together, so opposite handovers can't deadlock.
    std::lock_guard lock(previous->mu_);
    started = previous->startedOnce_;
    turn = previous->turns_.turnLocked();
  }
  std::lock_guard lock(mu_);
  startedOnce_ = started;
  turns_.raiseTurnLocked(turn);
}

// ---- The warm-cache check of a resume ----

Duration Controller::cacheColdAfter() const {
  // The fallback of 24 hours applies when the config can't be loaded or the model can't be
  // resolved. An empty model reference means the configured default, not the fallback.
  constexpr Duration kDay = std::chrono::hours(24);
  auto cfg = config::loadForRoot(workspaceRoot_, false);
  if (!cfg) return kDay;
  const std::string ref = modelRef_.empty() ? cfg->DefaultModel : modelRef_;
  auto entry = config::ResolveModel(*cfg, ref);
  if (!entry) return kDay;
  return config::EffectiveCacheTTL(*entry);
}

void Controller::maybeColdResumePrune(std::string_view path, bool announce) {
  if (!executor_ || path.empty()) return;
  auto meta = store::LoadBranchMeta(path);
  // Without a stored update time the idle time can't be worked out, so the state is "unknown" and
  // no notice is sent.
  if (!meta || !meta->found || meta->meta.UpdatedAt == text::kZeroTime) {
    executor_->SetCacheState("unknown");
    log::Info("controller: resume cache state", {{"path", std::string(path)}, {"cache_state", "unknown"}});
    return;
  }
  const Duration idle = clock().Now() - meta->meta.UpdatedAt;
  // An idle time equal to the limit is already cold. The exact time is compared and the rounded
  // one is only for text: with a limit of 24 hours, 23h59m40s is warm although it rounds to 24
  // hours.
  const std::string state = idle < cacheColdAfter() ? "warm" : "cold";
  executor_->SetCacheState(state);
  const auto rounded = std::chrono::round<std::chrono::minutes>(idle);
  const std::string idleText = text::FormatDuration(rounded);
  log::Info("controller: resume cache state",
            {{"path", std::string(path)}, {"cache_state", state}, {"idle", idleText}});
  // Despite the method's name nothing is pruned: the setting only silences this notice, and the
  // history stays as it is.
  if (announce && !disableColdResumePrune_ && state == "cold") {
    notice(event::Level::kInfo, "resumed after " + idleText +
                                    " idle (provider cache likely expired) — full history kept; compaction "
                                    "deferred until context pressure");
  }
}

}  // namespace qm::control
