// Durable snapshots: the one save of the controller's session, used by every
// path that wants the transcript on disk, and the autosave task beside turns.
#include "control/session/session_saves.h"

#include <atomic>
#include <thread>

#include "control/session/extension_session.h"
#include "control/session/guardian_memory.h"
#include "control/session/session_save.h"
#include "log/log.h"
#include "store/branch_seed.h"
#include "store/conflict.h"
#include "store/lease.h"
#include "store/listing.h"
#include "store/meta.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// Held as a tick count in an atomic, so setting the interval and reading it from running turns
// need no lock.
std::atomic<int64_t>& autosaveIntervalNanos() {
  static std::atomic<int64_t> v{std::chrono::duration_cast<Duration>(std::chrono::seconds(30)).count()};
  return v;
}

}  // namespace

// Reaches autosave loops started afterwards; a loop already running keeps the interval it read at
// its start.
void SetAutosaveInterval(Duration d) { autosaveIntervalNanos().store(d.count()); }
Duration AutosaveInterval() { return Duration(autosaveIntervalNanos().load()); }

SessionSaves::SessionSaves(sessionSavesOptions o, SessionPlace& place, const lifecycleViews& views, SessionCore& core)
    : place_(place),
      core_(core),
      followers_(views.followers),
      surroundings_(views.surroundings),
      tasks_(views.tasks),
      executor_(std::move(o.Executor)),
      guardian_(std::move(o.Guardian)),
      jobs_(std::move(o.Jobs)),
      modelRef_(std::move(o.ModelRef)),
      clock_(o.Clock) {}

Clock& SessionSaves::clock() const { return clock_ ? *clock_ : DefaultClock(); }

void SessionSaves::notice(event::Level level, std::string text, std::string code, std::string audience) const {
  surroundings_->notice(level, std::move(text), std::move(code), std::move(audience));
}

// Without an executor or a session the count is 0, which snapshotActivityIfChanged takes as no
// growth.
size_t SessionSaves::messageCount() const {
  if (!executor_) return 0;
  auto s = executor_->Session();
  return s ? s->Len() : 0;
}

// Retries as a rewrite only when the conflict is a diverged one and the base and disk revisions
// are equal, say both 7. With base 7 and disk 8 the file has moved on, so the original error goes
// back for conflict recovery. The bool says that a rewrite was tried, not that it succeeded.
std::pair<Error, bool> SessionSaves::retrySameRevisionDivergedRewrite(const agent::SessionPtr& session,
                                                                    std::string_view path, const Error& save_err) {
  const auto* c = As<store::SessionSnapshotConflictError>(save_err);
  if (!c || c->Kind != store::kConflictDiverged || c->BaseRevision != c->DiskRevision) return {save_err, false};
  return {saveSessionToStore(*session, path, true), true};
}

// The bool tells whether the last attempt was a rewrite; conflict recovery in
// snapshotWithDurability is given it.
std::pair<Error, bool> SessionSaves::persistSessionSnapshot(const agent::SessionPtr& session, std::string_view path,
                                                          bool rewrite) {
  if (!session) return {Error(), rewrite};
  if (rewrite || session->NeedsRewriteSave()) return {saveSessionToStore(*session, path, true), true};
  Error err = saveSessionToStore(*session, path, false);
  // Only a snapshot conflict is worth another attempt. An authority error goes back as it is,
  // since a rewrite must not get round a lost right to write.
  if (err && !authoritySaveError(err) && Is(err, store::ErrSessionSnapshotConflict)) {
    // Asked again, because the session may have come to need a rewrite while the first save ran.
    if (session->NeedsRewriteSave()) return {saveSessionToStore(*session, path, true), true};
    if (auto [retried, did] = retrySameRevisionDivergedRewrite(session, path, err); did) return {retried, true};
  }
  return {err, false};
}

// Read both results together: true with an error means the transcript was saved but its metadata
// update failed; false without an error means that nothing was saved and there is nothing to
// report, as for an empty session.
std::pair<bool, Error> SessionSaves::snapshotWithDurability(SaveKind kind, EmptySession empty, turnCommit* commit) {
  const bool activity = kind == SaveKind::activity;
  bool rewrite = kind == SaveKind::rewrite;
  const bool shutdown = kind == SaveKind::shutdown;
  const bool always = empty == EmptySession::save;
  // Done before the snapshot mutex is taken; a failure is logged and the transcript is still
  // saved.
  if (Error err = syncTurnRecords()) log::Warn("controller: sync the turn's records", {{"err", err}});
  // Held until the return, so autosave, step and shutdown saves follow one another. The path is
  // read under it and belongs to this save throughout.
  std::lock_guard snap(place_.snapshotMutex());
  std::string path = place_.path();
  if (!executor_) return {false, Error()};
  auto session = executor_->Session();
  if (!session || (!always && !session->HasContent())) return {false, Error()};
  if (session->HasContent() && !session->HasSystemMessage()) {
    // A conversation without its system prompt would never be saved again
    // (and a resumed old transcript would stay unsaved): put the prompt in
    // front as a rewrite. Without a prompt the save fails loudly.
    const std::string prompt = surroundings_->systemPrompt();
    if (prompt.empty()) {
      log::Warn("controller: refusing to snapshot session with content but no system message",
                {{"label", place_.label()}, {"session_dir", place_.SessionDir()}, {"message_count", int64_t(session->Len())}});
      return {false, Error::New("session has content but no system message; conversation cannot be persisted")};
    }
    std::vector<provider::Message> messages = session->Snapshot();
    // The prompt shifts each message by one place: user, assistant becomes system, user,
    // assistant. The stored transcript no longer matches by position, hence the forced rewrite
    // below.
    messages.insert(messages.begin(), systemMessage(prompt));
    session->Rewrite(std::move(messages), "system prompt restored");
    rewrite = true;
  }
  if (text::TrimSpace(path).empty()) {
    log::Warn("controller: session has content but no session path; conversation will not be persisted",
              {{"label", place_.label()}, {"session_dir", place_.SessionDir()}});
    return {false, Error::New("session has content but no session path; conversation cannot be persisted")};
  }
  // A session policy may refuse the save; the file is written where the host meant all the same.
  const auto extensions = surroundings_->extensions();
  extensionSessionRuling policy = extensionSessionStrategy(Background(), extensions, "session.save", "save", path);
  if (policy.err) return {false, policy.err};
  // What used to follow the save as a write of its own (the model, the
  // activity time, the listing fields, a finished turn's marker) rides on
  // the save's revision record: one sidecar write, one flush.
  const std::string model(text::TrimSpace(modelRef_));
  bool markerRemoved = false;
  // Must be declared before the save, which picks it up; Consumed() later tells whether that
  // happened. The callback changes the metadata inside the save's own write.
  store::ScopedRevisionMetaChange change(path, activity, [&](store::BranchMeta& m, bool listing_written) {
    if (!model.empty()) m.Model = model;
    if (!listing_written) {
      const auto listing = store::SessionPreviewFromMessages(session->Snapshot());
      m.Preview = listing.Preview;
      m.Turns = listing.Turns;
      m.SchemaVersion = 2;
    }
    // Clears only the marker of the turn being committed: when the commit carries t1 and the file
    // holds t2, t2 stays. An empty ID matches nothing.
    if (commit && m.InFlightTurn && !commit->marker.ID.empty() && m.InFlightTurn->ID == commit->marker.ID) {
      m.InFlightTurn.reset();
      markerRemoved = true;
    }
  });
  auto [err, wasRewrite] = persistSessionSnapshot(session, path, rewrite);
  // Checked before every recovery branch, so that a session without write authority creates no
  // recovered copy either.
  if (err && authoritySaveError(err)) return {false, err};
  // At shutdown there is no later save to wait for, so a held file lock sends the transcript to a
  // recovery path. Clearing err lets the guardian and metadata steps go on with that path.
  if (err && shutdown && Is(err, store::ErrSessionFileLockHeld)) {
    auto [recovered, forkErr] = recoverShutdownSnapshot(path, err);
    if (forkErr) return {false, forkErr};
    path = recovered;
    err = Error();
  }
  if (err && !Is(err, store::ErrSessionSnapshotConflict)) return {false, err};
  if (err) {
    auto [recovered, outcome, recErr] = recoverSnapshotConflict(path, err, wasRewrite);
    if (recErr) {
      // Conflict recovery can meet the held lock too; only a shutdown save then falls back to the
      // recovery path.
      if (!shutdown || !Is(recErr, store::ErrSessionFileLockHeld)) return {false, recErr};
      auto [forked, forkErr] = recoverShutdownSnapshot(path, recErr);
      if (forkErr) return {false, forkErr};
      recovered = forked;
    } else if (outcome == ConflictOutcome::none) {
      return {false, Error()};
    }
    // Recovery may have changed the executor's session, so it is fetched again, and the following
    // steps use the recovered path.
    session = executor_->Session();
    path = recovered;
  }
  saveGuardian(guardian_.get(), path);
  // If the change rode on the save, the metadata is already written and the commit learns whether
  // its marker went. Otherwise the listing is updated separately and the commit is left untouched.
  if (change.Consumed()) {
    if (commit) commit->cleared = markerRemoved;
  } else {
    auto messages = session->Snapshot();
    auto listing = store::SessionPreviewFromMessages(messages);
    if (auto r = store::UpdateSessionMeta(path, modelRef_, listing.Preview, listing.Turns, activity); !r) {
      // Still true, since the transcript itself is on disk; appendSteps relies on this to treat
      // the steps as saved.
      return {true, r.error()};
    }
  }
  extensionSessionPayloadEvent(extensions, "session.save", policy.path, policy.phase);
  return {true, Error()};
}

// Compares with the message count taken earlier: with 4 before and 4 now nothing is written, the
// commit stays untouched and the result is success.
std::pair<bool, Error> SessionSaves::snapshotActivityIfChanged(size_t before, turnCommit* commit) {
  if (messageCount() <= before) return {true, Error()};
  return snapshotWithDurability(SaveKind::activity, EmptySession::skip, commit);
}

Error SessionSaves::syncTurnRecords() {
  std::lock_guard one(turnRecordsSyncMu_);
  if (auto r = turnRecords_.FlushHere(); !r) return r.error();
  return Error();
}

// The delayed sync is arranged even after a failed append, because earlier steps may still be
// waiting for one.
Error SessionSaves::persistSteps() {
  if (Error err = syncTurnRecords()) log::Warn("controller: sync the turn's records", {{"err", err}});
  Error err = appendSteps();
  syncStepsLater();
  return err;
}

// Steps written and not yet synced are synced once their group is due,
// also when no later step or save of the turn comes to sync them.
void SessionSaves::syncStepsLater() {
  auto session = executor_ ? executor_->Session() : nullptr;
  if (!session) return;
  const auto since = session->UnsyncedStepsSince();
  // The flag allows one waiting sync at a time; steps added meanwhile are covered by the task
  // already pending.
  if (!since || stepSyncPending_.exchange(true)) return;
  // Weak, so that a waiting task does not keep a replaced session alive.
  std::weak_ptr<store::Session> weak = session;
  // Due is counted from the time the session reports, not from now, so time already passed
  // shortens the wait.
  auto sync = [this, weak, due = *since + store::kStepSyncGroup](const Context& ctx) {
    const auto wait = std::chrono::duration_cast<Duration>(due - std::chrono::steady_clock::now());
    // Closing: the sync follows at once, before the shutdown save.
    (void)Sleep(ctx, wait);
    // Reset before the sync, so that a step written while it runs can arrange the next one.
    stepSyncPending_.store(false);
    if (auto s = weak.lock()) {
      if (auto r = s->SyncSteps(); !r) log::Warn("controller: sync the turn's steps", {{"err", r.error()}});
    }
  };
  // A refused task would never reset the flag, and no later step could then arrange a sync.
  if (!tasks_->goWhileAlive(Background(), std::move(sync), [] {})) stepSyncPending_.store(false);
}

Error SessionSaves::appendSteps() {
  {
    std::lock_guard snap(place_.snapshotMutex());
    const std::string path = place_.path();
    if (!executor_ || text::TrimSpace(path).empty()) return Error();
    auto session = executor_->Session();
    if (!session) return Error();
    // An engaged result means the session handled the append itself, well or badly. An empty one
    // falls through to the whole save, after this block has released the mutex that the save
    // takes.
    if (auto appended = session->AppendSteps(path)) return appended->has_value() ? Error() : appended->error();
  }
  // The first steps after a session was opened, changed or cut: the whole
  // save. Steps saved with only their listing fields behind are saved.
  auto [saved, err] = snapshotWithDurability(SaveKind::plain);
  if (saved && err) {
    log::Warn("controller: steps saved before metadata update failed", {{"err", err}});
    return Error();
  }
  return err;
}

void SessionSaves::autosaveWhileRunning(const Context& turn_ctx) {
  const Duration every = AutosaveInterval();
  // A cancelled sleep ends the loop. At the default 30 seconds, a 70-second turn is saved after
  // about 30 and 60 seconds.
  while (Sleep(turn_ctx, every, &clock())) {
    // The turn may end just as the sleep runs out; no mid-turn save is made then.
    if (turn_ctx.Done()) return;
    if (auto [saved, err] = snapshotWithDurability(SaveKind::plain); err) {
      log::Warn("controller: mid-turn snapshot", {{"err", err}});
    }
  }
}

void SessionSaves::startAutosave(const Context& turn_ctx) {
  auto group = autosaves_;
  {
    // Counted before the task starts, so a waitAutosaves that follows directly cannot miss it.
    std::lock_guard lock(group->mu);
    ++group->running;
  }
  // Holds the group by shared pointer, so the counter outlives this object if need be. It is also
  // called below when the task is refused, as the count would otherwise never return to 0.
  auto finished = [group] {
    std::lock_guard lock(group->mu);
    if (--group->running == 0) group->cv.notify_all();
  };
  // The task runs only while the controller, and with it this lifecycle, lives.
  if (!tasks_->goWhileAlive(
          turn_ctx, [this](const Context& ctx) { autosaveWhileRunning(ctx); }, finished))
    finished();
}

// Returns at once when no autosave runs. The loops stop with their turn's context, so the wait can
// last as long as a turn that has not been ended.
void SessionSaves::waitAutosaves() {
  std::unique_lock lock(autosaves_->mu);
  autosaves_->cv.wait(lock, [&] { return autosaves_->running == 0; });
}

}  // namespace qm::control
