// Switching the session: the session-change guard, new, clear, resume and
// adopt, the session path and what follows it, and the warm-cache check of
// a resume.
#include "control/session/session_switch.h"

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

// The place, saves, teardown and core are kept as references and must outlive this object; the
// followers and surroundings are shared out of views, which is not kept itself.
SessionSwitch::SessionSwitch(sessionSwitchOptions o, SessionPlace& place, SessionSaves& saves,
                             SessionTeardown& teardown, const lifecycleViews& views, SessionCore& core)
    : place_(place),
      saves_(saves),
      teardown_(teardown),
      core_(core),
      followers_(views.followers),
      surroundings_(views.surroundings),
      executor_(std::move(o.Executor)),
      hooks_(std::move(o.Hooks)),
      guardian_(std::move(o.Guardian)),
      jobs_(std::move(o.Jobs)),
      disableColdResumePrune_(o.DisableColdResumePrune),
      workspaceRoot_(std::move(o.WorkspaceRoot)),
      modelRef_(std::move(o.ModelRef)),
      clock_(o.Clock) {}

Clock& SessionSwitch::clock() const { return clock_ ? *clock_ : DefaultClock(); }

void SessionSwitch::notice(event::Level level, std::string text) const {
  surroundings_->notice(level, std::move(text), "", "");
}

// ---- The session-change guard ----

Error SessionSwitch::beginRotation() { return core_.beginChange(); }

// The guard is released before the inbox is dispatched, so queued items go out when the change no
// longer counts as under way.
void SessionSwitch::endRotation() {
  core_.endChange();
  followers_->dispatchInbox();
}

void SessionSwitch::runSessionStartHook(const Context& ctx, std::string_view source) {
  if (!hooks_) return;
  surroundings_->enqueueHookContexts(hooks_->SessionStart(ctx, source));
}

// Called by every turn, but past the markStarted test only once per session. The hooks get the
// session id before that test, so it is refreshed even when the session has already started.
void SessionSwitch::maybeSessionStart(const Context& ctx) {
  if (hooks_) hooks_->SetSessionID(place_.parentSessionID());
  if (place_.markStarted()) return;
  // Trusted now, the workspace's own hooks run from this session start on.
  surroundings_->trustProjectHooks(ctx);
  runSessionStartHook(ctx, "");
  extensionSessionPayloadEvent(surroundings_->extensions(), "session.start", place_.path(), "start");
}

// ---- The agent's side of a switch ----

agent::SessionPtr SessionSwitch::freshAgentSession() const {
  const std::string prompt = surroundings_->systemPrompt();
  auto s = std::make_shared<agent::Session>();
  if (!prompt.empty()) s->Add(systemMessage(prompt));
  return s;
}

// Without an executor this and executorBindPath do nothing, so the rest of a switch still runs.
void SessionSwitch::executorSetSession(const agent::SessionPtr& session) {
  if (executor_) executor_->SetSession(session);
}

void SessionSwitch::executorBindPath(std::string_view path, bool load) {
  if (executor_) executor_->BindSessionPath(path, load);
}

// Steps 8 to 11 of NewSession, shared with ClearSession; snapshotMu held.
void SessionSwitch::switchToFreshSession() {
  // The new path comes first because everything below is bound to it. Without a session folder the
  // path stays as it is.
  if (!place_.SessionDir().empty()) place_.assignPath(newSessionPath(place_.SessionDir(), place_.label()));
  const std::string path = place_.path();
  setActiveJobSession(jobs_, path);
  executorSetSession(freshAgentSession());
  // Nothing is stored at a new path yet, so the executor is told not to load; a resume passes true
  // here.
  executorBindPath(path, false);
  ResetPlannerSession();
  resetGuardian(guardian_.get());
  followers_->rebindCheckpoints(path);
  followers_->loadRecovery(path);
  teardown_.sessionTemp().Rotate();
}

// Steps 13 and 14 of NewSession.
void SessionSwitch::announceFreshSessionStart() {
  // Marking the session started here keeps the next turn's maybeSessionStart from running the
  // start hook a second time.
  followers_->clearGoal();
  (void)place_.markStarted();
  if (hooks_) hooks_->SetSessionID(place_.parentSessionID());
  runSessionStartHook(Background(), "clear");
  extensionSessionPayloadEvent(surroundings_->extensions(), "session.start", place_.path(), "start");
}

// The old session is saved and the policy asked before anything is switched, so an error from
// either leaves the old session current. Without an executor the call succeeds and does nothing.
Error SessionSwitch::NewSession() {
  if (!executor_) return Error();
  if (Error e = beginRotation()) return e;
  // Releases the guard on every return below, errors included. It is declared after beginRotation
  // has succeeded, so a refused change does not end the one that is under way.
  struct rotationEnd {
    SessionSwitch* l;
    ~rotationEnd() { l->endRotation(); }
  } end{this};
  // Read before the switch, since place_ names the new path afterwards and the end event must
  // carry the old one.
  const std::string oldPath = place_.path();
  followers_->flushRecovery(oldPath);
  if (auto [saved, err] = saves_.snapshotWithDurability(SaveKind::plain); err) return err;
  // A session policy may refuse the new session; nothing has changed yet.
  if (Error e = extensionSessionPhase(Background(), surroundings_->extensions(), "session.rotate", "rotate", oldPath)) {
    return e;
  }
  if (hooks_) hooks_->SessionEnd(Background(), "clear");
  extensionSessionPayloadEvent(surroundings_->extensions(), "session.end", oldPath, "end");
  followers_->pauseInbox();
  {
    // The executor's session and the path change in separate steps. Holding the mutex keeps a
    // snapshot from falling between them and writing one conversation to the other's path.
    std::lock_guard snap(place_.snapshotMutex());
    switchToFreshSession();
  }
  followers_->rebindInbox();
  announceFreshSessionStart();
  return Error();
}

// Unlike NewSession it takes no snapshot of the old session, because that session's files are to
// be removed.
Error SessionSwitch::ClearSession() {
  if (!executor_) return Error();
  if (Error e = beginRotation()) {
    // Only a running turn gets its own wording; another change under way comes back as the guard
    // reported it.
    if (Is(e, ErrTurnRunning)) return Error::New("cannot clear while a turn is running");
    return e;
  }
  struct rotationEnd {
    SessionSwitch* l;
    ~rotationEnd() { l->endRotation(); }
  } end{this};
  const std::string oldPath = place_.path();
  // With jobs still unfinished the removal may have to wait, so it is recorded on disk first. If
  // the record cannot be written, the clear stops here.
  if (teardown_.hasUnfinishedSessionJobs(oldPath)) {
    if (auto r = store::MarkCleanupPending(oldPath, "clear"); !r) return r.error();
  }
  followers_->loadRecovery("");
  followers_->flushRecovery(oldPath);
  if (Error e = extensionSessionPhase(Background(), surroundings_->extensions(), "session.rotate", "rotate", oldPath)) {
    return e;
  }
  SessionDestroyHandle handle;
  {
    // The lock spans the removal as well as the switch: a snapshot between the two would write the
    // deleted transcript again.
    std::lock_guard snap(place_.snapshotMutex());
    handle = teardown_.BeginDestroySession(oldPath);
    // A synchronous destroy removes the files before the switch, and a failed removal returns with
    // the old session still current. An asynchronous one leaves them to clearSessionCleanup at the
    // end.
    if (!handle.Async) {
      Error removed = teardown_.removeSessionArtifacts(oldPath);
      // Finish runs before the removal error is looked at, so the destroy is closed on failure
      // too.
      if (handle.Finish) handle.Finish();
      if (removed) return removed;
    }
    if (hooks_) hooks_->SessionEnd(Background(), "clear");
    extensionSessionPayloadEvent(surroundings_->extensions(), "session.end", oldPath, "end");
    switchToFreshSession();
  }
  followers_->rebindInbox();
  announceFreshSessionStart();
  // Comes last because the handle is moved away, and the new session is in place by then.
  if (handle.Async) teardown_.clearSessionCleanup(std::move(handle), oldPath);
  return Error();
}

// ---- Resume and adoption ----

void SessionSwitch::resume(agent::SessionPtr session, std::string_view path_in, bool announce) {
  const std::string path(path_in);
  const std::string oldPath = place_.path();
  {
    // Session, path and all that follows the path change under one lock, so a snapshot sees either
    // the old session or the new one whole.
    std::lock_guard snap(place_.snapshotMutex());
    executorSetSession(session);
    place_.assignPath(path);
    executorBindPath(path, true);
    ResetPlannerSession();
    setActiveJobSession(jobs_, path);
    followers_->rebindCheckpoints(path);
    followers_->restoreGoal(path);
    followers_->loadRecovery(path);
    resumeGuardian(guardian_.get(), path);
    // Needs both paths, which is why oldPath is read before assignPath.
    if (shouldRotateSessionTempOnResume(oldPath, path)) teardown_.sessionTemp().Rotate();
  }
  // The applier saves through snapshotMu, so this runs after it is released.
  followers_->recoverCheckpointTransactions();
  followers_->recoverInFlight(path);
  followers_->rebindInbox();
  maybeColdResumePrune(path, announce);
  // The resume stands whatever the session policy says of it.
  if (Error e = extensionSessionPhase(Background(), surroundings_->extensions(), "session.load", "load", path)) {
    surroundings_->extensionWarn("session policy failed at session.load", e);
  }
}

// The guarded entry. The lower-case resume takes no guard itself, and AdoptHistory calls it
// without one; it also passes false for announce, so only this way in can show the cold-cache
// notice.
Error SessionSwitch::Resume(agent::SessionPtr session, std::string_view path) {
  if (Error e = beginRotation()) return e;
  resume(std::move(session), path, true);
  endRotation();
  return Error();
}

// Messages that fit the stored session resume it with its persisted baseline. Messages that do not
// fit, or have no stored session, become a new one at the path. Without messages the stored
// session is resumed, and without messages or path nothing happens.
void SessionSwitch::AdoptHistory(std::vector<provider::Message> messages, std::string_view path_in) {
  const std::string path(path_in);
  if (!messages.empty()) {
    if (!path.empty()) {
      // A failed reconciliation is only reported; the adoption goes on.
      if (Error e = teardown_.EnsureReconciled(path)) notice(event::Level::kWarn, "cleanup-pending reconciliation failed: " + e.Message());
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
    // The path is set without resume, so no goal is restored and no guardian state resumed for
    // this conversation.
    if (!path.empty()) setSessionPath(path, false);
    return;
  }
  if (path.empty()) return;
  auto loaded = loadSessionFromStore(path);
  // A load error and a missing transcript are treated alike: the path moves and the executor keeps
  // the session it has.
  if (!loaded || !*loaded) {
    setSessionPath(path, false);
    return;
  }
  resume(*loaded, path, false);
}

// Moves the path and its followers but leaves the executor's conversation alone, so a caller with
// a new one sets it first. A fresh path is bound without loading and gets new temporary folders;
// any other is loaded and has its checkpoint transactions recovered.
void SessionSwitch::setSessionPath(std::string_view path_in, bool fresh) {
  const std::string path(path_in);
  {
    std::lock_guard snap(place_.snapshotMutex());
    place_.assignPath(path);
    executorBindPath(path, !fresh);
    setActiveJobSession(jobs_, path);
    followers_->rebindCheckpoints(path);
    followers_->loadRecovery(path);
    if (fresh) teardown_.sessionTemp().Rotate();
  }
  if (!fresh) followers_->recoverCheckpointTransactions();
  followers_->rebindInbox();
  // Called after the mutex is released, so the handler may itself take a snapshot.
  if (auto fn = place_.sessionPathChangedHandler()) fn(path);
}

void SessionSwitch::EnsureSessionPath() {
  // A path already set is kept, and without a session folder there is nowhere to make one.
  if (!place_.path().empty() || place_.SessionDir().empty()) return;
  setSessionPath(newSessionPath(place_.SessionDir(), place_.label()), true);
}

// ---- The warm-cache check of a resume ----

Duration SessionSwitch::cacheColdAfter() const {
  // One day is the answer when the configuration does not load or the model cannot be resolved.
  constexpr Duration kDay = std::chrono::hours(24);
  auto cfg = config::loadForRoot(workspaceRoot_, false);
  if (!cfg) return kDay;
  const std::string ref = modelRef_.empty() ? cfg->DefaultModel : modelRef_;
  auto entry = config::ResolveModel(*cfg, ref);
  if (!entry) return kDay;
  return config::EffectiveCacheTTL(*entry);
}

void SessionSwitch::maybeColdResumePrune(std::string_view path, bool announce) {
  if (!executor_ || path.empty()) return;
  auto meta = store::LoadBranchMeta(path);
  // Without a stored time there is no idle span to measure; counting from the zero time would make
  // such a session look cold.
  if (!meta || !meta->found || meta->meta.UpdatedAt == text::kZeroTime) {
    executor_->SetCacheState("unknown");
    log::Info("controller: resume cache state", {{"path", std::string(path)}, {"cache_state", "unknown"}});
    return;
  }
  const Duration idle = clock().Now() - meta->meta.UpdatedAt;
  // The limit itself is cold: with the one-day fallback, 23h59m is warm and 24h is cold. A
  // negative span, from a clock set back, is warm.
  const std::string state = idle < cacheColdAfter() ? "warm" : "cold";
  executor_->SetCacheState(state);
  // Rounded for display only, after the state is chosen: 23h59m40s reads as 24 hours but is still
  // warm under a 24-hour limit.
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

// Needs an executor, whose current session is read below. A branch read from disk brings its own
// recovery and guardian state; one made in memory carries the current recovery state over and
// starts with a reset guardian.
void SessionSwitch::adoptBranch(const agent::SessionPtr& session, const std::string& path, bool loaded) {
  {
    std::lock_guard snap(place_.snapshotMutex());
    // A session under a lease keeps needing one: its saves wait for the
    // keeper to take the new path's lease.
    auto old = executor_->Session();
    // Set before the executor receives the session, so it is not current for a moment without the
    // requirement.
    if (old && old->WriteAuthorityRequired()) session->RequireWriteAuthority();
    executorSetSession(session);
    place_.assignPath(path);
    executorBindPath(path, loaded);
    ResetPlannerSession();
    setActiveJobSession(jobs_, path);
    followers_->rebindCheckpoints(path);
    if (loaded) {
      followers_->restoreTerminalGoalTodos(path);
      followers_->loadRecovery(path);
      resumeGuardian(guardian_.get(), path);
    } else {
      followers_->carryRecovery(path);
      resetGuardian(guardian_.get());
    }
    teardown_.sessionTemp().Rotate();
  }
  // The old session's inbox stays paused with its items; the new one's opens.
  followers_->rebindInbox();
  // The id follows the path, so it is read only after assignPath.
  if (hooks_) hooks_->SetSessionID(place_.parentSessionID());
  if (auto fn = place_.sessionPathChangedHandler()) fn(path);
}

void SessionSwitch::RunFreshSession(FreshSession kind, RunOn where) {
  const bool clear = kind == FreshSession::clearOld;
  const auto& m = i18n::Active();
  std::string success(clear ? m.ClearContextDone : m.NewSessionDone);
  std::string failure_fmt(clear ? m.ClearContextFailedFmt : m.NewSessionFailedFmt);
  // The lambda owns its texts because it may run after this call has returned; they stay in the
  // language active when the command was given.
  auto run = [this, clear, success = std::move(success), failure_fmt = std::move(failure_fmt)](const Context&) {
    Error err = clear ? ClearSession() : NewSession();
    // A failure ends here, with the path handler not called. For a clear refused by a running
    // turn, the text is the one ClearSession words.
    if (err) return core_.notice(event::Level::kInfo, msgf(failure_fmt, err.Message()));
    // NewSession and ClearSession do not call this handler themselves, so it is told here, before
    // the success notice.
    if (auto fn = place_.sessionPathChangedHandler()) fn(place_.path());
    core_.notice(event::Level::kInfo, success, std::string(event::kNoticeSessionChanged));
  };
  if (where == RunOn::callerTask) return run(Background());
  teardown_.runSessionTask(std::move(run));
}

}  // namespace qm::control
