// Audit records: structured facts that travel the sink chain beside events
// and never reach the front end.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "json/writer.h"

namespace qm::event {

struct CompletionReportAudit {
  std::string Verdict;
  std::string Risk;
  int64_t Criteria = 0;
  int64_t CriteriaSatisfied = 0;
  int64_t Changes = 0;
  int64_t ChangesUnreviewed = 0;
  int64_t Verifications = 0;
  int64_t VerificationsFailed = 0;
  int64_t VerificationsStale = 0;
  int64_t VerificationsInconclusive = 0;
  int64_t Gaps = 0;
  std::vector<std::string> GapKinds;
  int64_t ClaimsVerified = 0;
  int64_t ClaimsUnbacked = 0;

  bool operator==(const CompletionReportAudit&) const = default;
};

struct ContractShadowAudit {
  std::string Intent;
  int64_t Requirements = 0;
  int64_t RequirementsSatisfied = 0;
  int64_t Checks = 0;
  int64_t ChecksSatisfied = 0;
  uint64_t Epoch = 0;  // the contract's epoch
  std::string Verdict;
  bool Complete = false;
  bool ReadyToFinalize = false;

  bool operator==(const ContractShadowAudit&) const = default;
};

struct MemoryRecallHit {
  std::string ID;
  int64_t Revision = 0;
  std::string Scope;
  std::string Type;
  std::string Freshness;
  double Score = 0;

  bool operator==(const MemoryRecallHit&) const = default;
};

struct MemoryRecallAudit {
  std::vector<MemoryRecallHit> Hits;
  int64_t UsedChars = 0;
  int64_t Omitted = 0;
  std::string Suppressed;
  // A second, shadow ranking: only ID and Score are set.
  std::vector<MemoryRecallHit> Shadow;

  bool operator==(const MemoryRecallAudit&) const = default;
};

using ProtocolRecoveryKind = std::string;
inline constexpr std::string_view kMissingReasoningDetected = "missing_reasoning_detected";
inline constexpr std::string_view kMissingReasoningRetryAttempted = "missing_reasoning_retry_attempted";
inline constexpr std::string_view kMissingReasoningRetryRecovered = "missing_reasoning_retry_recovered";
inline constexpr std::string_view kMissingReasoningRetryReplacedResponse = "missing_reasoning_retry_replaced_response";
inline constexpr std::string_view kMissingReasoningRetrySuppressed = "missing_reasoning_retry_suppressed";
inline constexpr std::string_view kMissingReasoningFallbackUsed = "missing_reasoning_fallback_used";
inline constexpr std::string_view kMissingReasoningModelSilent = "missing_reasoning_model_silent";

struct ProtocolRecoveryAudit {
  ProtocolRecoveryKind Kind;

  bool operator==(const ProtocolRecoveryAudit&) const = default;
};

// All keys always written.
struct RunBudgetTotals {
  int64_t Rounds = 0;        // "rounds": model responses observed
  int64_t Requests = 0;      // "requests"
  int64_t PromptTokens = 0;  // "promptTokens"
  int64_t OutputTokens = 0;  // "outputTokens"
  double Cost = 0;           // "cost", in the model's price currency
  bool Priced = false;       // "priced": some response priced and none lacked a price
  int64_t ElapsedMs = 0;     // "elapsedMs"

  bool operator==(const RunBudgetTotals&) const = default;
};

struct RunBudgetSample {
  RunBudgetTotals Turn;  // "turn"
  RunBudgetTotals Task;  // "task"
  std::string Currency;  // "currency", omitted when empty

  bool operator==(const RunBudgetSample&) const = default;
};

void WriteJSON(json::Writer& w, const RunBudgetTotals& t);
void WriteJSON(json::Writer& w, const RunBudgetSample& s);
// Fails only for a cost that is not a finite number.
Result<std::string> ToJSON(const RunBudgetSample& s);

struct WorkspaceMutation {
  std::string ToolID;
  std::string ToolName;
  std::vector<std::string> Paths;  // the paths the call named
  bool AllPaths = false;           // any path may have changed
  bool Content = false;
  bool Tree = false;
  bool WorkingTree = false;
  bool GitMeta = false;

  bool operator==(const WorkspaceMutation&) const = default;
};

}  // namespace qm::event
