// The records of rewinds: a previewed plan, what stands in its way, the
// manifest of a transaction on disk with one target per file, and the
// outcome handed back to the front end. JSON keys are the wire's; fields
// marked "omit" are left out when empty.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::checkpoint {

struct CoverageGap {
  std::string Reason;  // "reason"
  std::string Detail;  // "detail"
  std::string Tool;    // "tool"
  std::string Path;    // "path"
  bool operator==(const CoverageGap&) const = default;
};

struct ActiveWriter {
  std::string ID;        // "id"
  int64_t Turn = 0;      // "turn"
  Time StartedAt = {};   // "startedAt"
  std::string Kind;      // "kind"
  bool operator==(const ActiveWriter&) const = default;
};

// One file's state across a range of turns: before the first recorded
// change in it and after the last.
struct FileRevision {
  std::string Path;  // the key: workspace-relative with "/"
  bool Existed = false;
  uint32_t Mode = 0;
  std::optional<int> Encoding;
  std::string SHA256;
  std::string BlobRef;
  std::string CaptureSource;
  std::string AfterSHA256;
  std::optional<bool> AfterExisted;
  uint32_t AfterMode = 0;
  std::optional<std::string> Content;  // the inline pre-image text, decoded
};

struct RewindConflict {
  std::string Path{};           // "path"
  std::string Reason{};         // "reason"
  std::string CheckpointSHA{};  // "checkpointSha", omit
  std::string LastOwnedSHA{};   // "lastOwnedSha", omit
  std::string CurrentSHA{};     // "currentSha", omit
  uint32_t CheckpointMode = 0;  // "checkpointMode", omit
  uint32_t CurrentMode = 0;     // "currentMode", omit
  bool CurrentExisted = false;  // "currentExisted"
  bool CheckpointExist = false;  // "checkpointExisted"
  bool operator==(const RewindConflict&) const = default;
};

// 0 code, 1 conversation, 2 both; the bare number in JSON.
inline constexpr int kScopeCode = 0;
inline constexpr int kScopeConversation = 1;
inline constexpr int kScopeBoth = 2;
inline bool scopeHasCode(int s) { return s == kScopeCode || s == kScopeBoth; }
inline bool scopeHasConversation(int s) { return s == kScopeConversation || s == kScopeBoth; }

struct RewindPlan {
  std::string PlanID{};                       // "planId"
  int64_t Turn = 0;                         // "turn"
  int Scope = 0;                            // "scope"
  std::string Coverage{};                     // "coverage"
  std::vector<CoverageGap> CoverageGaps{};    // "coverageGaps", omit
  bool Legacy = false;                      // "legacy", omit
  bool ExpiredFilePayload = false;          // "expiredFilePayload", omit
  bool CanFiles = false;                    // "canFiles"
  bool CanConversation = false;             // "canConversation"
  std::string DisabledReason{};               // "disabledReason", omit
  std::vector<RewindConflict> Conflicts{};    // "conflicts", omit
  std::vector<std::string> Files{};           // "files", omit
  int64_t FileCount = 0;                    // "fileCount"
  std::vector<ActiveWriter> ActiveWriters{};  // "activeWriters", omit
  int64_t SessionRevision = 0;              // "sessionRevision"
  std::string WorkspaceToken{};               // "workspaceToken", omit
  int64_t BoundaryIndex = 0;                // "boundaryIndex", omit
  bool HasBoundary = false;                 // "hasBoundary"
  Time CreatedAt{};                         // "createdAt"
  std::string Path;                         // "path", omit: a single-file plan's file
};

// The progress of one target of a commit or undo.
struct FileStage {
  std::string Path{};       // "path"
  std::string Phase{};      // "phase": "commit", "done" or "compensate"
  std::string Action{};     // "action", omit
  std::string Error{};      // "error", omit
  bool Compensated = false;  // "compensated", omit
  std::string CompError{};  // "compensateError", omit
};

struct RewindResult {
  bool OK = false;                        // "ok"
  std::string TransactionID{};              // "transactionId", omit
  bool UndoAvailable = false;             // "undoAvailable"
  std::vector<std::string> Written{};       // "written", omit
  std::vector<std::string> Deleted{};       // "deleted", omit
  std::vector<FileStage> Files{};           // "files", omit
  bool ConversationOK = false;            // "conversationOk", omit
  std::string Error{};                      // "error", omit
  std::vector<RewindConflict> Conflicts{};  // "conflicts", omit
  std::string Coverage{};                   // "coverage", omit
  std::vector<CoverageGap> CoverageGaps{};  // "coverageGaps", omit
};

// One file of a transaction: the state it publishes (restore) and the
// state it had when the transaction was prepared (forward).
struct TransactionTarget {
  std::string Path{};     // "path"
  std::string AbsPath{};  // "absPath"
  bool RestoreExisted = false;           // "restoreExisted"
  uint32_t RestoreMode = 0;              // "restoreMode", omit
  std::string RestoreSHA{};                // "restoreSha", omit
  std::string RestoreBlob{};               // "restoreBlob", omit
  std::optional<std::string> RestoreInline{};  // "restoreInline" (Base64), omit
  std::optional<int> RestoreEncoding{};    // "restoreEncoding", omit
  bool ForwardExisted = false;           // "forwardExisted"
  uint32_t ForwardMode = 0;              // "forwardMode", omit
  std::string ForwardSHA{};                // "forwardSha", omit
  std::string ForwardBlob{};               // "forwardBlob", omit
  std::optional<std::string> ForwardInline{};  // "forwardInline" (Base64), omit
  std::string PublishTmp{};                // "publishTmp", omit
  std::string BackupPath{};                // "backupPath", omit
  bool Published = false;                // "published"
  std::string Action{};                    // "action": "write" or "delete"
};

inline constexpr std::string_view kStatePrepared = "prepared";
inline constexpr std::string_view kStateCommitting = "committing";
inline constexpr std::string_view kStateCommitted = "committed";
inline constexpr std::string_view kStateAborted = "aborted";
inline constexpr std::string_view kStateUndone = "undone";

struct TransactionManifest {
  int SchemaVersion = 2;                  // "schemaVersion"
  std::string ID;                         // "id"
  std::string SessionID;                  // "sessionId", omit
  std::string WorkspaceRoot;              // "workspaceRoot"
  std::string State;                      // "state"
  std::string Kind;                       // "kind": "rewind", "undo" or "file_revert"
  int64_t Turn = 0;                       // "turn"
  int Scope = 0;                          // "scope"
  std::string Path;                       // "path", omit
  Time CreatedAt{};                       // "createdAt"
  Time UpdatedAt{};                       // "updatedAt"
  int64_t SessionRevision = 0;            // "sessionRevision"
  std::string WorkspaceToken;             // "workspaceToken", omit
  std::string Coverage;                   // "coverage", omit
  std::vector<CoverageGap> CoverageGaps;  // "coverageGaps", omit
  std::vector<TransactionTarget> Targets;  // "targets", omit
  std::string ConversationForward;        // "conversationForward" (Base64), omit
  int64_t BoundaryIndex = 0;              // "boundaryIndex", omit
  bool HasBoundary = false;               // "hasBoundary"
  int64_t TruncateFrom = 0;               // "truncateFrom", omit
  std::string CheckpointBackup;           // "checkpointBackup" (Base64), omit
  std::string ParentTransaction;          // "parentTransaction", omit
  std::string Error;                      // "error", omit
  // Recovery already put the conversation back: later recoveries retry
  // only the files, never a conversation that has moved on since.
  bool ConversationRecovered = false;     // "conversationRecovered", omit
  // The conversation right after the commit, so that an undo never puts
  // back an older conversation over later turns.
  int64_t ConversationCount = 0;          // "conversationCount", omit
  std::string ConversationDigest;         // "conversationDigest", omit
};

// Fault injection for tests: a commit fails or stops at the named point.
struct InjectFail {
  std::string Phase;  // "publish_file", "delete_file", "after_publish_before_progress",
                      // "conversation", "truncate", "finalize", "after_conversation_before_finalize"
  int AfterFiles = 0;
};

// The conversation as the applier sees it now.
struct ConversationMark {
  int64_t Count = 0;
  std::string Digest;
  bool operator==(const ConversationMark&) const = default;
};

// The conversation side of a rewind, supplied by the session's controller.
class ConversationApplier {
 public:
  virtual ~ConversationApplier() = default;
  virtual Error ApplyConversationTruncate(int64_t boundary, std::string_view forward) = 0;
  virtual Error RestoreCheckpoints(std::string_view backup) = 0;
  virtual Error RestoreConversation(std::string_view payload) = 0;
  virtual Error TruncateCheckpoints(int64_t turn) = 0;
  // Unknown by default: no undo is then refused for a changed conversation.
  virtual std::optional<ConversationMark> CurrentConversation() { return std::nullopt; }
};

Result<std::string> ToJSON(const RewindPlan& p);
Result<std::string> ToJSON(const RewindResult& r);
Result<std::string> EncodeManifest(const TransactionManifest& m);
// Bounded in depth; a manifest of the earlier form ("txn-<id>.json") reads too.
Result<TransactionManifest> DecodeManifest(std::string_view data);

// "prefix-<unix nanos>-<8 random hex digits>".
std::string newID(std::string_view prefix);

}  // namespace qm::checkpoint
