// The completed steps of a running turn appended to the event log as they
// complete, one record each, between the saves that write the rest.
//
// Durability: every completed step is written to the event log before the
// event that shows it, so a killed process loses nothing shown. Syncs are
// grouped: the accepted input and "turn_done" are synced before they are
// acknowledged (the save that precedes each syncs the steps first), steps
// at least every 200 ms and at the turn's end. A power loss may lose at most
// the steps of the last group, never an acknowledged input or a finished turn.
#include <mutex>
#include <optional>

#include "store/eventlog.h"
#include "store/folder_memo.h"
#include "store/identity.h"
#include "store/layout.h"
#include "store/load.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/session.h"
#include "text/strings.h"

namespace qm::store {

namespace {

// Past this size the log is compacted by the next save instead.
constexpr int64_t kStepCompactFloorBytes = 262144;

}  // namespace

std::optional<std::chrono::steady_clock::time_point> Session::UnsyncedStepsSince() const {
  std::lock_guard lock(steps_sync_mu_);
  if (unsynced_steps_log_.empty()) return std::nullopt;
  return unsynced_steps_since_;
}

Result<> Session::SyncSteps() {
  std::lock_guard lock(steps_sync_mu_);
  return syncStepsLocked();
}

Result<> Session::syncStepsLocked() {
  if (unsynced_steps_log_.empty()) return Ok();
  if (steps_log_.IsOpen() && steps_log_.Path() == unsynced_steps_log_) {
    // The file the steps went to, wherever its name has gone since.
    auto r = steps_log_.Sync();
    (void)steps_log_.Close();
    if (!r) return Fail(Wrap(r.error(), "sync session steps"));
    writeStep("synced", unsynced_steps_log_);
    unsynced_steps_log_.clear();
    return Ok();
  }
  (void)steps_log_.Close();
  // A log replaced since holds the steps synced already; syncing it again is harmless.
  auto f = osfile::OpenAppend(unsynced_steps_log_, 0600, false);
  if (!f) {
    if (osfile::IsNotExist(f.error())) {
      unsynced_steps_log_.clear();
      return Ok();
    }
    return Fail(Wrap(f.error(), "open session event log"));
  }
  if (auto r = f->Sync(); !r) {
    (void)f->Close();
    return Fail(Wrap(r.error(), "sync session steps"));
  }
  writeStep("synced", unsynced_steps_log_);
  (void)f->Close();
  unsynced_steps_log_.clear();
  return Ok();
}

Result<std::optional<osfile::FileInfo>> Session::writeStepsLocked(const std::string& log_path, uint64_t volume,
                                                                  uint64_t file_id, std::string_view line,
                                                                  bool sync) {
  if (steps_log_.IsOpen() &&
      (steps_log_.Path() != log_path || steps_log_volume_ != volume || steps_log_file_id_ != file_id)) {
    (void)steps_log_.Close();
  }
  if (!steps_log_.IsOpen()) {
    auto f = osfile::OpenAppend(log_path, 0600, false);
    if (!f) return Fail(Wrap(f.error(), "open session event log"));
    if (auto r = f->Chmod(0600); !r) return Fail(Wrap(r.error(), "protect session event log"));
    auto opened = f->Stat();
    if (!opened) return Fail(Wrap(opened.error(), "open session event log"));
    // Replaced between the check and the open: not the log this session wrote.
    if (opened->volume != volume || opened->file_id != file_id) return std::optional<osfile::FileInfo>();
    steps_log_ = std::move(*f);
    steps_log_volume_ = volume;
    steps_log_file_id_ = file_id;
  }
  writeStep("event-append", log_path);
  if (auto r = steps_log_.WriteAll(line); !r) {
    (void)steps_log_.Close();
    return Fail(Wrap(r.error(), "append session event"));
  }
  if (sync) {
    if (auto r = steps_log_.Sync(); !r) {
      (void)steps_log_.Close();
      return Fail(r.error());
    }
    writeStep("synced", log_path);
  }
  // The file written, not what its name leads to by now: a log replaced
  // meanwhile is not taken for this session's own.
  auto after = steps_log_.Stat();
  // Synced: nothing is left for a later sync to need it for.
  if (sync || !after) (void)steps_log_.Close();
  if (!after) return Fail(Wrap(after.error(), "append session event"));
  writeStep("event-appended", log_path);
  return std::optional<osfile::FileInfo>(std::move(*after));
}

std::optional<Result<>> Session::AppendSteps(std::string_view session_path) {
  const std::string T(text::TrimSpace(session_path));
  if (T.empty()) return std::nullopt;
  SessionFolderMemo folders;
  // Appends onto the log hold the session while its list was only added to
  // since the save, or, once steps are logged, not replaced or cut: a
  // change in place (a call's resolution, a decision receipt) rides with
  // the next save. The caller holds the lock.
  auto appendable = [this](const saveFootprint& fp) {
    const int64_t F = fp.message_count;
    const int64_t logged = fp.steps ? fp.steps->message_count : F;
    return F > 0 && (fp.steps ? !fp.restructured : append_only_from_ == F) && !normalized_dirty_ &&
           !event_log_damaged_ && static_cast<int64_t>(messages_->size()) >= logged;
  };
  // Nothing new costs no file work.
  auto pending = [&](const saveFootprint& fp) -> std::optional<bool> {
    std::shared_lock lock(mu_);
    if (!appendable(fp)) return std::nullopt;
    return static_cast<int64_t>(messages_->size()) > (fp.steps ? fp.steps->message_count : fp.message_count);
  };
  // A load that found the files as a save leaves them, with the digest
  // state, stands for that save.
  std::shared_ptr<const saveFootprint> fp = footprint();
  if (!fp || !fp->hasher || !fp->log.exists) return std::nullopt;
  // The path resolved once for the locks and once under them, each form
  // taken from the same walk.
  const std::string location = canonicalSessionLocation(T);
  if (fp->key != sessionKeyOfLocation(location)) return std::nullopt;
  std::optional<bool> more = pending(*fp);
  if (!more) return std::nullopt;
  if (!*more) return Result<>(Ok());

  auto unlock = lockSessionSaveKey(fp->key);
  auto file_lock = lockSessionFileAt(location);
  if (!file_lock) return Result<>(Fail(Wrap(file_lock.error(), "lock session file")));
  struct unlockFile {
    sessionLockFile& lock;
    ~unlockFile() { lock.Unlock(); }
  } unlock_file{*file_lock};
  const std::string key = sessionKeyOfLocation(canonicalSessionLocation(T));
  auto finish = requireWriteAuthorityForSaveOfKey(this, key);
  if (!finish) return Result<>(Fail(finish.error()));
  struct finishSave {
    std::function<void()>& f;
    ~finishSave() {
      if (f) f();
    }
  } finish_save{*finish};

  // Another save of this session may have run meanwhile.
  std::vector<provider::Message> added;
  uint64_t version = 0;
  {
    std::shared_lock lock(mu_);
    fp = footprint_;
    if (!fp || !fp->hasher || !fp->log.exists || !appendable(*fp)) return std::nullopt;
    added.assign(messages_->begin() + (fp->steps ? fp->steps->message_count : fp->message_count), messages_->end());
    version = version_;
  }
  if (fp->key != key) return std::nullopt;
  const int64_t logged = fp->steps ? fp->steps->message_count : fp->message_count;
  if (added.empty()) return Result<>(Ok());
  // Only onto the files as this session's own last write left them.
  const sessionPersistState B = persistStateOfKey(key);
  if (!B.ok || !(B.saveVerified || fp->loaded) || !B.revisionKnown || B.path != fp->key || B.revision != fp->revision ||
      hash::HexEncode(B.digest) != fp->digest_hex) {
    return std::nullopt;
  }
  if (!sessionEventSidecarsFit(T) || identityOf(SessionEventLog(T)) != fp->lastLog()) return std::nullopt;

  const hash::Sha256Hasher& from = fp->steps ? *fp->steps->hasher : *fp->hasher;
  auto hasher = std::make_shared<hash::Sha256Hasher>(from.Clone());
  int64_t size = fp->steps ? fp->steps->content_size : fp->content_size;
  for (const provider::Message& m : added) {
    auto line = encodeForStorage(m);
    if (!line) return Result<>(Fail(line.error()));
    line->push_back('\n');
    hasher->Update(*line);
    size += static_cast<int64_t>(line->size());
  }
  if (fp->lastLog().size > std::max<int64_t>(4 * size, kStepCompactFloorBytes)) return std::nullopt;
  const int64_t revision = fp->steps ? fp->steps->revision : fp->revision;
  std::string digest = hash::HexEncode(hasher->Sum());
  auto line = encodeSessionStepsEvent(logged, added, revision, digest);
  if (!line) return Result<>(Fail(line.error()));
  fileIdentity after;
  {
    // Held across the write so that a sync under way never clears a step it may have missed.
    std::lock_guard sync_lock(steps_sync_mu_);
    const auto now = std::chrono::steady_clock::now();
    const std::string log = SessionEventLog(T);
    if (!unsynced_steps_log_.empty() && unsynced_steps_log_ != log) {
      if (auto r = syncStepsLocked(); !r) return Result<>(Fail(r.error()));
    }
    const bool sync = !unsynced_steps_log_.empty() && now - unsynced_steps_since_ >= kStepSyncGroup;
    const fileIdentity& expect = fp->lastLog();
    auto written = writeStepsLocked(log, expect.volume, expect.file_id, *line, sync);
    if (!written) return Result<>(Fail(written.error()));
    if (!*written) return std::nullopt;
    const osfile::FileInfo& w = **written;
    after = fileIdentity{true, w.volume, w.file_id, w.size,
                         std::chrono::duration_cast<std::chrono::nanoseconds>(w.mod_time.time_since_epoch()).count()};
    if (sync) {
      unsynced_steps_log_.clear();
    } else if (unsynced_steps_log_.empty()) {
      unsynced_steps_log_ = log;
      unsynced_steps_since_ = now;
    }
  }
  auto steps = std::make_shared<loggedSteps>();
  steps->log = after;
  steps->message_count = logged + static_cast<int64_t>(added.size());
  steps->content_size = size;
  steps->hasher = std::move(hasher);
  steps->digest_hex = std::move(digest);
  steps->version = version;
  steps->revision = revision + 1;
  auto next = std::make_shared<saveFootprint>(*fp);
  next->steps = std::move(steps);
  std::unique_lock lock(mu_);
  // Changed while the record was written: the next step saves instead.
  if (footprint_ != fp) next->restructured = true;
  footprint_ = std::move(next);
  return Result<>(Ok());
}

std::shared_ptr<const saveFootprint> restructuredFootprint(const std::shared_ptr<const saveFootprint>& f) {
  if (!f || f->restructured) return f;
  auto marked = std::make_shared<saveFootprint>(*f);
  marked->restructured = true;
  return marked;
}

bool ownsLoggedSteps(const Session& s, std::string_view session_path, int64_t disk_revision,
                     uint64_t snapshot_version, const Digest& disk_digest) {
  std::shared_ptr<const saveFootprint> fp = s.footprint();
  if (!fp || !fp->steps || fp->key != CanonicalSessionPath(session_path)) return false;
  const sessionPersistState base = s.persistState(session_path);
  return base.ok && base.revisionKnown && base.revision == fp->revision && disk_revision == fp->revision &&
         snapshot_version >= fp->steps->version && hash::HexEncode(disk_digest) == fp->steps->digest_hex;
}

}  // namespace qm::store
