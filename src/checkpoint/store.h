// The checkpoint store of one session: one checkpoint per user turn in a
// folder beside the transcript, each with the turn's prompt, where in the
// conversation the turn began, the pre-images of the files its tools changed
// and what could not be captured. A rewind takes the conversation back to the
// start of a turn as a transaction that survives a crash and can be undone.
// Files are recorded but not restored yet: plans that include code say
// "no file captures".
//
//   auto s = checkpoint::New(folder, root);
//   s->Begin(s->NextTurn(), "fix the test", 4);
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "checkpoint/checkpoint.h"
#include "diff/diff.h"

namespace qm::checkpoint {

struct CoverageGap {
  std::string Reason;  // "reason"
  std::string Detail;  // "detail"
  std::string Tool;    // "tool"
  std::string Path;    // "path"
  bool operator==(const CoverageGap&) const = default;
};

struct ActiveWriter {
  std::string ID;    // "id"
  int64_t Turn = 0;  // "turn"
  Time Start{};      // "start"
  std::string Kind;  // "kind"
  bool operator==(const ActiveWriter&) const = default;
};

// A file as a checkpoint recorded it before the turn changed it.
struct FileState {
  bool Exists = false;   // "exists": false for a file the turn created
  std::string Blob;      // "blob": the SHA-256 naming the content in the blob folder
  std::string Encoding;  // "encoding": "utf-8" or "binary"
  uint32_t Mode = 0;     // "mode"
  std::string SHA256;    // "sha256"
  bool Owned = false;    // "owned": the session changed it
  std::string Content;   // the content (not stored in the turn file)
};

struct Meta {
  int64_t Turn = 0;                         // "turn"
  ::qm::Time Time{};                        // "time"
  std::string Prompt;                       // "prompt"
  int64_t MsgIndex = 0;                     // "msg_index"
  std::vector<std::string> Paths;           // "paths"
  std::string Coverage;                     // "coverage": "complete" or "partial"
  std::vector<CoverageGap> CoverageGaps;    // "coverage_gaps"
  bool ExpiredPayload = false;              // "expired_payload"
  std::vector<ActiveWriter> ActiveWriters;  // "active_writers"
  bool Legacy = false;                      // "legacy"
  bool CanUndoFiles = false;                // "can_undo_files"
  std::string DisabledReason;               // "disabled_reason"
};

struct RewindConflict {
  std::string Path;    // "path"
  std::string Reason;  // "reason": "stale_plan", "active_writer", ...
  std::string Detail;  // "detail"
  bool operator==(const RewindConflict&) const = default;
};

struct RewindPlan {
  std::string PlanID;                     // "plan_id"
  int64_t Turn = 0;                       // "turn"
  int Scope = 0;                          // "scope": 0 code, 1 conversation, 2 both
  int64_t SessionRevision = 0;            // "session_revision"
  int64_t BoundaryIndex = 0;              // "boundary_index"
  bool HasBoundary = false;               // "has_boundary"
  bool CanFiles = false;                  // "can_files"
  bool CanConversation = false;           // "can_conversation"
  std::string DisabledReason;             // "disabled_reason"
  std::string Coverage;                   // "coverage"
  std::vector<CoverageGap> CoverageGaps;  // "coverage_gaps"
  std::vector<RewindConflict> Conflicts;  // "conflicts"
  std::vector<std::string> Files;         // "files"
  std::string Path;                       // "path": a single-file plan's file
  Time CreatedAt{};                       // "created_at"
};

struct RewindResult {
  bool OK = false;                        // "ok"
  bool UndoAvailable = false;             // "undo_available"
  std::string TransactionID;              // "transaction_id"
  std::vector<std::string> Written;       // "written"
  std::vector<std::string> Deleted;       // "deleted"
  std::vector<std::string> Files;         // "files"
  bool ConversationOK = false;            // "conversation_ok"
  std::string Error;                      // "error"
  std::vector<RewindConflict> Conflicts;  // "conflicts"
};

Result<std::string> ToJSON(const Meta& m);
Result<std::string> ToJSON(const RewindPlan& p);
Result<std::string> ToJSON(const RewindResult& r);

// The conversation side of a rewind, supplied by the session's controller.
class ConversationApplier {
 public:
  virtual ~ConversationApplier() = default;
  virtual Error ApplyConversationTruncate(int64_t boundary, std::string_view forward) = 0;
  virtual Error RestoreCheckpoints(std::string_view backup) = 0;
  virtual Error RestoreConversation(std::string_view payload) = 0;
  virtual Error TruncateCheckpoints(int64_t turn) = 0;
};

inline constexpr int kRetention = 100;
inline constexpr int64_t kBlobQuota = int64_t{1} << 30;

class TurnStore : public Store {
 public:
  // An empty folder keeps everything in memory.
  TurnStore(std::string folder, std::string workspace_root);

  const std::string& Folder() const { return folder_; }
  int64_t NextTurn() const;
  std::map<int64_t, int64_t> Bounds() const;
  void Begin(int64_t turn, std::string_view prompt, int64_t msg_index);
  std::vector<Meta> List() const;
  // The earliest state the session recorded for the path.
  std::pair<FileState, bool> FileStateOf(std::string_view path) const;
  // Stores the file's pre-image once per path per turn.
  void CaptureBeforeFromChange(std::string_view tool, std::string_view source, std::string_view writer, int64_t turn,
                               bool background, const diff::Change& change);
  Error TruncateFrom(int64_t turn);
  void SetActiveWriters(std::vector<ActiveWriter> writers);

  // Rewinds (conversation only for now).
  Result<RewindPlan> PrepareRewind(int64_t turn, int scope, int64_t session_revision, int64_t boundary,
                                   bool has_boundary);
  Error ValidatePlanSessionRevision(std::string_view plan_id, int64_t session_revision);
  std::pair<RewindResult, Error> CommitRewindWithForward(std::string_view plan_id, std::string_view forward,
                                                         ConversationApplier& applier);
  std::pair<RewindResult, Error> UndoRewind(std::string_view transaction_id, ConversationApplier& applier);
  Result<RewindPlan> PrepareFileRevert(std::string_view path, int64_t session_revision);
  std::pair<RewindResult, Error> CommitFileRevert(std::string_view plan_id, std::string_view resolution);
  // Prepared transactions are dropped, committing ones compensated, undoing
  // ones finished; one line per action.
  std::vector<std::string> recoverTransactions(ConversationApplier* applier);
  Error restoreCheckpointBackup(std::string_view backup);

  // Store
  void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                 std::string_view path) override;
  MutationBarrier& Barrier() override { return barrier_; }

 private:
  struct turnRecord {
    Meta meta;
    std::map<std::string, FileState> files;  // by workspace path
  };
  void load();
  Error persistLocked(const turnRecord& r);
  std::string turnFile(int64_t turn) const;
  std::string txnFile(std::string_view id) const;
  std::string resolve(std::string_view path) const;
  Result<std::string> backupLocked(int64_t from) const;
  void applyRetentionLocked();
  Error writeTxn(std::string_view id, std::string_view body);
  void removeTxn(std::string_view id);

  const std::string folder_;
  const std::string root_;
  mutable std::mutex mu_;
  std::map<int64_t, turnRecord> turns_;
  std::optional<int64_t> current_;
  std::map<std::string, RewindPlan> plans_;
  std::vector<ActiveWriter> activeWriters_;
  int64_t blobBytes_ = 0;
  // The last committed rewind: its id, forward payload and checkpoint backup.
  struct undoable {
    std::string id;
    std::string forward;
    std::string backup;
  };
  std::optional<undoable> last_;
  std::map<std::string, std::string> memBlobs_;  // without a folder
  MutationBarrier barrier_;
};
using TurnStorePtr = std::shared_ptr<TurnStore>;

// Always a store: loads the saved checkpoints and recovers interrupted
// transactions (without a conversation applier).
TurnStorePtr New(std::string folder, std::string workspace_root);

// Who is writing the workspace in the background right now.
struct writerRegistry {
  std::mutex mu;
  std::map<std::string, ActiveWriter> active;
  std::map<std::string, int> barrierHolders;
};

// Captures file pre-images for the store on behalf of one writer.
class StoreObserver : public MutationObserver {
 public:
  StoreObserver(TurnStorePtr store, std::shared_ptr<writerRegistry> writers, std::string writer_id, bool background);
  std::shared_ptr<Store> store() override { return store_; }
  void BeforeMutationFromChange(std::string_view tool, const diff::Change& change) override;
  void AfterMutation(std::string_view path, std::string_view tool) override;
  std::vector<ActiveWriter> ActiveWriters() const;
  void NoteCrossTurnBackgroundWriter(int64_t turn);
  void SetOwnershipTurn(int64_t turn);
  int64_t OwnershipTurn() const;
  uint64_t MutationSequence() const;

 private:
  const TurnStorePtr store_;
  const std::shared_ptr<writerRegistry> writers_;
  const std::string writerID_;
  const bool background_;
  std::atomic<int64_t> turn_{0};
  std::shared_ptr<std::atomic<uint64_t>> sequence_ = std::make_shared<std::atomic<uint64_t>>(0);
};

}  // namespace qm::checkpoint
