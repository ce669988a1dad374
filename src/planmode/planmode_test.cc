/*
 * Checks the verdict and the exact refusal text for each safety class, and that the context flag
 * reads false until it is set and can be set again.
 */
#include <gtest/gtest.h>

#include "planmode/planmode.h"

namespace qm::planmode {
namespace {

TEST(PlanModeTest, Decide) {
  const std::string complete =
      "blocked: complete_step is only available after plan approval. While planning, keep task state with "
      "todo_write and present the plan for user approval.";
  // want is compared as a whole Decision, so a changed word in a message fails a case just as a
  // changed Blocked does; {} means an allowed call with an empty Reason.
  struct Case {
    Call call;
    Decision want;
  } cases[] = {
      {{.Name = " complete_step ", .Class = SafetyClass::NotPlanSafe}, {true, complete}},
      {{.Name = " complete_step ", .Class = SafetyClass::Unclassified}, {}},
      {{.Name = "write_file", .ReadOnly = true, .Class = SafetyClass::PlanSafe}, {}},
      {{.Name = " my\"tool ", .Class = SafetyClass::NotPlanSafe},
       {true,
        "blocked: \"my\\\"tool\" is not available during the planning workflow. Finish or exit Plan mode before "
        "calling it."}},
  };
  for (const auto& c : cases) EXPECT_EQ(Policy{}.Decide(c.call), c.want) << c.call.Name;
}

TEST(PlanModeTest, ContextFlag) {
  EXPECT_FALSE(Active(Background()));
  EXPECT_TRUE(Active(WithActive(Background(), true)));
  // The flag set last wins, so a derived context can turn plan mode off again.
  EXPECT_FALSE(Active(WithActive(WithActive(Background(), true), false)));
}

}  // namespace
}  // namespace qm::planmode
