// The window and its budgets alone: a window learned from what the provider
// refused and accepted, and the used-context figure that follows the
// transcript and the projection.
#include "agent/context/window_budgets.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "agent/context/context_host_test.h"

namespace qm::agent {
namespace {

OptUsage prompt(int64_t tokens, bool estimated = false) {
  provider::Usage u;
  u.PromptTokens = tokens;
  u.Estimated = estimated;
  return u;
}

TEST(WindowBudgetsTest, AnUnconfiguredWindowIsLearnedFromRefusalsAndAcceptances) {
  // Steps run in order, and the kind of step is decided by rejected alone.
  struct Step {
    int64_t rejected = 0;  // 0: an acceptance
    OptUsage accepted;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    int64_t window;
  };
  // In the sixth case 8000 is the largest acceptance and lies below the refusal at 12000, so it
  // becomes the window. In the seventh, 20000 lies above the refusal, so 12000 stays.
  const Case cases[] = {
      {"nothing seen", {}, 0},
      {"an acceptance alone says nothing", {{0, prompt(9000)}}, 0},
      {"a refusal below 4000 is no evidence", {{3000, {}}}, 0},
      {"a refusal sets it", {{12000, {}}}, 12000},
      {"the smallest refusal counts", {{12000, {}}, {9000, {}}, {15000, {}}}, 9000},
      {"the largest acceptance below the refusal", {{12000, {}}, {0, prompt(7000)}, {0, prompt(8000)}}, 8000},
      {"an acceptance past the refusal is not the window", {{12000, {}}, {0, prompt(20000)}}, 12000},
      {"an estimated usage is no acceptance", {{12000, {}}, {0, prompt(7000, true)}}, 12000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    contexttest::HostStub host(contexttest::Conversation(1, 10));
    // Each case needs its own budgets, because refusals and acceptances noted in one case would
    // carry over into the next.
    ProjectionState ps(host, "", "", "");
    // Default settings configure no window, which leaves the learned one in force.
    WindowBudgets w(host, ps, {});
    for (const Step& s : c.steps) {
      if (s.rejected > 0) {
        w.noteRejectedPromptTokens(s.rejected);
      } else {
        w.noteAcceptedPromptTokens(s.accepted);
      }
    }
    EXPECT_EQ(w.effectiveContextWindow(), c.window);
    EXPECT_EQ(w.ContextWindow(), c.window);
    // No window, no maintenance: every limit that needs one is 0.
    EXPECT_EQ(w.compactTrigger() == 0, c.window == 0);
    // The ceiling must be positive for any known window, so that 0 can stand for an unknown one.
    EXPECT_EQ(w.hardInputCeiling() == 0, c.window == 0);
  }

  // A configured window wins over anything learned.
  contexttest::HostStub host(contexttest::Conversation(1, 10));
  ProjectionState ps(host, "", "", "");
  WindowBudgets w(host, ps, {.ContextWindow = 50000});
  // This refusal alone would set the window to 9000 if none were configured.
  w.noteRejectedPromptTokens(9000);
  EXPECT_EQ(w.effectiveContextWindow(), 50000);
}

TEST(WindowBudgetsTest, TheUsedFigureFollowsTheTranscript) {
  auto session = contexttest::Conversation(2, 400);
  contexttest::HostStub host(session);
  ProjectionState ps(host, "", "", "");
  WindowBudgets w(host, ps, {.ContextWindow = 20000});

  const int64_t before = w.ContextUsedTokens();
  EXPECT_GT(before, 0);
  // A second call without any change must give the same figure, whether it is remembered or
  // measured again.
  EXPECT_EQ(w.ContextUsedTokens(), before);
  tool::ContextBudget b = w.ContextBudget();
  EXPECT_EQ(b.Status, "ok");
  EXPECT_EQ(b.TokensUsed, before);
  // What remains is counted up to the compaction trigger, not up to the window of 20000.
  EXPECT_EQ(b.TokensRemaining, w.compactTrigger() - before);

  // At about four characters per token the new message adds some 1000 tokens, so the margin of 500
  // below leaves room for the estimate to vary.
  session->Add(contexttest::Msg("user", std::string(4000, 'z')));
  const int64_t after = w.ContextUsedTokens();
  EXPECT_GT(after, before + 500) << "a remembered figure must not outlive the transcript it was taken of";
  EXPECT_EQ(w.ContextBudget().TokensUsed, after);
  EXPECT_EQ(w.ContextBreakdown().Total, after);

  // With neither a session nor a window there is nothing to measure, and the status must say so
  // rather than report an empty context as "ok".
  contexttest::HostStub empty(nullptr);
  ProjectionState none(empty, "", "", "");
  WindowBudgets unknown(empty, none, {});
  EXPECT_EQ(unknown.ContextUsedTokens(), 0);
  EXPECT_EQ(unknown.ContextBudget().Status, "unmeasured");
}

}  // namespace
}  // namespace qm::agent
