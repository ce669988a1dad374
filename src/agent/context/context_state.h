// The projection state of a session: the short list of messages that stands
// in for a folded transcript prefix, the receipt of the last maintenance
// operation, and the file beside the transcript that keeps both across
// restarts. Fingerprints tie a projection to the exact prefix it replaces;
// the validity checks decide whether a stored projection still fits.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "base/error.h"
#include "provider/message.h"
#include "text/rfc3339.h"

namespace qm::agent {

inline constexpr int kContextSchemaVersion = 3;
// The reader's bounds: a state file holds a summary and kept messages, far
// below these.
inline constexpr int64_t kContextStateMaxBytes = 64ll << 20;
inline constexpr size_t kContextStateMaxDepth = 64;

struct ContextProjection {
  std::vector<provider::Message> Messages;  // "messages", null when empty
  uint64_t TranscriptVersion = 0;           // "transcript_version"
  uint64_t ProjectionVersion = 0;           // "projection_version"
  int64_t CoveredCount = 0;                 // "covered_count"
  std::string CoveredPrefixHash;            // "covered_prefix_hash", omitted
  std::string SummaryHash;                  // "summary_hash", omitted
  int64_t SourceTokens = 0;                 // "source_tokens", omitted
  int64_t ProjectionTokens = 0;             // "projection_tokens", omitted
  std::string ViewInputHash;                // "view_input_hash", omitted
  std::string ViewOutputHash;               // "view_output_hash", omitted
  Time CreatedAt = text::kZeroTime;         // "created_at"

  bool operator==(const ContextProjection&) const = default;
};

struct RecallLedger {
  uint64_t Generation = 0;  // "generation", omitted
  int64_t SpentTokens = 0;  // "spent_tokens", omitted

  bool operator==(const RecallLedger&) const = default;
};

// The record of the last maintenance operation; every key but created_at is
// omitted when empty.
struct ContextMaintenanceReceipt {
  std::string OperationID;           // "operation_id"
  std::string Status;                // "status": "applied", "blocked" or "failed"
  std::string Action;                // "action"
  std::string Trigger;               // "trigger"
  uint64_t SourceProjection = 0;     // "source_projection"
  uint64_t ProjectionVersion = 0;    // "projection_version"
  int64_t CoveredCount = 0;          // "covered_count"
  std::string CoveredPrefixHash;     // "covered_prefix_hash"
  std::string InputHash;             // "input_hash"
  std::string OutputHash;            // "output_hash"
  int64_t InputTokens = 0;           // "input_tokens"
  int64_t ResultTokens = 0;          // "result_tokens"
  int64_t SavedTokens = 0;           // "saved_tokens"
  int64_t AffectedToolResults = 0;   // "affected_tool_results"
  std::string SummaryHash;           // "summary_hash"
  bool CacheBreak = false;           // "cache_break"
  std::string Reason;                // "reason"
  std::string BlockedInputHash;      // "blocked_input_hash"
  Time CreatedAt = text::kZeroTime;  // "created_at"

  bool operator==(const ContextMaintenanceReceipt&) const = default;
};

struct CompactionState {
  int SchemaVersion = 0;           // "schema_version"
  uint64_t TranscriptVersion = 0;  // "transcript_version"
  ContextProjection Projection;    // "projection", always written
  std::string PromptCacheKey;      // "prompt_cache_key"
  std::string LastCacheState;      // "last_cache_state"
  // Read from older files, never written.
  std::string LastTrigger;                               // "last_trigger"
  std::string LastMode;                                  // "last_mode"
  int64_t LastSourceTokens = 0;                          // "last_source_tokens"
  int64_t LastResultTokens = 0;                          // "last_result_tokens"
  double LastCompactionCost = 0;                         // "last_compaction_cost"
  uint64_t Generation = 0;                               // "generation"
  RecallLedger Recall;                                   // "recall", always written
  std::optional<ContextMaintenanceReceipt> LastReceipt;  // "last_receipt"
  std::string BlockedInputHash;                          // "blocked_input_hash"
  std::string BlockedReason;                             // "blocked_reason"
  bool NativeContextEditingAccepted = false;             // "native_context_editing_accepted"
  bool ContextEditingFallbackLocal = false;              // "context_editing_fallback_local"
  Time UpdatedAt = text::kZeroTime;                      // "updated_at"

  bool operator==(const CompactionState&) const = default;
};

// The JSON text of the state file: indented by two spaces, one final newline.
Result<std::string> EncodeCompactionState(const CompactionState& s);
// Unknown keys ignored, missing keys empty; the schema version is not checked here.
Result<CompactionState> DecodeCompactionState(std::string_view text);

// The state-file path of a transcript; "" for a blank path.
std::string ContextStatePath(std::string_view transcript_path);

struct LoadedCompactionState {
  CompactionState state;
  bool found = false;
};
// A blank path or a missing file is not found and no error. A file that does
// not decode, or whose schema version is not 0 to 3, fails.
Result<LoadedCompactionState> LoadCompactionState(std::string_view transcript_path);
// Writes the state (version 3, stamped when unstamped, older-file fields and,
// under a receipt, the blocked fields dropped) atomically with mode 0600.
Result<> SaveCompactionState(std::string_view transcript_path, const CompactionState& state);
// A missing file or a blank path is no error.
Result<> RemoveCompactionState(std::string_view transcript_path);
// Moves an unreadable state file aside under a ".corrupt-" name; the moved
// path, or "" when there was nothing to move.
Result<std::string> QuarantineCompactionState(std::string_view transcript_path);

// ---- Fingerprints and validity ----

std::string summaryContentHash(std::string_view text);
std::string providerVisibleFingerprint(const std::vector<provider::Message>& messages);
// providerVisibleFingerprint of the messages' model form (provider::ModelMessages), without making it.
std::string modelVisibleFingerprint(const std::vector<provider::Message>& messages);
std::string coveredPrefixHash(const std::vector<provider::Message>& messages, int64_t n);

using PrefixHasher = std::function<std::string(const std::vector<provider::Message>&, int64_t)>;

bool projectionContentValid(const std::vector<provider::Message>& messages, uint64_t transcript_version,
                            const PrefixHasher& hasher, const CompactionState& state);
bool projectionValid(const std::vector<provider::Message>& messages, uint64_t transcript_version, std::string_view key,
                     const PrefixHasher& hasher, const CompactionState& state);
// The tail-only form of checks 2 to 4 of projectionContentValid, given the
// transcript's length and an already known prefix hash.
bool projectionCoversTranscript(const CompactionState& state, int64_t total, uint64_t transcript_version,
                                std::string_view prefix_hash);

// (normalised key, compatible)
std::pair<std::string, bool> lineageKeyCompatible(std::string_view stored, std::string_view current);
std::string promptCacheKey(std::string_view workspace_id, std::string_view branch_id, std::string_view model_ref);

std::vector<provider::Message> modelVisibleFromProjection(const ContextProjection& p,
                                                          const std::vector<provider::Message>& transcript);
std::vector<provider::Message> coalesceProjectionUserRuns(std::vector<provider::Message> messages);

// "<compaction-summary>\nSummary of earlier conversation ...\n" + text + "\n</compaction-summary>"
provider::Message compactionSummaryMessage(std::string_view summary);
bool isCompactionSummary(const provider::Message& m);

// "checkpoint candidate rejected"
extern const Error kCheckpointRejected;
struct checkpointRejection {
  std::string reason;
};
// "checkpoint candidate rejected: <reason>", unwrapping to kCheckpointRejected.
Error rejectCheckpoint(std::string reason);
// "" for no error; a rejection's reason; else the error's text.
std::string CompactionDeclineReason(const Error& err);

}  // namespace qm::agent
