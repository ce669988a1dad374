// One conversation in memory: its messages in order, a version raised by
// every change, a rewrite version raised by every change that is not an
// append, and the persisted baseline (what was last saved or loaded, for
// which path) from which saves decide whether and how to write. The lock is
// held for in-memory work only; digests and file work run on copies.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <source_location>
#include <string>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "fileutil/osfile.h"
#include "provider/message.h"
#include "provider/shared_messages.h"
#include "store/identity.h"
#include "store/lease.h"

namespace qm::store {

// The persisted baseline.
struct sessionPersistState {
  std::string path;  // canonical save path
  Digest digest{};
  uint64_t version = 0;
  int64_t revision = 0;
  bool revisionKnown = false;
  bool saveVerified = false;
  bool ok = false;
};

class Session;
using SessionPtr = std::shared_ptr<Session>;

// The longest a written step waits for its sync while the turn goes on.
inline constexpr std::chrono::milliseconds kStepSyncGroup{200};

// What a session's persistence observer hears after each successful save.
struct SessionPersistEvent {
  std::string Path;  // as the save was given it
  int64_t Revision = 0;
  std::string ContentDigest;
  int64_t MessageCount = 0;
  int64_t AppendFrom = -1;  // snapshot saves: the display index's count before the save
  // The revision whose content the first AppendFrom messages still are (the
  // steps logged since only appended to it); 0 when not known.
  int64_t AppendedOnto = 0;
  bool Rewrite = false;
  bool Removed = false;

  bool operator==(const SessionPersistEvent&) const = default;
};

class SessionPersistObserver {
 public:
  virtual ~SessionPersistObserver() = default;
  // Whether the event was taken; sessions ignore the answer.
  virtual bool EnqueueSessionPersist(const SessionPersistEvent& event) = 0;
};
using SessionPersistObserverPtr = std::shared_ptr<SessionPersistObserver>;

// The kinds of save, with the values the unleased-write warning reports.
enum class sessionSaveKind : int { snapshot = 0, rewrite = 1, rewriteCompact = 2 };

// The answer of the conflict check before a save writes.
struct snapshotWriteDecision {
  int64_t baseRevision = 0;
  bool unchanged = false;
  int64_t appendFrom = 0;
  bool appendable = false;
  bool logDamaged = false;
  bool supersede = false;
  bool metaStale = false;

  bool operator==(const snapshotWriteDecision&) const = default;
};

struct saveFootprint;
struct saveRun;
struct DisplayIndexFile;
struct RecoveryBranchOptions;
struct RecoveryBranchInfo;

class Session {
 public:
  Session() = default;
  explicit Session(std::vector<provider::Message> messages)
      : messages_(std::make_shared<std::vector<provider::Message>>(std::move(messages))) {}

  void Add(provider::Message message);
  void AddDecisionReceipt(const std::optional<provider::DecisionReceipt>& receipt);
  bool UpdateToolCallPreview(const provider::ToolCall& call);
  bool UpdateToolCallResolution(const provider::ToolCall& call);
  // Replaces every message; raises the version, not the rewrite version.
  void Replace(std::vector<provider::Message> messages);
  // A rewrite of the stored transcript, with its reason.
  void Rewrite(std::vector<provider::Message> messages, std::string reason);
  void ReplaceLocalMetadata(std::vector<provider::Message> messages);
  void IncrementRewrite();
  void NoteContentRewrite(std::string reason);
  // The reasons given by rewrites since the last drain, in order.
  std::vector<std::string> DrainContentRewriteReasons();

  // The messages as they are now; later changes leave it as it is.
  provider::SharedMessages Snapshot() const;
  struct Versioned {
    provider::SharedMessages messages;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
  };
  Versioned snapshotWithVersion() const;
  struct Tail {
    std::vector<provider::Message> messages;
    size_t count = 0;
    uint64_t version = 0;
    int64_t rewrite_version = 0;
  };
  Tail snapshotTail(int64_t start) const;
  size_t Len() const;
  std::vector<provider::Message> MessageRange(int64_t start, int64_t end) const;
  uint64_t TranscriptVersion() const;
  // The transcript version as a signed count (older callers).
  int64_t Version() const { return static_cast<int64_t>(TranscriptVersion()); }
  int64_t RewriteVersion() const;
  bool NeedsRewriteSave() const;
  bool HasContent() const;
  bool HasSystemMessage() const;
  bool HasUnsavedChanges(std::string_view session_path) const;
  SessionPtr CloneWithMessages(std::vector<provider::Message> messages) const;
  std::pair<SessionPtr, bool> CloneWithMessagesIfCompatible(std::vector<provider::Message> messages) const;
  Result<std::string> ContentDigest() const;

  // The persisted baseline (paths are canonicalised first).
  void setPersistedBaseline(std::string_view path, uint64_t version, int64_t revision, bool revision_known,
                            bool save_verified, int64_t rewrite_version, const Digest& digest);
  sessionPersistState persistState(std::string_view path) const;
  sessionPersistState persistStateOfKey(const std::string& key) const;
  std::pair<PersistedState, bool> PersistedStateFor(std::string_view path) const;
  bool snapshotUpToDate(std::string_view path) const;
  bool ownsPersistedState(std::string_view path, int64_t disk_revision, std::string_view disk_digest_hex,
                          uint64_t snapshot_version, const Digest& disk_digest) const;

  // Set by loading.
  void markNormalizedDirty(std::vector<provider::Message> raw_messages);
  void markEventLogDamaged();
  bool normalizedDirty() const;
  bool eventLogDamaged() const;
  // The highest revision a record of the loaded event log carries: a save
  // numbers its record past it even when the revision record lags.
  void setLogRevisionFloor(int64_t revision);
  int64_t logRevisionFloor() const;
  std::vector<provider::Message> rawMessages() const;

  void SetRecoveryLane(std::string lane);
  std::string RecoveryLane() const;
  // The lease-backed right to write this session's files. Binding a token,
  // or asking for one, makes every later save need a valid one.
  void BindWriteAuthority(SessionWriteAuthorityPtr authority);
  void RequireWriteAuthority();
  bool WriteAuthorityRequired() const;
  SessionWriteAuthorityPtr WriteAuthority() const;
  void ClearWriteAuthority();
  bool hasValidWriteAuthority(std::string_view session_path) const;
  // The requirement and the bound token, read at one instant.
  std::pair<bool, SessionWriteAuthorityPtr> writeAuthBinding() const;
  Error authorityErrorForPath(std::string_view session_path) const;

  // ---- Saving. Every write of the conversation: event log first, then the
  // transcript, the content revision, the event and display indexes, the
  // listing fields; the baseline moves and the observer hears last.
  Result<> Save(std::string_view session_path, std::source_location origin = std::source_location::current());
  Result<> SaveSnapshot(std::string_view session_path, std::source_location origin = std::source_location::current());
  // The whole transcript written again; may replace what this session wrote itself.
  Result<> SaveRewrite(std::string_view session_path, std::source_location origin = std::source_location::current());
  // A rewrite that also compacts the event log to one record, even when nothing changed.
  Result<> SaveRewriteCompact(std::string_view session_path,
                              std::source_location origin = std::source_location::current());
  // Writes only when neither the transcript nor a companion exists ("file already exists").
  Result<> SaveIfAbsent(std::string_view session_path, std::source_location origin = std::source_location::current());
  void SetPersistObserver(SessionPersistObserverPtr observer);
  // The messages added since the event log's last record, appended to it as
  // one record: the completed steps of a running turn made durable
  // at the cost of that record alone (the transcript, its indexes and the
  // revision record follow at the next save). Only after this session's own
  // save of these files with nothing but appends since; nullopt when that
  // does not hold, and then nothing was written and a save is needed.
  std::optional<Result<>> AppendSteps(std::string_view session_path);
  // Steps are written at once but synced in groups (see steps.cc): the
  // oldest step written and not yet synced, if any, and the sync of the
  // event log that holds them. Every save syncs them first.
  std::optional<std::chrono::steady_clock::time_point> UnsyncedStepsSince() const;
  Result<> SyncSteps();

  // The check before a save writes (the caller holds the save locks).
  Result<snapshotWriteDecision> checkSnapshotWrite(std::string_view session_path,
                                                   const std::vector<provider::Message>& snapshot,
                                                   uint64_t snapshot_version, bool rewrite,
                                                   const Digest& snapshot_digest) const;
  // The full check, never taking the shortcut of an unchanged footprint.
  Result<snapshotWriteDecision> checkSnapshotWriteFull(std::string_view session_path,
                                                       const std::vector<provider::Message>& snapshot,
                                                       uint64_t snapshot_version, bool rewrite,
                                                       const Digest& snapshot_digest) const;
  // The full check against the stored session as loaded.
  Result<snapshotWriteDecision> decideSnapshotWrite(std::string_view session_path, const SessionPtr& stored,
                                                    const std::vector<provider::Message>& snapshot,
                                                    uint64_t snapshot_version, bool rewrite,
                                                    const Digest& snapshot_digest) const;
  struct leaseholderAnswer {
    snapshotWriteDecision decision;
    bool decided = false;
  };
  Result<leaseholderAnswer> leaseholderDecision(std::string_view session_path, int64_t disk_revision,
                                                bool log_damaged) const;
  bool ownsWritableBaseline(std::string_view session_path, const Digest& disk_digest, const Digest* raw_digest,
                            int64_t disk_revision, std::string_view disk_digest_hex, uint64_t snapshot_version) const;

  // ---- Recovery branches: the content saved as a new transcript beside
  // the source when it can no longer be saved over it.
  // Refuses when the source on disk already holds the content, or is three forks deep.
  Result<RecoveryBranchInfo> SaveRecoveryBranch(const RecoveryBranchOptions& options);
  // Forced: no comparison with the source and no depth refusal.
  Result<RecoveryBranchInfo> SaveConflictRecoveryBranch(const RecoveryBranchOptions& options);
  Result<RecoveryBranchInfo> SaveShutdownRecoveryBranch(const RecoveryBranchOptions& options);
  // Replaces the lane when it still is `seen`; gives whether it did.
  bool rotateRecoveryLane(const std::string& seen);

  // What this session's last save left on disk (internal to the save pipeline).
  std::shared_ptr<const saveFootprint> footprint() const;
  void setFootprint(std::shared_ptr<const saveFootprint> f);
  // The message count up to which only appends happened since the baseline, or -1.
  int64_t appendOnlyFrom() const;

 private:
  Result<> saveObserved(std::string_view session_path, sessionSaveKind kind, const std::source_location& origin);
  Result<> saveLocked(std::string_view session_path, sessionSaveKind kind, const std::source_location& origin);
  // The save of pure appends; nullopt when it does not apply (nothing written then).
  std::optional<Result<>> saveAppendedFast(const std::string& path);
  void markSavePersisted(const saveRun& run, const std::shared_ptr<const DisplayIndexFile>& written_index,
                         int64_t revision);
  void notifyPersisted(std::string_view session_path, bool rewrite, int64_t append_from, int64_t appended_onto = 0);
  Result<RecoveryBranchInfo> saveRecoveryBranch(const RecoveryBranchOptions& options, bool forced);
  void noteRewriteLocked() {
    append_only_from_ = -1;
    ++nonappend_seq_;
  }
  struct saveSnapshot {
    Versioned v;
    uint64_t nonappend_seq = 0;
    int64_t append_only_from = -1;
  };
  saveSnapshot snapshotForSave() const;
  // After a save of count messages taken at seq: appends since then continue it.
  void markAppendBase(int64_t count, uint64_t seq);

 private:
  // The list to change in place, copied first while a snapshot shares it
  // (the caller holds the lock exclusively).
  std::vector<provider::Message>& writableLocked();

  mutable std::shared_mutex mu_;
  // Shared with the snapshots handed out; never changed while they hold it.
  std::shared_ptr<std::vector<provider::Message>> messages_ = std::make_shared<std::vector<provider::Message>>();
  uint64_t version_ = 0;
  int64_t rewrite_version_ = 0;
  int64_t persisted_rewrite_version_ = 0;
  sessionPersistState persisted_;
  bool normalized_dirty_ = false;
  bool event_log_damaged_ = false;
  int64_t log_revision_floor_ = 0;
  std::vector<provider::Message> raw_messages_;
  std::vector<std::string> rewrite_reasons_;
  SessionWriteAuthorityPtr write_auth_;
  bool auth_required_ = false;
  std::string recovery_lane_;
  SessionPersistObserverPtr persist_observer_;
  std::shared_ptr<const saveFootprint> footprint_;
  int64_t append_only_from_ = -1;
  uint64_t nonappend_seq_ = 0;
  // Held for a whole sync of the steps; the log written and since when.
  Result<> syncStepsLocked();
  // The line appended onto the log at log_path, which a check under the
  // session file lock found to be the file expected; nullopt (nothing
  // written) when the file opened is another. Gives what the log is after.
  Result<std::optional<fileutil::osfile::FileInfo>> writeStepsLocked(const std::string& log_path,
                                                                     uint64_t volume, uint64_t file_id,
                                                                     std::string_view line, bool sync);
  mutable std::mutex steps_sync_mu_;
  std::string unsynced_steps_log_;
  std::chrono::steady_clock::time_point unsynced_steps_since_{};
  // The log the unsynced steps went to, kept open between them so that a
  // step costs its write; closed once they are synced.
  fileutil::osfile::File steps_log_;
  uint64_t steps_log_volume_ = 0;
  uint64_t steps_log_file_id_ = 0;
};

// The gate at the start of every save: a finish function to run when the
// save ends, or the authority error (an absent session has none).
Result<std::function<void()>> requireWriteAuthorityForSave(const Session* s, std::string_view session_path);
// The same for the path's canonical key.
Result<std::function<void()>> requireWriteAuthorityForSaveOfKey(const Session* s, const std::string& key);

// Content digest of a session that may be absent ("nil session").
Result<std::string> ContentDigestOf(const Session* s);

// The later of the transcript's and its event log's modification times; the
// zero time when neither exists as a file.
Time SessionContentModTime(std::string_view session_path);

}  // namespace qm::store
