// What the goal's completion evaluator is given and answers. The evaluator
// itself (a bounded reviewer model call) is built with the reviewers.
#pragma once

#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qm::goaleval {

struct GoalEvidence {
  std::string GoalContract;
  std::string AssistantFinal;
  std::string TodoSummary;
  std::string TurnStatus;
  std::string LastContinuationReason;
};

struct Verdict {
  std::string Outcome;  // "complete", "continue", "blocked" or "uncertain"
  std::string Reason;
};

class Evaluator {
 public:
  virtual ~Evaluator();
  // An empty or invalid answer is an error.
  virtual Result<Verdict> Evaluate(const Context& ctx, const GoalEvidence& evidence) = 0;
};

}  // namespace qm::goaleval
