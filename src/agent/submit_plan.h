// The planner's hand-over of a plan as data: the per-turn submission that
// submit_plan and conclude_no_changes record into, and the submit_plan tool.
// The coordinator puts a fresh submission into each tool-using planner turn
// and reads it once the turn has ended.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/context.h"
#include "plancontract/plan.h"
#include "tool/tool.h"

namespace qm::agent {

class PlanSubmission {
 public:
  // A copy of the latest accepted plan; false before the first one.
  std::pair<plancontract::Plan, bool> Plan() const;
  std::pair<std::string, bool> NoChanges() const;
  // The diff of the previous revision to the current one, from revision 2 on.
  std::pair<plancontract::Diff, bool> Revised() const;

  plancontract::Plan record(plancontract::Plan plan);
  // record and Revised under one hold of the lock, so that two submissions of
  // one parallel batch each see the diff of their own revision.
  std::pair<plancontract::Plan, std::optional<plancontract::Diff>> recordAndDiff(plancontract::Plan plan);
  void recordNoChanges(std::string reason);

 private:
  std::pair<plancontract::Diff, bool> revisedLocked() const;

  mutable std::mutex mu_;
  plancontract::Plan plan_;
  plancontract::Plan previous_;
  int64_t attempts_ = 0;
  std::string noChanges_;
};

using PlanSubmissionPtr = std::shared_ptr<PlanSubmission>;

Context withPlanSubmission(const Context& ctx, PlanSubmissionPtr submission);
// None when the context holds no submission.
PlanSubmissionPtr planSubmissionFromContext(const Context& ctx);

// Decodes submit_plan's arguments into a plan; id, revision and criterion ids
// are never read from them.
Result<plancontract::Plan> decodeSubmittedPlan(std::string_view args);

class SubmitPlanTool : public tool::Tool, public tool::ContextualReasoner {
 public:
  std::string Name() const override { return "submit_plan"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool ProviderVisible(const Context& ctx) override;
  std::string Unavailable(const Context& ctx) override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
};

}  // namespace qm::agent
