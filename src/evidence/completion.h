// Completion reports that sub-agents file through complete_subtask. The host
// lowers every "satisfied" claim that none of its own receipts backs.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::evidence {

using CompletionStatus = std::string;  // "complete", "partial", "blocked" or "failed"
using CriterionStatus = std::string;   // "satisfied" or "unsatisfied"

struct CompletionEvidence {
  std::string Kind{};  // "diff", "files", "manual", "review" or "verification"
  std::string Summary{};
  std::string Command{};
  std::vector<std::string> Paths{};

  bool operator==(const CompletionEvidence&) const = default;
};

struct AcceptanceCriterion {
  std::string ID{};
  CriterionStatus Status{};
  std::vector<CompletionEvidence> Evidence{};

  bool operator==(const AcceptanceCriterion&) const = default;
};

struct CompletionReport {
  CompletionStatus Status{};
  std::string Summary{};
  std::vector<AcceptanceCriterion> Criteria{};
  std::vector<std::string> Unresolved{};

  bool operator==(const CompletionReport&) const = default;
};

// The arguments of a complete_subtask call, normalised and validated; the
// first failing rule gives the error.
Result<CompletionReport> ParseCompletionReport(std::string_view data);

}  // namespace qm::evidence
