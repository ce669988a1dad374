// Audit records of the evidence subsystem that travel the sink chain unchanged.
// They stand with the events, below the ledger that fills them, so the sink
// chain can carry them without linking it; the names stay evidence's.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "path/style.h"

namespace qm::evidence {

// One sub-agent run.
struct DelegationAudit {
  int64_t Depth = 0;
  int64_t ToolCalls = 0;
  int64_t Mutations = 0;
  std::vector<std::string> MutationPaths{};
  int64_t ClaimViolations = 0;
  bool HasReport = false;
  std::string AdjudicatedStatus{};
  int64_t Downgrades = 0;
  int64_t ParentScopeHints = 0;
  int64_t ParentNamedFiles = 0;
  int64_t EvidencePaths = 0;
  int64_t DiscoveredPaths = 0;

  // Fills the last four counts from the path-like names of the delegating
  // prompt and the child's evidence paths.
  void ClassifyEvidenceOrigin(std::string_view prompt, const std::vector<std::string>& evidence_paths,
                              path::PathStyle style);
  void ClassifyEvidenceOrigin(std::string_view prompt, const std::vector<std::string>& evidence_paths);
  // The run filed a report that the host had to lower.
  bool FalseCompletion() const { return HasReport && Downgrades > 0; }

  bool operator==(const DelegationAudit&) const = default;
};

using ReadinessAuditResult = std::string;

// One readiness judgement of a final answer.
struct ReadinessAudit {
  ReadinessAuditResult Result;
  bool Recovered = false;
  int64_t MissingProjectChecks = 0;
  int64_t IncompleteTodos = 0;
  int64_t CommandMismatchMissing = 0;
  int64_t MissingAcceptanceCriteria = 0;
  int64_t MissingVerification = 0;
  int64_t MissingReview = 0;
  int64_t MissingSignoff = 0;
  int64_t MissingActionEvidence = 0;
  int64_t MissingMutation = 0;
  int64_t MissingCapabilities = 0;

  bool operator==(const ReadinessAudit&) const = default;
};

// The progress score of one tool round.
struct OutcomeSample {
  int64_t Round = 0;
  int64_t Exploration = 0;
  int64_t Verification = 0;
  int64_t Objective = 0;
  int64_t Regression = 0;
  int64_t Churn = 0;
  int64_t LegacyGain = 0;
  int64_t Discriminating = 0;
  int64_t DebtAge = 0;
  int64_t BlindMutations = 0;
  int64_t Stall = 0;
  int64_t StallAge = 0;
  int64_t StallMutations = 0;

  bool operator==(const OutcomeSample&) const = default;
};

}  // namespace qm::evidence
