// Snapshot conflict recovery: a save that finds another writer's transcript
// on disk adopts it when it already holds everything, else keeps this
// runtime's transcript as a recovery branch that becomes the session. Every
// outcome is logged, told to the operator and written once to the
// session's conflict diagnostics file.

#include "control/session/session_saves.h"

#include <filesystem>
#include <set>

#include "control/session/session_save.h"
#include "fileutil/line_append.h"
#include "json/writer.h"
#include "log/log.h"
#include "store/conflict.h"
#include "store/layout.h"
#include "store/paths.h"
#include "text/printf.h"
#include "text/rfc3339.h"
#include "text/strings.h"

namespace qm::control {

namespace fs = std::filesystem;

namespace {

// Null when the error is not a snapshot conflict, so callers must test the result before reading
// its fields.
const store::SessionSnapshotConflictError* conflictOf(const Error& err) {
  return As<store::SessionSnapshotConflictError>(err);
}

// Path and mode are there for any error; the counts and revisions are added only when the error
// carries conflict details.
std::vector<log::Attr> conflictLogAttrs(const Error& err, std::string_view path, std::string_view mode) {
  std::vector<log::Attr> attrs{{"path", std::string(path)}, {"mode", std::string(mode)}};
  if (const auto* c = conflictOf(err)) {
    attrs.push_back({"kind", c->Kind});
    attrs.push_back({"disk_messages", c->ExistingMessages});
    attrs.push_back({"snapshot_messages", c->SnapshotMessages});
    attrs.push_back({"base_revision", c->BaseRevision});
    attrs.push_back({"disk_revision", c->DiskRevision});
  }
  return attrs;
}

// Local time with its offset, as the diagnostics file writes it.
std::string localStamp(Time now) {
  // The broken-down time serves only to get the offset in force at that moment, for example 7200
  // seconds for a zone two hours ahead of UTC.
  const std::time_t secs = std::chrono::system_clock::to_time_t(std::chrono::floor<std::chrono::seconds>(now));
  std::tm tm{};
  localtime_r(&secs, &tm);
  return text::RFC3339WithOffset(now, tm.tm_gmtoff);
}

}  // namespace

// Builds one JSON line and appends it to the conflicts file of the session. It returns nothing and
// gives up quietly, so trouble with the diagnostics cannot change the outcome of a recovery.
void appendSnapshotConflictDiagnostic(std::string_view path_in, std::string_view mode, std::string_view outcome,
                                      const Error& err, bool existing, std::string_view recovery_path) {
  const std::string path(text::TrimSpace(path_in));
  if (path.empty()) return;
  const auto* c = conflictOf(err);
  {
    // Shared by all sessions of the process and guarded by its own mutex. A line is written once
    // for each path, outcome and disk revision, so a save that keeps meeting the same conflict
    // does not fill the file, while a new revision on disk is recorded again.
    static std::mutex mu;
    static std::set<std::string> seen;
    std::string key = path;
    // The zero byte keeps the parts apart, so a different split of the same characters cannot give
    // the same key.
    key += '\0';
    key += outcome;
    key += '\0';
    // Errors without conflict details count as revision 0, so a path and outcome get one line for
    // all of them.
    key += std::to_string(c ? c->DiskRevision : 0);
    std::lock_guard lock(mu);
    if (!seen.insert(std::move(key)).second) return;
  }
  json::Writer w;
  w.BeginObject()
      .KeyString("at", localStamp(std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now())))
      .KeyString("branch_id", store::BranchID(path))
      .KeyString("mode", mode)
      .KeyString("outcome", outcome);
  if (c) {
    w.KeyStringOmitEmpty("kind", c->Kind)
        .KeyIntOmitEmpty("disk_messages", c->ExistingMessages)
        .KeyIntOmitEmpty("snapshot_messages", c->SnapshotMessages)
        .KeyIntOmitEmpty("base_revision", c->BaseRevision)
        .KeyIntOmitEmpty("disk_revision", c->DiskRevision);
  }
  if (!recovery_path.empty()) {
    w.KeyString("recovery_branch_id", store::BranchID(recovery_path));
    if (existing) w.KeyBool("existing_recovery", true);
  }
  // Written even when it is 0, unlike the counts above, and -1 marks an error that carries no
  // conflict details.
  w.KeyInt("diverged_at", c ? c->DivergedAt : -1);
  if (c) w.KeyStringOmitEmpty("disk_role", c->DiskRole).KeyStringOmitEmpty("snapshot_role", c->SnapshotRole);
  w.EndObject();
  auto line = std::move(w).Finish();
  if (!line) return;
  const std::string file = store::SessionConflicts(path);
  std::error_code ec;
  // Errors of creating the folder and of appending are both ignored.
  fs::create_directories(fs::path(file).parent_path(), ec);
  (void)fileutil::AppendWholeLine(file, *line, 0644);
}

// Replaces the session in memory with the one stored at path. False means that it could not be
// loaded and that nothing was changed, so the caller can still try another way out.
bool SessionSaves::adoptDiskSession(std::string_view path) {
  auto loaded = loadSessionFromStore(path);
  if (!loaded || !*loaded) return false;
  // The write authority belongs to the session about to be replaced, so it is read before
  // SetSession and carried over to the loaded one. Without a current session the pair is false and
  // null, and neither is carried over.
  auto [required, authority] = executor_->Session() ? executor_->Session()->writeAuthBinding()
                                                    : std::pair<bool, store::SessionWriteAuthorityPtr>{};
  if (authority) (*loaded)->BindWriteAuthority(authority);
  if (required) (*loaded)->RequireWriteAuthority();
  executor_->SetSession(*loaded);
  // The executor, the checkpoints and the jobs each keep their own tie to the session, so all of
  // them are pointed at the path after the switch.
  executor_->BindSessionPath(path, true);
  followers_->rebindCheckpoints(path);
  setActiveJobSession(jobs_, path);
  return true;
}

// Makes an already saved recovery branch the current session. The in-memory transcript stays as it
// is; only the path and what hangs on it move.
Error SessionSaves::commitRecoveredSession(std::string_view old_path, std::string_view reason,
                                         const recoveredBranch& branch) {
  // The handler is asked before anything moves. If it fails, the controller stays on the old path
  // and the error goes up to the caller.
  if (auto fn = place_.sessionRecoveredHandler()) {
    SessionRecoveryInfo info{std::string(old_path), branch.path, branch.existing, std::string(reason), branch.meta};
    if (Error e = fn(info)) return text::GoErrorf("commit recovered session: %w", e);
  }
  place_.assignPath(branch.path);
  executor_->BindSessionPath(branch.path, true);
  setActiveJobSession(jobs_, branch.path);
  followers_->rebindCheckpoints(branch.path);
  // The in-flight marker moves with the turns' recovery.
  followers_->transplantInFlight(old_path, branch.path);
  return Error();
}

// Warns once per path for the life of this object. The path is normalized first, so "/s/./a" and
// "/s/a" share one warning.
void SessionSaves::emitRecoveryDepthCapNotice(std::string_view path) {
  const std::string key = std::filesystem::path(std::string(text::TrimSpace(path))).lexically_normal().string();
  {
    // The inner block releases the lock before notice is called.
    auto lock = core_.lock();
    if (!recoveryDepthCapNotices_.insert(key).second) return;
  }
  notice(event::Level::kWarn,
         "repeated save conflicts were detected; saved the current conflict copy in an isolated recovery branch",
         "session_recovery_depth_cap", std::string(event::kAudienceOperator));
}

// Returns the path the session now has, the outcome and an error. Adopted keeps the old path and
// forked gives the branch's path. None comes with an error, except when no branch was needed and
// the disk transcript could not be adopted; callers have to tell that case by the outcome.
std::tuple<std::string, ConflictOutcome, Error> SessionSaves::recoverSnapshotConflict(std::string_view path_in, const Error& save_err,
                                                                        bool rewrite) {
  const std::string path(text::TrimSpace(path_in));
  // With no executor or path there is nothing to recover, so the original save error is handed
  // back.
  if (!executor_ || path.empty()) return {"", ConflictOutcome::none, save_err};
  const std::string mode = rewrite ? "rewrite" : "snapshot";
  const std::string reason = rewrite ? "rewrite conflict" : "snapshot conflict";
  const auto attrs = conflictLogAttrs(save_err, path, mode);
  const auto* c = conflictOf(save_err);
  // The kind is tested first because adoptDiskSession replaces the session when it succeeds. If
  // the load fails, the code goes on to save a branch, which keeps the local transcript.
  if (c && c->Kind == store::kConflictStalePrefix && adoptDiskSession(path)) {
    appendSnapshotConflictDiagnostic(path, mode, "adopted_newer_disk_transcript", save_err, false, "");
    log::Warn("controller: snapshot conflict; adopted newer disk transcript", attrs);
    notice(event::Level::kWarn, "session changed on disk; adopted the newer transcript", "session_recovery_adopted",
           std::string(event::kAudienceOperator));
    return {path, ConflictOutcome::adopted, Error()};
  }
  auto session = executor_->Session();
  auto branch = saveRecoveryBranchToStore(*session, path, reason);
  // The depth limit is tested ahead of the general failure below, since it is answered with a
  // second save in recoverySave::conflict mode and not with an error.
  if (!branch && Is(branch.error(), ErrSessionRecoveryChainDepth)) {
    // Three forks deep: keep this side anyway, in an isolated branch.
    auto isolated = saveRecoveryBranchToStore(*session, path, reason, recoverySave::conflict);
    if (!isolated)
      return {"", ConflictOutcome::none, text::GoErrorf("recovery chain depth exceeded; isolated copy failed: %w", isolated.error())};
    // Committing comes before the diagnostic, log and notice, so none of them reports a fork that
    // the handler turned down.
    if (Error e = commitRecoveredSession(path, reason, *isolated)) return {"", ConflictOutcome::none, e};
    appendSnapshotConflictDiagnostic(path, mode, "recovery_depth_cap_isolated", save_err, isolated->existing,
                                     isolated->path);
    auto capAttrs = attrs;
    capAttrs.push_back({"recovery", isolated->path});
    log::Warn("controller: snapshot conflict; recovery depth cap reached, isolated stale transcript", capAttrs);
    emitRecoveryDepthCapNotice(path);
    return {isolated->path, ConflictOutcome::forked, Error()};
  }
  if (!branch) {
    // No branch was made because one was not needed, so the disk transcript is taken over instead.
    if (Is(branch.error(), ErrSessionRecoveryNotNeeded)) {
      if (adoptDiskSession(path)) {
        appendSnapshotConflictDiagnostic(path, mode, "recovery_not_needed_adopted_disk_transcript", save_err, false,
                                         "");
        log::Warn("controller: snapshot conflict; recovery not needed, adopted disk transcript", attrs);
        notice(event::Level::kWarn,
               "session changed on disk; adopted the newer transcript (local changes already covered)",
               "session_recovery_adopted_covered", std::string(event::kAudienceOperator));
        return {path, ConflictOutcome::adopted, Error()};
      }
      appendSnapshotConflictDiagnostic(path, mode, "recovery_not_needed_adopt_failed", save_err, false, "");
      log::Warn("controller: snapshot conflict; recovery not needed but disk transcript could not be adopted", attrs);
      // No error is returned, but the outcome none tells the caller that neither side was taken;
      // replaceAfterCut logs this as a dropped transcript.
      return {"", ConflictOutcome::none, Error()};
    }
    return {"", ConflictOutcome::none, text::GoErrorf("recover stale session snapshot: %w", branch.error())};
  }
  if (Error e = commitRecoveredSession(path, reason, *branch)) return {"", ConflictOutcome::none, e};
  appendSnapshotConflictDiagnostic(path, mode, "forked_recovery_branch", save_err, branch->existing, branch->path);
  // A copy is extended, so attrs keeps only the facts of the conflict itself.
  auto forkAttrs = attrs;
  forkAttrs.push_back({"recovery", branch->path});
  forkAttrs.push_back({"existing", branch->existing});
  log::Warn("controller: snapshot conflict; forked recovery branch", forkAttrs);
  notice(event::Level::kWarn, "session changed on disk; unsaved local transcript was saved as a conflict copy",
         "session_recovery_forked", std::string(event::kAudienceOperator));
  return {branch->path, ConflictOutcome::forked, Error()};
}

// Used when the session file stays locked at shutdown. It does not try to adopt the disk
// transcript but goes straight to a branch in recoverySave::shutdown mode, then commits and
// reports it as a conflict fork does.
std::pair<std::string, Error> SessionSaves::recoverShutdownSnapshot(std::string_view path_in, const Error& save_err) {
  const std::string path(text::TrimSpace(path_in));
  if (!executor_ || path.empty()) return {"", save_err};
  const std::string reason = "shutdown session file lock timeout";
  auto session = executor_->Session();
  auto branch = saveRecoveryBranchToStore(*session, path, reason, recoverySave::shutdown);
  if (!branch) return {"", text::GoErrorf("save shutdown recovery branch: %w", branch.error())};
  if (Error e = commitRecoveredSession(path, reason, *branch)) return {"", e};
  appendSnapshotConflictDiagnostic(path, "shutdown", "forked_file_lock_recovery", save_err, branch->existing,
                                   branch->path);
  log::Warn("controller: shutdown snapshot lock timed out; forked recovery branch",
            {{"path", path}, {"recovery", branch->path}, {"existing", branch->existing}});
  notice(event::Level::kWarn,
         "session file stayed busy during shutdown; unsaved transcript was saved as a recovery copy",
         "session_shutdown_recovery_forked", std::string(event::kAudienceOperator));
  return {branch->path, Error()};
}

// Puts the shortened transcript in place after an interrupted turn and then saves it. The change
// in memory stands even when the save fails, and failures are only logged because there is no
// result to return.
void SessionSaves::replaceAfterCut(std::vector<provider::Message> messages) {
  if (!executor_) return;
  // Held to the end, recovery included, so another holder of the snapshot mutex cannot come
  // between the rewrite and its save.
  std::lock_guard snap(place_.snapshotMutex());
  auto session = executor_->Session();
  if (!session) return;
  session->Rewrite(std::move(messages), "interrupted turn");
  executor_->RebuildTodoState();
  const std::string path = place_.path();
  // A session without a path lives in memory only, so the work is done here.
  if (text::TrimSpace(path).empty()) return;
  Error err = saveSessionToStore(*session, path, true);
  if (!err) return;
  // Only a true snapshot conflict may adopt or fork. An error that authoritySaveError recognizes
  // is logged below and starts no recovery.
  if (Is(err, store::ErrSessionSnapshotConflict) && !authoritySaveError(err)) {
    auto [recovered, outcome, recErr] = recoverSnapshotConflict(path, err, true);
    if (recErr) {
      log::Warn("controller: post-cancel transcript recovery", {{"err", recErr}});
    } else if (outcome == ConflictOutcome::none) {
      log::Warn("controller: post-cancel transcript dropped after conflict", {{"path", path}});
    }
    return;
  }
  log::Warn("controller: post-cancel transcript flush", {{"err", err}});
}

std::string SessionSaves::takeCompletedJobsNote() {
  // Without a job manager the note is empty; otherwise it is taken for the parent session's id,
  // not for the path.
  return jobs_ ? jobs_->DrainCompletedNoteForSession(place_.parentSessionID()) : std::string();
}

}  // namespace qm::control
