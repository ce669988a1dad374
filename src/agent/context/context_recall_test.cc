// Recall and explicit compression alone over a stand-in host and the scripted
// provider server: only folded positions come back, a request past the
// generation's budget is refused whole and spends nothing, and a compression
// whose conversation moved while it ran keeps nothing.
#include "agent/context/context_recall.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "agent/context/context_host_test.h"
#include "agent/context/scripted_model_test.h"
#include "testing/result_matchers.h"

namespace qm::agent {
namespace {

struct RecallRig {
  // A 20000-token window grants the smallest recall budget, 2000 tokens.
  RecallRig()
      : settings{.Provider = rig.Anthropic(), .ContextWindow = 20000},
        projection(host, "", "", ""),
        window(host, projection, settings),
        folds(host, window, projection, settings),
        recall(host, window, projection, folds) {}

  ScriptedModel rig;
  // About 500 tokens a message.
  SessionPtr session = contexttest::Conversation(6, 2000);
  contexttest::HostStub host{session};
  ContextSettings settings;
  ProjectionState projection;
  WindowBudgets window;
  SummaryFold folds;
  ContextRecall recall;
};

TEST(ContextRecallTest, OnlyFoldedPositionsComeBackWithinTheBudget) {
  RecallRig r;
  EXPECT_THAT(r.recall.RecallContext(Background(), {.Positions = {1}}),
              testing::HasMessage(
                  "recall: nothing has been folded in this session yet, so every position is still in your context"));

  r.rig.server.Enqueue(testing::ScriptedTurn().Text("Six questions were asked and answered."));
  ASSERT_THAT(r.folds.compactToProjection(Background(), "manual", "", true, false).second, testing::IsOk());
  const int64_t covered = r.projection.compactionStateCopy().Projection.CoveredCount;
  ASSERT_GT(covered, 5);
  ASSERT_EQ(r.recall.recallBudget(), 2000);

  auto first = r.recall.RecallContext(Background(), {.Positions = {1, 9999}});
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(first->Recalled, std::vector<int64_t>{1});
  EXPECT_EQ(first->Missing, std::vector<int64_t>{9999});
  EXPECT_TRUE(first->Text.starts_with("#1\n")) << first->Text;
  EXPECT_NE(first->Text.find("question 0"), std::string::npos);
  EXPECT_EQ(first->BudgetLeft, 2000 - first->Tokens);

  // What came after the fold is still in view.
  r.session->Add(contexttest::Msg("user", "after the fold"));
  auto visible = r.recall.RecallContext(Background(), {.Positions = {covered}});
  ASSERT_FALSE(visible);
  EXPECT_NE(visible.error().Message().find("is not folded"), std::string::npos) << visible.error().Message();

  // Four messages are past what is left: refused whole, nothing spent.
  auto greedy = r.recall.RecallContext(Background(), {.Positions = {2, 3, 4, 5}});
  ASSERT_FALSE(greedy);
  EXPECT_NE(greedy.error().Message().find("recall budget"), std::string::npos) << greedy.error().Message();
  auto second = r.recall.RecallContext(Background(), {.Positions = {3}});
  ASSERT_TRUE(second) << second.error().Message();
  EXPECT_EQ(second->BudgetLeft, first->BudgetLeft - second->Tokens);
}

TEST(ContextRecallTest, ACompressionKeepsNothingWhenTheConversationMovedMeanwhile) {
  RecallRig r;
  r.rig.server.Enqueue(testing::ScriptedTurn().Text("The first questions were asked and answered."));
  r.host.onSummary = [&] { r.session->Add(contexttest::Msg("user", "typed while the summary ran")); };

  auto res = r.recall.CompressContext(Background(), {.Direction = "before", .Anchor = "question 4", .Focus = ""});
  EXPECT_THAT(res, testing::ErrorIs(kConversationChanged));
  EXPECT_EQ(r.projection.ProjectionVersion(), 0u);

  // The same request on a still conversation folds what lies before the anchor.
  r.host.onSummary = nullptr;
  r.rig.server.Enqueue(testing::ScriptedTurn().Text("The first questions were asked and answered."));
  auto ok = r.recall.CompressContext(Background(), {.Direction = "before", .Anchor = "question 4", .Focus = ""});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->Status, "ok") << ok->Reason;
  EXPECT_GT(r.projection.ProjectionVersion(), 0u);
  EXPECT_LT(r.projection.modelVisibleMessages().size(), r.session->Snapshot().size());
}

}  // namespace
}  // namespace qm::agent
