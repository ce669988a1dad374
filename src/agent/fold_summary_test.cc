// Table tests of the fold's budgets, acceptance rules, coverage check,
// input shaping, degraded digest and the maintenance decision's refusals.
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context/fold.h"
#include "provider/test_print.h"

namespace qm::agent {
namespace {

// Checks the fold's rules against exact numbers and messages, using agents built without a
// provider. Small helpers make plain, tool call and tool result messages, and each test feeds them
// to the context manager's parts or to free functions. The window size drives most of the expected
// values, so a changed ratio or floor shows up here as a changed number. Sessions are shared
// between agents only in the last test.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// An assistant message with empty text and one call. Its id must equal that of the ResultMsg
// answering it for the two to form a pair.
provider::Message CallMsg(std::string id, std::string name, std::string args) {
  provider::Message m = Msg("assistant", "");
  provider::ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  m.ToolCalls.push_back(std::move(c));
  return m;
}

provider::Message ResultMsg(std::string id, std::string name, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  return m;
}

// A ratio of 0 leaves the default ceiling in force, which the acceptance table shows as 50000 for
// a window of 100000.
AgentPtr AgentWith(int64_t window, double ceiling_ratio = 0) {
  Options o;
  o.ContextWindow = window;
  o.CheckpointCeilingRatio = ceiling_ratio;
  return New(nullptr, nullptr, std::make_shared<Session>(), nullptr, o);
}

TEST(FoldBudgetTest, BudgetsFollowTheWindow) {
  // 32768 - 16384 - 1500 leaves 14884, and the expected value is 256 lower. With 14000 in place of
  // 1500 the same sum gives 2128, which is under the minimum and so becomes 0.
  EXPECT_EQ(summaryInputBudgetFor(32768, 16384, 1500), 14628);
  EXPECT_EQ(summaryInputBudgetFor(32768, 16384, 14000), 0);  // below 4000
  EXPECT_EQ(summaryInputBudgetFor(0, 16384, 10), 0);
  struct Row {
    int64_t window, index, recall;
  };
  // The index gets 1% of the window but at least 256, and recall 10% but at least 2000. A window
  // of 20000 would give an index of 200, raised to 256; 15000 would give a recall of 1500, raised
  // to 2000. An unknown window of 0 gets both floors.
  for (Row r : {Row{200000, 2000, 20000}, Row{20000, 256, 2000}, Row{100000, 1000, 10000}, Row{15000, 256, 2000},
                Row{0, 256, 2000}}) {
    SCOPED_TRACE(r.window);
    auto a = AgentWith(r.window);
    EXPECT_EQ(a->ContextMgr().Folds().foldIndexBudget(), r.index);
    EXPECT_EQ(a->ContextMgr().Recall().recallBudget(), r.recall);
  }
  // A window without a provider: the answer's reserve is the plain 16384.
  auto a = AgentWith(32768);
  // The fixed cost is the system prompt plus an empty user message, so the expected budget is
  // computed from the same estimate instead of a number that shifts with the prompt's wording.
  provider::Message sys = Msg("system", std::string(kSummarizerSystemPrompt));
  EXPECT_EQ(
      a->ContextMgr().Folds().summaryInputBudget(""),
      summaryInputBudgetFor(32768, 16384, a->ContextMgr().Window().estimatedPromptTokens({sys, Msg("user", "")})));
}

// Order matters because a candidate can break several rules and only one reason is reported. The
// 90000 to 80000 row has a prefix of 60000, over the 50000 ceiling, so it is judged by savings:
// 10000 is short of 25000. The 120000 to 90000 row saves 30000 and passes that, then fails on the
// trigger. Forced rows skip the savings and ceiling rules, as 80000 to 79000 shows, but an
// overflow candidate of 90000 still fails on the trigger.
TEST(FoldAcceptanceTest, TheFirstMatchingRowDecides) {
  struct Row {
    const char* trigger;
    bool forced;
    int64_t before, candidate, prefix;
    double ceiling_ratio;
    const char* reason;  // "" accepts
  };
  // W = 100000: trigger 85000, checkpoint ceiling 50000 (90000 at ratio 0.9), savings 25000.
  const Row rows[] = {
      {"pressure", false, 1000, 1000, 0, 0, "candidate would not reduce tokens (1000 >= 1000)"},
      {"manual", true, 80000, 79000, 60000, 0, ""},
      {"pressure", false, 90000, 80000, 60000, 0, "fixed-prefix exception requires ≥25000 token savings, got 10000"},
      {"pressure", false, 120000, 90000, 60000, 0, "candidate 90000 still at or above trigger 85000"},
      {"pressure", false, 120000, 70000, 60000, 0, ""},
      {"pressure", false, 90000, 60000, 1000, 0,
       "candidate 60000 exceeds checkpoint ceiling 50000 (protected content too large)"},
      {"overflow", true, 100000, 60000, 1000, 0, ""},
      {"overflow", true, 100000, 90000, 1000, 0, "forced candidate 90000 still at or above trigger 85000"},
      {"pressure", false, 100000, 86000, 1000, 0.9, "candidate 86000 still at or above trigger 85000"},
      {"pressure", false, 100000, 40000, 1000, 0, ""},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.reason);
    auto a = AgentWith(100000, r.ceiling_ratio);
    Error err = a->ContextMgr().Folds().acceptCheckpointCandidate(r.trigger, r.forced, r.before, r.candidate, r.prefix);
    if (std::string_view(r.reason).empty()) {
      EXPECT_FALSE(err) << err;
      continue;
    }
    ASSERT_TRUE(err);
    // One refusal is checked in three forms: the sentinel callers match on, the full message with
    // its prefix, and the bare reason with the prefix removed.
    EXPECT_TRUE(Is(err, kCheckpointRejected));
    EXPECT_EQ(err.Message(), std::string("checkpoint candidate rejected: ") + r.reason);
    EXPECT_EQ(CompactionDeclineReason(err), r.reason);
  }
}

TEST(FoldCoverageTest, ChangedFilesAndFailuresOfTheFold) {
  std::vector<provider::Message> fold = {
      CallMsg("w1", "write_file", R"({"path":"src/a.go","content":"x"})"),
      ResultMsg("w1", "write_file", "wrote src/a.go"),
      CallMsg("w2", "write_file", R"({"path":"docs/b.md","content":"x"})"),
      ResultMsg("w2", "write_file", "wrote docs/b.md"),
      CallMsg("w3", "write_file", R"({"path":"docs/c.md","content":"x"})"),
      ResultMsg("w3", "write_file", "error: disk full"),  // a failed write changes nothing
      CallMsg("b1", "bash", R"({"command":"go test ./... -run TestX"})"),
      ResultMsg("b1", "bash", "error: exit status 1"),
      CallMsg("b2", "bash", R"({"command":"ls"})"),
      ResultMsg("b2", "bash", "a b"),
  };
  // write_file names the paths it writes, so its successes become changed files. bash is neither
  // read-only nor tied to named paths, so it adds none here.
  auto facts = [](std::string_view name) {
    return evidence::ToolFacts{.ReadOnly = name != "write_file" && name != "bash",
                               .WritesNamedPaths = name == "write_file"};
  };
  foldCoverage c = foldFacts(fold, facts);
  // Paths come back sorted, not in call order. The failed write of docs/c.md is in neither list,
  // and the failing command is cut to its first two words.
  EXPECT_EQ(c.changedFiles, (std::vector<std::string>{"docs/b.md", "src/a.go"}));
  EXPECT_EQ(c.failures, (std::vector<std::string>{"go test"}));

  // Matching ignores case and accepts a bare file name: "B.MD" covers docs/b.md and "GO TEST"
  // covers the failure. Only src/a.go is left, so one change is lost but not every one.
  c = measureFoldCoverage(fold, facts, "Updated B.MD; the GO TEST run failed");
  EXPECT_EQ(c.missingFiles, (std::vector<std::string>{"src/a.go"}));
  EXPECT_TRUE(c.missingFailures.empty());
  EXPECT_TRUE(c.LostAChange());
  EXPECT_FALSE(c.LostEveryChange());
  EXPECT_EQ(c.Reason(), "changed files not mentioned: src/a.go");

  c = measureFoldCoverage(fold, facts, "nothing useful");
  EXPECT_TRUE(c.LostEveryChange());
  EXPECT_EQ(c.Reason(), "changed files not mentioned: docs/b.md, src/a.go; failures not mentioned: go test");
  EXPECT_EQ(coverageRetryInstruction(c),
            "The previous digest of these messages dropped facts that must survive. Rewrite it, keeping everything it "
            "had right and additionally covering:\n"
            "- the change made to docs/b.md: what was changed and why\n"
            "- the change made to src/a.go: what was changed and why\n"
            "- the failure of `go test`: what failed and how it was resolved, or that it was not\n");

  // Backslashes split paths too, and a trailing slash does not hide the last folder name. A last
  // part of "." is too common to count alone, so "src/." must appear in full.
  EXPECT_TRUE(mentionsPath("edited main.go", "C:\\src\\Main.go"));
  EXPECT_TRUE(mentionsPath("the build/ folder", "out/build/"));
  EXPECT_TRUE(mentionsPath("see src/.", "src/."));
  EXPECT_FALSE(mentionsPath("see . and /", "src/."));
  EXPECT_FALSE(mentionsPath("nothing", "src/a.go"));
}

TEST(FoldShapingTest, StepsChangeOnlyWhatCrossesTheirThresholds) {
  auto a = AgentWith(100000);
  // 1023 and 1024 bytes stand on either side of the limit: the shorter result passes unchanged,
  // the longer one is snipped and says where the original is kept.
  std::vector<provider::Message> small = {ResultMsg("t", "grep", std::string(1023, 'x'))};
  std::vector<provider::Message> large = {ResultMsg("t", "grep", std::string(1024, 'x'))};
  EXPECT_EQ(a->ContextMgr().Folds().shortenFoldForSummary(small)[0].Content, small[0].Content);
  std::string snipped = a->ContextMgr().Folds().shortenFoldForSummary(large)[0].Content;
  EXPECT_LT(snipped.size(), 1024u);
  EXPECT_NE(snipped.find("full original retained in the canonical transcript"), std::string::npos) << snipped;
  // A failed result stays whole while the policy keeps errors.
  std::vector<provider::Message> failed = {ResultMsg("t", "bash", "error: " + std::string(2000, 'x'))};
  EXPECT_EQ(a->ContextMgr().Folds().shortenFoldForSummary(failed)[0].Content, failed[0].Content);

  // The JSON around the x's takes 8 bytes, hence the subtraction. At 511 bytes the arguments stay
  // as they are; at 512 they shrink to their key names and a count.
  std::string args511 = R"({"a":")" + std::string(511 - 8, 'x') + R"("})";
  std::string args512 = R"({"a":")" + std::string(512 - 8, 'x') + R"("})";
  ASSERT_EQ(args511.size(), 511u);
  EXPECT_EQ(
      a->ContextMgr().Folds().compressFoldArgsForSummary({CallMsg("c", "edit", args511)})[0].ToolCalls[0].Arguments,
      args511);
  EXPECT_EQ(
      a->ContextMgr().Folds().compressFoldArgsForSummary({CallMsg("c", "edit", args512)})[0].ToolCalls[0].Arguments,
      "{a} (1 keys)");

  // Omitting needs 2000 tokens of room beside its marker.
  std::vector<provider::Message> many;
  for (int i = 0; i < 30; ++i) many.push_back(Msg("user", std::string(800, 'a' + i % 26)));
  // The marker is measured with the same estimator, so the two limits below leave exactly 1999 and
  // 3000 tokens of room besides it.
  const int64_t marker =
      a->ContextMgr().Folds().summaryInputTokens({Msg("user",
                                                      "[... 0 messages of this part omitted to fit the "
                                                      "summarizer; the originals are retained in the canonical "
                                                      "transcript ...]")});
  EXPECT_EQ(a->ContextMgr().Folds().omitLowValueForSummary(many, 1999 + marker).size(), many.size());
  auto omitted = a->ContextMgr().Folds().omitLowValueForSummary(many, 3000 + marker);
  ASSERT_LT(omitted.size(), many.size());
  // The cut is taken from the middle: the first and last messages must survive, with a marker
  // telling the reader that some are gone.
  EXPECT_EQ(omitted.front().Content, many.front().Content);
  EXPECT_EQ(omitted.back().Content, many.back().Content);
  bool marked = false;
  for (const auto& m : omitted) marked |= m.Content.find("messages of this part omitted") != std::string::npos;
  EXPECT_TRUE(marked);
  // A second marker's worth of tokens is allowed as slack above the limit.
  EXPECT_LE(a->ContextMgr().Folds().summaryInputTokens(omitted), 3000 + marker + marker);
}

// The summariser input's estimate, taken a message at a time, is that of the
// one rendered message it sends, CJK text and broken UTF-8 included.
TEST(FoldShapeTest, TheInputEstimateIsThatOfTheRenderedTranscript) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 32000});
  // A calibration without CJK text, so that CJK runes are counted apart.
  a->ContextMgr().Window().outputState().setPromptTokenCalibration(1000, {.requestChars = 4000, .compactChars = 3000});
  // Each of these two messages has a field that could make the estimate and the renderer disagree
  // on which text counts: the LocalOnly flag, and RawContent that differs from Content.
  provider::Message local = Msg("user", "hidden");
  local.LocalOnly = true;
  provider::Message raw = Msg("tool", "short");
  raw.RawContent = "the full output";
  const std::vector<std::vector<provider::Message>> cases = {
      {Msg("user", "plain")},
      {Msg("system", "s"), Msg("user", "漢字かなカナ한글 and more"), CallMsg("c", "edit", R"({"路径":"a"})"), raw},
      {Msg("user", std::string("cut \xE6\xBC") + "\n"), Msg("assistant", "\xF0\x9F"), Msg("user", "\x80tail")},
      {local},
  };
  for (const auto& m : cases) {
    SCOPED_TRACE(m.size());
    provider::Message rendered;
    rendered.Role = "user";
    rendered.Content = renderTranscript(m);
    // Both sides must be exactly equal. A drift would let input pass the budget check and still be
    // too large once rendered.
    EXPECT_EQ(a->ContextMgr().Folds().summaryInputTokens(m),
              a->ContextMgr().Window().estimatedPromptTokens({rendered}));
  }
}

TEST(FoldDegradeTest, OnlyAMustFitFoldThatWasNotCancelledDegrades) {
  auto a = AgentWith(100000);
  std::vector<provider::Message> forty(40, Msg("assistant", "x"));
  // A timeout on a fold that must fit is not an error: a fixed text stands in for the summary,
  // carrying the message count, 40 here.
  auto [r, err] = a->ContextMgr().Folds().degradeFoldSummary(true, forty, kDeadlineExceeded, foldSummaryResult{});
  EXPECT_FALSE(err);
  EXPECT_EQ(r.mode, "degraded");
  EXPECT_EQ(r.summary,
            "40 earlier message(s) were folded here to free context, but the automatic summary was unavailable. Ask "
            "the user if you need details from before this point.");
  EXPECT_TRUE(
      Is(a->ContextMgr().Folds().degradeFoldSummary(true, forty, kCanceled, foldSummaryResult{}).second, kCanceled));
  Error boom = Error::New("boom");
  // A fold that need not fit returns the original error unchanged.
  EXPECT_EQ(a->ContextMgr().Folds().degradeFoldSummary(false, forty, boom, foldSummaryResult{}).second.Message(),
            "boom");
}

TEST(MaintenanceDecisionTest, NothingToFoldAndAnUnknownWindow) {
  auto session = std::make_shared<Session>();
  session->Add(Msg("user", "hi"));  // the pinned first turn, nothing behind it
  Options o;
  o.ContextWindow = 4000;
  auto a = New(nullptr, nullptr, session, nullptr, o);
  Error err = a->ContextMgr().CompactNow(Background(), "");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "checkpoint candidate rejected: no foldable region remains");
  auto st = a->ContextMgr().Projection().compactionStateCopy();
  // The refusal is also written to the compaction state, so a blocked manual run leaves a receipt.
  // The ASSERT guards the dereferences that follow.
  ASSERT_TRUE(st.LastReceipt);
  EXPECT_EQ(st.LastReceipt->Status, "blocked");
  EXPECT_EQ(st.LastReceipt->Trigger, "manual");

  // Overflow with nothing foldable fails with the exceeds-limit sentinel.
  auto b = New(nullptr, nullptr, session, nullptr, o);
  auto over = b->ContextMgr().Prepare(Background(), {"overflow", "", true});
  ASSERT_FALSE(over);
  EXPECT_TRUE(Is(over.error(), kContextOverflowCompactionFailed));
  EXPECT_EQ(over.error().Message(),
            "context exceeds provider limit and compaction failed: context is above the maintenance threshold but no "
            "foldable region remains");

  // Default options leave the window at 0. With no limit to measure against, even an overflow
  // request succeeds and returns the single message.
  auto unknown = New(nullptr, nullptr, session, nullptr, Options{});
  auto p = unknown->ContextMgr().Prepare(Background(), {"overflow", "", true});
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ(p->messages.size(), 1u);
}

}  // namespace
}  // namespace qm::agent
