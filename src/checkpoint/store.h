// The checkpoint store of one session: one checkpoint per user turn in a
// folder beside the transcript ("turn-N.json", "expired/turn-N.json"), each
// with the turn's prompt, where in the conversation the turn began, the
// state of every file its tools changed before the first change and after
// the last, and the coverage gaps naming what could not be captured. File
// bytes live once each in the blob store. Only the 100 newest checkpoints
// with files keep their payloads, within 1 GiB of blobs. A rewind of the
// files, the conversation or both is a transaction with a manifest under
// "transactions/" that survives a crash and can be undone.
//
//   auto s = checkpoint::New(folder, root);
//   s->Begin(s->NextTurn(), "fix the test", 4);
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "checkpoint/blobs.h"
#include "checkpoint/checkpoint.h"
#include "checkpoint/transaction.h"
#include "diff/diff.h"
#include "hash/hash.h"
#include "path/style.h"

namespace qm::checkpoint {

// One file of a checkpoint: its state before the turn first changed it
// (null content and no digest: it did not exist) and after the last change.
struct FileSnap {
  std::string Path;                    // "path", as the capturing caller named it
  std::optional<std::string> Content;  // "content": the pre-image as UTF-8 text
  std::optional<int> Encoding;         // "encoding": the pre-image's encoding kind
  uint32_t Mode = 0;                   // "mode"
  std::string SHA256;                  // "sha256" of the pre-image bytes on disk
  std::string BlobRef;                 // "blobRef": the exact pre-image bytes
  std::string CaptureSource;           // "captureSource": "before_mutation", "previewer" or "gap"
  std::string AfterSHA256;             // "afterSha256"
  std::optional<bool> AfterExisted;    // "afterExisted"
  uint32_t AfterMode = 0;              // "afterMode"
  bool PayloadExpired = false;         // "payloadExpired"
};

// A pre-image that could not be captured: the file existed, nothing of it was kept.
inline constexpr std::string_view kGapSource = "gap";

struct Checkpoint {
  int SchemaVersion = 0;                    // "schemaVersion": 2; below is legacy
  int64_t Turn = 0;                         // "turn"
  ::qm::Time Time = {};                     // "time"
  std::string Prompt;                       // "prompt"
  int64_t MsgIndex = 0;                     // "msgIndex"
  std::string SessionID;                    // "sessionId"
  std::vector<FileSnap> Files;              // "files"
  std::string Coverage;                     // "coverage"
  std::vector<CoverageGap> CoverageGaps;    // "coverageGaps"
  std::vector<ActiveWriter> ActiveWriters;  // "activeWriters"
  int64_t LastMutationSeq = 0;              // "lastMutationSeq"
  int64_t SessionRevision = 0;              // "sessionRevision"
  bool Legacy = false;                      // "legacy"
  bool ExpiredFilePayload = false;          // "expiredFilePayload"
};

// The compact file form, keys in their fixed order.
Result<std::string> EncodeCheckpoint(const Checkpoint& c);
// Also reads the earlier form (no "schemaVersion", "msg_index", files by path).
Result<Checkpoint> DecodeCheckpoint(std::string_view data);

// The earliest recorded pre-image of a path.
struct FileState {
  std::optional<std::string> Content;
  std::optional<int> Encoding;
  uint32_t Mode = 0;
  std::string SHA256;
  std::string BlobRef;
  bool Owned = false;  // the session changed it
};

struct Meta {
  int64_t Turn = 0;
  ::qm::Time Time{};
  std::string Prompt;
  int64_t MsgIndex = 0;
  std::vector<std::string> Paths;
  std::string Coverage;
  std::vector<CoverageGap> CoverageGaps;
  bool ExpiredFilePayload = false;
  std::vector<ActiveWriter> ActiveWriters;
  bool Legacy = false;
  bool CanUndoFiles = false;
  std::string DisabledReason;
};

// The examined state of one path.
struct Fingerprint {
  std::string AbsPath;
  bool Existed = false;
  bool IsDir = false;
  bool IsSymlink = false;
  uint64_t Nlink = 0;
  uint32_t Mode = 0;  // permission bits
  int64_t Size = 0;
  std::string SHA256;  // of Content; empty when not read
  int EncodingKind = 0;
  std::string Content;
};

// The most of one file a capture reads or holds.
inline constexpr int64_t kCaptureCap = int64_t{32} << 20;

struct CapturedPath {
  Fingerprint fp;
  std::optional<CoverageGap> gap;
  Error err;
};
// Examines one path below root (a limit below 1 is the cap); records nothing.
CapturedPath CapturePath(std::string_view p, int64_t limit, bool read_content, std::string_view root);
// With content and the cap; a gap becomes the error "<reason>: <detail>".
std::pair<Fingerprint, Error> FingerprintPath(std::string_view root, std::string_view p);

struct CaptureBeforeOpts {
  std::string Tool;
  std::string Source;
  std::string WriterID;
  int64_t OwnershipTurn = 0;
  bool Background = false;
};

struct CaptureAfterOpts {
  int64_t Seq = 0;
  std::string Tool;
  std::string Source;
  std::string WriterID;
  int64_t OwnershipTurn = 0;
  bool Background = false;
};

inline constexpr int kRetention = 100;
inline constexpr int64_t kBlobQuota = int64_t{1} << 30;

struct StoreOptions {
  int RetainN = kRetention;         // checkpoints with files that keep their payloads
  int64_t BlobQuota = kBlobQuota;   // bytes of blobs
  path::PathStyle Style;            // the rules of workspace paths (the host's)
  StoreOptions();
};

namespace internal {

// A checkpoint file's text in pieces: own, with the quoted forms of large
// texts spliced in at their offsets rather than copied, held while in use.
struct EncodedCheckpoint {
  struct splice {
    size_t at;
    std::shared_ptr<const std::string> text;
  };
  std::string own;
  std::vector<splice> splices;  // by offset
  std::vector<std::string_view> Pieces() const;
};

// The SHA-256 of an image with the hashing state after each whole block
// kept: an edit leaves most of a file as it was, and the next image of the
// same file needs only the blocks from its first difference on hashed.
struct MarkedDigest {
  static constexpr size_t kBlock = size_t{16} << 10;
  std::vector<hash::Sha256Hasher> marks;  // marks[i]: the state after i + 1 blocks
  hash::Sha256Hasher from;                // the state after `done` bytes
  size_t done = 0;
  // The digest of bytes, of which the first `done` are already hashed.
  std::string Finish(std::string_view bytes);
};

// The bytes and digests of the files last read after a change, by key: a
// file's pre-image in one turn is mostly its after-image of an earlier one,
// and comparing bytes costs less than hashing them again.
class RecentImages {
 public:
  // The digest of bytes when they are the ones last kept for key.
  std::optional<std::string> DigestOf(std::string_view key, std::string_view bytes) const;
  // Sets d to go on from the blocks that bytes shares, from its start, with
  // the image kept for key; to the start when there is none.
  void ResumeFrom(std::string_view key, std::string_view bytes, MarkedDigest& d) const;
  // Keeps bytes under key, taking them: bytes is left with a buffer that
  // went out of use, or empty. marks are those of bytes, or none.
  void Keep(std::string_view key, std::string& bytes, std::string sha256,
            std::vector<hash::Sha256Hasher> marks = {});

 private:
  struct entry {
    std::string key, bytes, sha256;
    std::vector<hash::Sha256Hasher> marks;
  };
  std::vector<entry> entries_;  // the latest last
  size_t bytes_ = 0;
};

}  // namespace internal

class TurnStore : public Store {
 public:
  // An empty folder keeps everything in memory, without blobs. The times of
  // checkpoints, plans and manifests, and the age of plans, are the clock's.
  TurnStore(std::string folder, std::string workspace_root, StoreOptions options = {},
            Clock& clock = DefaultClock());

  const std::string& Folder() const { return folder_; }
  const std::string& Root() const { return root_; }
  Time now() const { return clock_.Now(); }
  // Null without a folder.
  BlobStore* Blobs() { return blobs_ ? &*blobs_ : nullptr; }
  void SetSessionID(std::string_view id);
  int64_t NextTurn() const;
  std::map<int64_t, int64_t> Bounds() const;
  // Closes the running checkpoint, opens the turn's, then applies retention.
  void Begin(int64_t turn, std::string_view prompt, int64_t msg_index);
  std::vector<Meta> List() const;
  std::pair<FileState, bool> FileStateOf(std::string_view path) const;
  Error TruncateFrom(int64_t turn);
  void SetActiveWriters(std::vector<ActiveWriter> writers);
  std::vector<ActiveWriter> ActiveWriters() const;
  // A copy of every checkpoint, oldest turn first.
  std::vector<Checkpoint> Checkpoints() const;

  // Capture. Nothing fails toward the caller: what cannot be captured
  // becomes a coverage gap of the running checkpoint.
  void CaptureBefore(std::string_view path, const CaptureBeforeOpts& o);
  void CaptureBeforeFromChange(const CaptureBeforeOpts& o, const diff::Change& change);
  void CaptureAfter(std::string_view path, const CaptureAfterOpts& o);
  void Snapshot(const diff::Change& change);

  // Rewinds (rewind_plan.cc, transaction.cc, recovery.cc, undo.cc, revert.cc).
  Result<RewindPlan> PrepareRewind(int64_t turn, int scope, int64_t session_revision, int64_t boundary,
                                   bool has_boundary);
  Error ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision);
  std::pair<RewindResult, Error> CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                         ConversationApplier* applier,
                                                         const InjectFail* inject = nullptr);
  std::pair<RewindResult, Error> CommitRewind(std::string_view plan_id, ConversationApplier* applier,
                                              const InjectFail* inject = nullptr);
  struct restored {
    std::vector<std::string> written, deleted;
  };
  std::pair<restored, Error> RestoreCode(int64_t turn);
  Error SetConversationForward(std::string_view transaction_id, std::string_view forward);
  std::pair<RewindResult, Error> UndoRewind(std::string_view transaction_id, ConversationApplier* applier);
  Result<RewindPlan> PrepareFileRevert(std::string_view path, int64_t session_revision);
  std::pair<RewindResult, Error> CommitFileRevert(std::string_view plan_id, std::string_view resolution);
  // Prepared transactions are aborted and committing ones compensated; one
  // line per transaction acted on.
  std::vector<std::string> RecoverTransactions();
  std::vector<std::string> RecoverTransactionsWithApplier(ConversationApplier* applier);
  Result<std::string> backupCheckpointsFrom(int64_t turn) const;
  Error restoreCheckpointBackup(std::string_view backup);
  Error RestoreCheckpointBackupPublic(std::string_view backup) { return restoreCheckpointBackup(backup); }
  std::string txDir() const;
  std::string txManifestPath(std::string_view id) const;

  // Revisions (revisions.cc).
  std::map<std::string, FileRevision> earliestRevisions(int64_t turn) const;
  std::vector<RewindConflict> precheckFiles(int64_t turn) const;
  Result<std::string> loadRevisionBytes(const FileRevision& r) const;
  Result<std::string> loadBlobOrInline(std::string_view blob, const std::optional<std::string>& inline_bytes) const;

  // Store
  void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                 std::string_view path) override;
  MutationBarrier& Barrier() override { return barrier_; }

 private:
  void load();
  std::vector<Checkpoint*> allLocked();
  std::vector<const Checkpoint*> allLocked() const;
  std::string checkpointPath(const Checkpoint& c) const;
  Error persistLocked(const Checkpoint& c);
  void persistBestEffortLocked(const Checkpoint& c);
  void gcLocked();
  Error expirePayloadLocked(Checkpoint& c);
  void pruneBlobsLocked();
  // A blob written outside the lock may have been pruned since: checked
  // under the lock and written again when gone.
  std::string keepBlobLocked(std::string ref, std::string_view data);
  std::optional<int> detectEncoding(std::string_view path) const;
  std::string key(std::string_view path) const;
  std::map<std::string, FileRevision> earliestRevisionsLocked(int64_t turn) const;
  std::vector<std::string> filesFromTurnLocked(int64_t turn) const;
  struct coverage {
    std::string value;
    std::vector<CoverageGap> gaps;
    bool legacy = false;
    bool expired = false;
  };
  coverage coverageFromTurnLocked(int64_t turn) const;
  void keepPlanLocked(const RewindPlan& p, std::optional<Fingerprint> preview);
  struct preparedPlan {
    RewindPlan plan;
    Time created{};
    std::optional<Fingerprint> preview;  // single-file plans only
  };
  std::optional<preparedPlan> takePlan(std::string_view id);
  // Transactions.
  std::pair<RewindResult, Error> commitPlan(const RewindPlan& plan, std::string_view forward, bool with_forward,
                                            ConversationApplier* applier, const InjectFail* inject);
  Result<TransactionManifest> prepareTransaction(ConversationApplier* applier, const RewindPlan& plan);
  std::pair<RewindResult, Error> commitTransaction(TransactionManifest& m, ConversationApplier* applier,
                                                   const InjectFail* inject);
  Error publishTarget(const TransactionTarget& t);
  struct publishOutcome {
    Error err;
    bool stopped = false;  // an injected crash: nothing is to be compensated
  };
  // Publishes every target in order, each on its stage. The targets up to
  // the next injected failure are recorded as published in one manifest
  // write before the first is moved (recovery finds those not moved yet in
  // their forward state); one more write follows once all are in place.
  publishOutcome publishTargets(TransactionManifest& m, std::vector<FileStage>& stages, RewindResult& res,
                                const InjectFail* inject);
  Error writePublishTemp(const std::string& p, std::string_view data, uint32_t mode);
  // The publish temporary of every target that writes one, each synced
  // before this returns.
  Error writePublishTemps(const TransactionManifest& m);
  Error persistTransaction(TransactionManifest& m);
  // The user's files moved aside while a transaction committed: once it is
  // recorded as committed nothing needs them (undo keeps its own copies),
  // so they leave the workspace.
  void dropCommittedBackups(const TransactionManifest& m);
  Error abortTransaction(TransactionManifest& m, const Error& cause);
  Error restoreTransactionConversation(const TransactionManifest& m, ConversationApplier* applier);
  // Puts content in the blob store (under its digest when given), or inline without one.
  Error stashContent(std::string_view data, std::string& blob, std::optional<std::string>& inline_bytes,
                     std::string digest = {});
  Error compensatePublished(const std::vector<TransactionTarget>& targets, std::vector<FileStage>& stages);
  Error failTransactionAfterStateCompensation(TransactionManifest& m, std::vector<FileStage>& stages,
                                              const Error& cause, const Error& state_err);
  std::vector<std::string> recoverTransactions(ConversationApplier* applier);
  std::pair<RewindResult, Error> commitUndoTransaction(TransactionManifest& undo, TransactionManifest& parent,
                                                       ConversationApplier* applier);
  Error restoreOriginalRewind(const TransactionManifest& parent, ConversationApplier* applier);
  std::optional<std::pair<std::string, FileRevision>> earliestRevisionFor(std::string_view path) const;
  Result<TransactionTarget> fileRevertTarget(const std::string& abs, std::string_view tx_id, const FileRevision& r);
  // Manifests recovery never acts on again, removed so their blobs can go.
  void dropSettledManifestsLocked();
  std::set<std::string> manifestBlobRefsLocked() const;

  const std::string folder_;
  const std::string root_;
  const StoreOptions opts_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::vector<Checkpoint> done_;  // finished, oldest turn first after loading
  std::optional<Checkpoint> cur_;
  std::set<std::string> seen_;
  std::optional<BlobStore> blobs_;
  std::vector<ActiveWriter> activeWriters_;
  std::string sessionID_;
  int64_t mutationSeq_ = 0;
  std::map<std::string, preparedPlan> plans_;
  internal::EncodedCheckpoint encoded_;  // persistLocked's buffer
  internal::RecentImages images_;
  // The committed transaction an undo may reverse.
  std::optional<TransactionManifest> last_;
  MutationBarrier barrier_;
};
using TurnStorePtr = std::shared_ptr<TurnStore>;

// Always a store: loads the saved checkpoints and recovers interrupted
// transactions (without a conversation applier).
TurnStorePtr New(std::string folder, std::string workspace_root, StoreOptions options = {},
                 Clock& clock = DefaultClock());

// Tests: commits given no fault injection take this one while in scope, so
// a caller's own commit path (the controller's) can be cut at every phase.
class ScopedInjectFail {
 public:
  explicit ScopedInjectFail(InjectFail inject);
  ~ScopedInjectFail();
  ScopedInjectFail(const ScopedInjectFail&) = delete;
  ScopedInjectFail& operator=(const ScopedInjectFail&) = delete;

 private:
  std::optional<InjectFail> previous_;
};

// Tests: runs in CaptureBeforeFromChange between its blob write and its lock.
class ScopedBeforeCaptureLock {
 public:
  explicit ScopedBeforeCaptureLock(std::function<void()> hook);
  ~ScopedBeforeCaptureLock();
  ScopedBeforeCaptureLock(const ScopedBeforeCaptureLock&) = delete;
  ScopedBeforeCaptureLock& operator=(const ScopedBeforeCaptureLock&) = delete;

 private:
  std::function<void()> previous_;
};

// The coverage rule.
std::string coverageOf(const Checkpoint& c);

// Who is writing the workspace in the background right now; shared by the
// root observer and its clones.
struct writerRegistry {
  std::mutex mu;
  std::map<std::string, ActiveWriter> writers;
  std::map<std::string, bool> barrierHeld;
};

// The observer of one writer: the session's agent ("root") or a sub-agent.
class StoreObserver : public MutationObserver, public std::enable_shared_from_this<StoreObserver> {
 public:
  // The root observer of a session.
  explicit StoreObserver(TurnStorePtr store);
  std::shared_ptr<Store> store() override { return store_; }
  const TurnStorePtr& checkpointStore() const { return store_; }
  void BeforeMutation(std::string_view path, std::string_view tool, std::string_view source);
  void BeforeMutationFromChange(std::string_view tool, const diff::Change& change) override;
  void AfterMutation(std::string_view path, std::string_view tool) override;
  void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool, std::string_view path);
  int64_t OwnershipTurn() const override;
  void SetOwnershipTurn(int64_t turn);
  std::shared_ptr<MutationObserver> CloneForSubagent(std::string writer_id, int64_t ownership_turn,
                                                     bool background) override;
  Result<> RegisterWriter(std::string_view id, std::string_view kind, int64_t turn) override;
  void UnregisterWriter(std::string_view id) override;
  // Ascending by id.
  std::vector<ActiveWriter> ActiveWriters() const;
  bool HasActiveWriters() const { return !ActiveWriters().empty(); }
  // A gap in the current checkpoint for each writer of an earlier turn.
  void NoteCrossTurnBackgroundWriter(int64_t turn);
  const std::string& WriterID() const { return writerID_; }
  bool Background() const { return background_; }

 private:
  StoreObserver(TurnStorePtr store, std::shared_ptr<writerRegistry> reg, std::shared_ptr<std::atomic<int64_t>> seq,
                std::string writer_id, int64_t turn, bool background);
  std::vector<ActiveWriter> snapshotLocked() const;

  const TurnStorePtr store_;
  const std::shared_ptr<writerRegistry> reg_;
  const std::shared_ptr<std::atomic<int64_t>> seq_;
  const std::string writerID_;
  const bool background_;
  mutable std::mutex mu_;
  int64_t ownershipTurn_ = 0;
};
using StoreObserverPtr = std::shared_ptr<StoreObserver>;

}  // namespace qm::checkpoint
