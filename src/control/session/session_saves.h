// Saving the current session: the one durable snapshot every path that
// wants the transcript on disk uses, the completed steps of a running turn,
// the turn's own records, the autosave beside every turn, the recovery of a
// save that met another writer, and the write authority a lease issues.
//
//   SessionSaves saves(opts, place, views, core);
//   if (Error e = saves.Snapshot()) return e;
//   saves.startAutosave(turn_ctx);
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstddef>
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
#include "control/inflight/inflight.h"
#include "control/session/session_place.h"
#include "control/session/session_save.h"
#include "control/state/executor.h"
#include "control/state/session_core.h"
#include "control/state/turn_types.h"
#include "fileutil/filesync.h"
#include "jobs/jobs.h"
#include "store/lease.h"

namespace qm::control {

class GuardianReviewer;

struct sessionSavesOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::string ModelRef{};
  ::qm::Clock* Clock = nullptr;  // the default clock when null
};

// How a conflicting save was settled: nothing kept, the newer transcript on
// disk adopted, or this one forked to a recovery branch.
enum class ConflictOutcome { none, adopted, forked };

class SessionSaves {
 public:
  SessionSaves(sessionSavesOptions o, SessionPlace& place, const lifecycleViews& views, SessionCore& core);
  SessionSaves(const SessionSaves&) = delete;
  SessionSaves& operator=(const SessionSaves&) = delete;

  // ---- Durable snapshots ----
  Error Snapshot() { return snapshotWithDurability(SaveKind::plain).second; }
  Error SnapshotActivity() { return snapshotWithDurability(SaveKind::activity).second; }
  Error SnapshotRewrite() { return snapshotWithDurability(SaveKind::rewrite).second; }
  Error SnapshotForShutdown() { return snapshotWithDurability(SaveKind::shutdown).second; }
  // saved, error. A turn's end: the save's own revision record also removes
  // the turn's in-flight marker.
  std::pair<bool, Error> snapshotWithDurability(SaveKind kind, EmptySession empty = EmptySession::skip,
                                                turnCommit* commit = nullptr);
  // Saves with activity only when the session holds more messages than before.
  std::pair<bool, Error> snapshotActivityIfChanged(size_t before, turnCommit* commit = nullptr);
  // A cancelled turn's conversation cut back to messages, saved as a
  // rewrite; a conflicting writer forks a recovery branch.
  void replaceAfterCut(std::vector<provider::Message> messages);
  size_t messageCount() const;
  // The completed background jobs' note of the current session, taken.
  std::string takeCompletedJobsNote();

  // ---- Durable steps ----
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

  // ---- Autosave ----
  // Starts the autosave task of a turn; it ends with the turn's context.
  void startAutosave(const Context& turn_ctx);
  void autosaveWhileRunning(const Context& turn_ctx);
  // Waits for the autosave tasks started so far (tests and teardown).
  void waitAutosaves();

  // ---- Conflict recovery: the path saves go to next, how it was settled ----
  std::tuple<std::string, ConflictOutcome, Error> recoverSnapshotConflict(std::string_view path, const Error& save_err,
                                                                          bool rewrite);
  std::pair<std::string, Error> recoverShutdownSnapshot(std::string_view path, const Error& save_err);

  // ---- Write authority: the lease-backed right of the current session to save ----
  Error BindSessionWriteAuthority(const store::SessionLeasePtr& lease);
  Error ensureWriteAuthorityReady() const;
  // Input admission's check: false, after the not-writable notice, when the session may not be written.
  bool admitWritableInput() const;

 private:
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
  // persistSteps without syncing the turn's records first.
  Error appendSteps();
  // The sync of the steps written, once their group is due (one task at a time).
  void syncStepsLater();
  void notice(event::Level level, std::string text, std::string code = "", std::string audience = "") const;
  Clock& clock() const;

  SessionPlace& place_;
  SessionCore& core_;
  const std::shared_ptr<sessionFollowers> followers_;
  const std::shared_ptr<sessionSurroundings> surroundings_;
  const std::shared_ptr<sessionTaskHost> tasks_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<GuardianReviewer> guardian_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::string modelRef_;
  Clock* const clock_;
  std::atomic<bool> stepSyncPending_{false};
  std::mutex turnRecordsSyncMu_;  // held for a whole sync of turnRecords_
  fileutil::osfile::SyncSet turnRecords_;
  std::set<std::string> recoveryDepthCapNotices_;  // under the core's lock
  struct autosaveGroup {
    std::mutex mu;
    std::condition_variable cv;
    int running = 0;
  };
  std::shared_ptr<autosaveGroup> autosaves_ = std::make_shared<autosaveGroup>();
};

// One line in the session's conflict diagnostics file, once per path,
// outcome and disk revision in this process; failures are silent.
void appendSnapshotConflictDiagnostic(std::string_view path, std::string_view mode, std::string_view outcome,
                                      const Error& err, bool existing, std::string_view recovery_path);
// The period of the autosave task beside every turn (30 s; tests shorten it).
void SetAutosaveInterval(Duration d);
Duration AutosaveInterval();

}  // namespace qm::control
