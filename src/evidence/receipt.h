// The host's record of one tool call, and the records that travel with it.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"
#include "evidence/todo.h"

namespace qm::evidence {

// Mutation classes of a tool call.
inline constexpr std::string_view kMutationNone = "none";
inline constexpr std::string_view kMutationProven = "proven";
inline constexpr std::string_view kMutationUnknown = "unknown";

// Verification values of a shell receipt.
inline constexpr std::string_view kVerificationPassed = "passed";
inline constexpr std::string_view kVerificationFailed = "failed";
inline constexpr std::string_view kVerificationInconclusive = "inconclusive";
inline constexpr std::string_view kVerificationNotRun = "not_run";
inline constexpr std::string_view kVerificationNotVerification = "not_verification";

struct Receipt {
  std::string ToolName;  // as the model called it, untrimmed
  std::string Args;      // raw JSON arguments
  std::string Profile;
  bool Success = false;
  std::string Command;
  std::string Step;
  bool StepProof = false;
  std::vector<std::string> CitedChecks;
  std::optional<TodoStepMatch> TodoStep;
  std::vector<std::string> Paths;
  std::vector<std::string> CriteriaRewritten;
  bool Read = false;
  bool Write = false;
  bool Mutation = false;
  std::vector<TodoItem> Todos;
  int64_t OutputBytes = 0;
  std::string OutputDigest;
  std::optional<int64_t> ExitCode;
  std::string Verification;
  std::string MutationEvidence;  // "proven" or "unknown" when Mutation is set
  std::vector<std::string> Created;
  std::vector<std::string> Showed;

  // Length and fingerprint (first 16 bytes of SHA-256, hex) of the trimmed output.
  void ObserveOutput(std::string_view output);

  bool operator==(const Receipt&) const = default;
};

// Fields in declaration order; every key but "tool_name" and "success" left
// out when empty. Arguments that are not valid JSON are kept as a string.
nlohmann::ordered_json ToJSON(const Receipt& r);
Result<Receipt> ReceiptFromJSON(const nlohmann::ordered_json& v);

// What the tool registry says of a tool.
struct ToolFacts {
  bool ReadOnly = false;
  bool WritesNamedPaths = false;
};

// The agent's delivery progress within one delivery scope, kept with the
// goal state across ledger restarts.
struct VedidaduCheckpoint {
  std::string ScopeID{};
  bool CriteriaEstablished = false;
  bool WorkObserved = false;
  bool MutationObserved = false;
  bool PendingMutation = false;

  bool operator==(const VedidaduCheckpoint&) const = default;
};

// Keys scopeID, criteriaEstablished, workObserved, mutationObserved,
// pendingMutation, each left out when empty or false.
nlohmann::ordered_json ToJSON(const VedidaduCheckpoint& c);
Result<VedidaduCheckpoint> VedidaduCheckpointFromJSON(const nlohmann::ordered_json& v);

}  // namespace qm::evidence
