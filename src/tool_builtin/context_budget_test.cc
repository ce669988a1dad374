/*
 * Runs the budget tool against a reporter with fixed figures and compares the exact JSON, then
 * checks that registering twice leaves one record per tool.
 */
#include "tool_builtin/context_budget.h"

#include <gtest/gtest.h>

#include "tool/call_context.h"
#include "tool/registry.h"

namespace qm::tool::builtin {
namespace {

// Returns the same budget at each call, so the expected JSON depends only on the encoding.
class FixedReporter : public ContextBudgetReporter {
 public:
  explicit FixedReporter(tool::ContextBudget b) : b_(std::move(b)) {}
  tool::ContextBudget ContextBudget() override { return b_; }

 private:
  tool::ContextBudget b_;
};

TEST(ContextBudgetToolTest, AnswersTheReporterAsCompactJSON) {
  ContextBudgetTool t;
  EXPECT_TRUE(t.ReadOnly());
  EXPECT_TRUE(t.PlanModeSafe());
  EXPECT_EQ(t.Schema(), R"({"type":"object","additionalProperties":false,"properties":{}})");

  auto none = t.Execute(Background(), "{}");
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "context_budget is unavailable outside an active agent session");

  // The figures fit together: 100000 minus 75000 used leaves 25000, counted to the compaction
  // point and not to the window of 120000. The empty reason is left out of the output.
  Context ok = WithContextBudgetReporter(
      Background(), std::make_shared<FixedReporter>(tool::ContextBudget{"ok", 25000, 75000, 100000, 120000, ""}));
  // Even text that is not JSON succeeds, because the arguments are never parsed.
  for (std::string_view args : {"{}", R"({"anything":1})", "not json"}) {
    auto r = t.Execute(ok, args);
    ASSERT_TRUE(r) << args;
    EXPECT_EQ(*r,
              R"({"status":"ok","tokens_remaining":25000,"tokens_used":75000,"compact_at":100000,"window":120000})");
  }

  // Here the zero figures are left out and the reason appears instead.
  Context unmeasured = WithContextBudgetReporter(
      Background(),
      std::make_shared<FixedReporter>(tool::ContextBudget{
          "unmeasured", 0, 0, 0, 0, "the active provider declares no context window, so compaction is disabled"}));
  EXPECT_EQ(
      *t.Execute(unmeasured, "{}"),
      R"({"status":"unmeasured","reason":"the active provider declares no context window, so compaction is disabled"})");
}

TEST(ContextBudgetToolTest, RegistersOnce) {
  RegisterContextTools();
  RegisterContextTools();
  // Counts matching records, so a duplicate would push the sum above 3.
  int n = 0;
  for (const auto& b : Builtins())
    n += b->Name() == "context_budget" || b->Name() == "compress" || b->Name() == "recall";
  EXPECT_EQ(n, 3);
}

}  // namespace
}  // namespace qm::tool::builtin
