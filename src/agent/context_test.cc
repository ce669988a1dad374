// Limits, standing blocks and snipping, budget notices, reports and receipts.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/context/standing_blocks.h"
#include "agent/turn_rig_test.h"
#include "event/recording_sink_test.h"
#include "store/paths.h"
#include "testing/temp_dir.h"
#include "tool_builtin/context_budget.h"

namespace qm::agent {
namespace {

// Fields not named here keep their defaults, so a test that needs LocalOnly, Name or ToolExecution
// sets it on the returned message.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// ---- Window and limits ----

provider::Usage Prompt(int64_t prompt, bool estimated = false, int64_t server_tools = 0, int64_t context = 0) {
  provider::Usage u;
  u.PromptTokens = prompt;
  u.TotalTokens = prompt;
  u.Estimated = estimated;
  u.ServerToolRequests = server_tools;
  u.ContextPromptTokens = context;
  return u;
}

// Each row fixes the limits derived from one window. For 200000 the trigger is 85% (170000), the
// hard ceiling is the window less 256 (199744), the checkpoint ceiling is half (100000) and the
// minimum savings a quarter (50000). The tail budget is not one fixed share: 4000 gives 400, a
// tenth, but 200000 gives 32768. A window of 0 means unknown: the other limits become 0 while the
// tail budget keeps 32768.
TEST(ContextLimitsTest, Table) {
  struct Case {
    int64_t window;
    int64_t trigger, hard, tail, checkpoint, savings;
  };
  for (const auto& c : std::vector<Case>{
           {4000, 3400, 3744, 400, 2000, 1000},
           {200000, 170000, 199744, 32768, 100000, 50000},
           {40000, 34000, 39744, 4000, 20000, 10000},
           {1000000, 850000, 999744, 98304, 500000, 250000},
           {0, 0, 0, 32768, 0, 0},
       }) {
    auto a = New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = c.window});
    EXPECT_EQ(a->ContextMgr().Window().effectiveContextWindow(), c.window);
    EXPECT_EQ(a->ContextMgr().Window().compactTrigger(), c.trigger) << c.window;
    EXPECT_EQ(a->ContextMgr().Window().hardInputCeiling(), c.hard) << c.window;
    EXPECT_EQ(a->ContextMgr().Window().recentTailBudget(), c.tail) << c.window;
    EXPECT_EQ(a->ContextMgr().Window().checkpointCeiling(), c.checkpoint) << c.window;
    EXPECT_EQ(a->ContextMgr().Window().exceptionalMinimumSavings(), c.savings) << c.window;
  }
  // With the compaction ablation set, the configured ratio does not decide the trigger: 0.9 of
  // 200000 would be 180000, yet the trigger is half the window, 100000.
  ablation::Set off({{std::string(ablation::kCompaction), true}});
  auto a = New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 200000, .CompactRatio = 0.9, .Ablation = off});
  EXPECT_EQ(a->ContextMgr().Window().compactTrigger(), 100000);
}

// With no configured window, the agent learns one from the prompt sizes the provider refuses or
// accepts, and the other limits then follow from the learned value.
TEST(ContextLimitsTest, LearnedWindow) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  // 3999 and the 4000 below pin the smallest rejection that counts. A smaller one is ignored, so
  // the window stays 0 and the tail budget stays at its value for an unknown window.
  a->ContextMgr().Window().noteRejectedPromptTokens(3999);
  EXPECT_EQ(a->ContextMgr().Window().effectiveContextWindow(), 0);
  EXPECT_EQ(a->ContextMgr().Window().recentTailBudget(), 32768);
  auto w = New(nullptr, nullptr, nullptr, nullptr, {});
  w->ContextMgr().Window().noteRejectedPromptTokens(4000);
  EXPECT_EQ(w->ContextMgr().Window().effectiveContextWindow(), 4000);
  EXPECT_EQ(w->ContextMgr().Window().compactTrigger(), 3400);
  EXPECT_EQ(w->ContextMgr().Window().hardInputCeiling(), 3744);

  auto b = New(nullptr, nullptr, nullptr, nullptr, {});
  b->ContextMgr().Window().noteRejectedPromptTokens(120000);
  // The lowest rejection wins whatever the order: after 120000, 100000 and 110000 the bound is
  // 100000. The accepted prompt of 90000 then sets the window, being a size known to fit.
  b->ContextMgr().Window().noteRejectedPromptTokens(100000);
  b->ContextMgr().Window().noteRejectedPromptTokens(110000);
  b->ContextMgr().Window().noteAcceptedPromptTokens(Prompt(90000));
  EXPECT_EQ(b->ContextMgr().Window().effectiveContextWindow(), 90000);
  EXPECT_EQ(b->ContextMgr().Window().ContextWindow(), 90000);
  // A larger accepted prompt raises the window only as far as the lowest rejection, so 110000
  // yields 100000.
  b->ContextMgr().Window().noteAcceptedPromptTokens(Prompt(110000));
  EXPECT_EQ(b->ContextMgr().Window().effectiveContextWindow(), 100000);
  // Estimated usage and usage with provider-side tools never raise the mark.
  auto c = New(nullptr, nullptr, nullptr, nullptr, {});
  c->ContextMgr().Window().noteRejectedPromptTokens(100000);
  c->ContextMgr().Window().noteAcceptedPromptTokens(Prompt(50000, true));
  c->ContextMgr().Window().noteAcceptedPromptTokens(Prompt(60000, false, 1));
  EXPECT_EQ(c->ContextMgr().Window().effectiveContextWindow(), 100000);
  // The latest request's usage also feeds the learned window, and a non-zero ContextPromptTokens
  // is used instead of PromptTokens: 40000 is taken here, not 70000.
  c->ContextMgr().Window().storeLatestRequestUsage(Prompt(70000, false, 0, 40000));
  EXPECT_EQ(c->ContextMgr().Window().effectiveContextWindow(), 40000);
}

// ---- Standing blocks and snipping ----

TEST(StandingBlocksTest, LeadingBlocks) {
  // Leading whitespace is skipped before the tag is looked for, and the opening is kept with its
  // attributes because it is part of a block's identity. Text before the tag, or a tab right after
  // the tag name, means there is no leading block.
  auto b = leadingTransientBlock("  <workspace root=\"/a\">\n/a\n</workspace>\nhello");
  ASSERT_TRUE(b);
  EXPECT_EQ(b->tag, "workspace");
  EXPECT_EQ(b->opening, "<workspace root=\"/a\">");
  EXPECT_FALSE(leadingTransientBlock("hello <workspace>x</workspace>"));
  EXPECT_FALSE(leadingTransientBlock("<workspace\troot>x</workspace>"));
}

// The list mixes the positions and kinds of message in which a repeated block can occur, so one
// call shows which copies may go. Only leading blocks of ordinary user messages are candidates.
TEST(StandingBlocksTest, Supersede) {
  const std::string ws = "<workspace>\n/a\n</workspace>\n";
  const std::string ws_b = "<workspace root=\"b\">\n/b\n</workspace>\n";
  const std::string hook = "<hook-context>\nh\n</hook-context>\n";
  // LocalOnly messages are passed over: this one keeps its block although a newer copy follows in
  // the last message.
  provider::Message local = Msg("user", ws + "local");
  local.LocalOnly = true;
  std::vector<provider::Message> m = {Msg("user", ws + hook + "first"),
                                      Msg("assistant", ws + "reply"),
                                      Msg("user", ws_b + "mid " + ws),
                                      Msg("user", ws),
                                      local,
                                      compactionSummaryMessage(ws),
                                      Msg("user", ws + ws + "last")};
  supersedeStandingState(m);
  EXPECT_EQ(m[0].Content, hook + "first") << "older copy dropped, the hook block stays";
  EXPECT_EQ(m[1].Content, ws + "reply") << "assistant messages are not examined";
  EXPECT_EQ(m[2].Content, ws_b + "mid " + ws) << "other attributes are another block; a block after text stays";
  EXPECT_EQ(m[3].Content, ws) << "nothing would remain: unchanged";
  EXPECT_EQ(m[4].Content, ws + "local");
  EXPECT_TRUE(m[5].Content.find("<workspace>") != std::string::npos);
  EXPECT_EQ(m[6].Content, ws + "last") << "the newest copy survives, a second copy in it goes";

  // This works on one message's text without knowing of later copies: the workspace block is
  // dropped and the hook block stays, matching the result for the first message above.
  EXPECT_EQ(StripSupersededUserBlocks(ws + hook + "text"), hook + "text");
  // For a user turn the floor is the text left once its leading workspace block is gone. Messages
  // of other roles come back unchanged.
  EXPECT_EQ(projectedUserTurnFloor(Msg("user", ws + "t")).Content, "t");
  EXPECT_EQ(projectedUserTurnFloor(Msg("assistant", ws + "t")).Content, ws + "t");
}

TEST(StandingBlocksTest, SnipToolResult) {
  std::string lines;
  // The last line gets no newline, so the text is exactly 200 lines with no empty piece at the end
  // to upset the counts below.
  for (int i = 1; i <= 200; ++i) lines += "line " + std::to_string(i) + (i < 200 ? "\n" : "");
  provider::Message m = Msg("tool", lines);
  m.Name = "grep";
  const auto& d = kReadOnlyToolSnip;
  std::string out = snipToolResult("", d.Head, d.Tail, d.HeadChars, d.TailChars, m);
  EXPECT_TRUE(out.starts_with("[snipped tool result — grep, " + std::to_string(lines.size()) +
                              " bytes; full original retained in the canonical transcript; showing first 80 lines and "
                              "last 12 lines]\nline 1\n"));
  EXPECT_NE(out.find("\nline 80\n[... 108 lines omitted ...]\nline 189\n"), std::string::npos);
  EXPECT_TRUE(out.ends_with("\nline 200"));

  // A single line leaves nothing to cut by lines, so the character limits apply: 10000 at the
  // front, 2000 at the back, and 30000 - 12000 = 18000 omitted.
  m.Content = std::string(30000, 'x');
  out = snipToolResult("spill.txt", d.Head, d.Tail, d.HeadChars, d.TailChars, m);
  EXPECT_TRUE(
      out.starts_with("[snipped tool result — grep, 30000 bytes; full original retained in spill.txt; single "
                      "large line truncated]\n" +
                      std::string(10000, 'x') + "\n[... 18000 bytes omitted ...]\n"));
  EXPECT_TRUE(out.ends_with("]\n" + std::string(2000, 'x')));

  // A cut inside a multi-byte character keeps whole characters; the count stays.
  m.Content = std::string(9999, 'a') + "é" + std::string(19999, 'b');
  out = snipToolResult("", d.Head, d.Tail, d.HeadChars, d.TailChars, m);
  EXPECT_NE(out.find("\n" + std::string(9999, 'a') + "\n[... 18000 bytes omitted ...]\n"), std::string::npos);

  // Too few lines for the line form: cut by bytes against the size.
  m.Content = std::string(500, 'a') + "\n" + std::string(500, 'b') + "\n" + std::string(498, 'c');
  const auto& w = kWritingToolSnip;
  out = snipToolResult("", w.Head, w.Tail, w.HeadChars, w.TailChars, m);
  EXPECT_NE(out.find("[... 375 bytes omitted ...]"), std::string::npos);
}

// How much of a tool result is kept depends on its execution record: a result with no record or
// with a clean exit stays whole, and one that timed out is reduced to its diagnostic lines or,
// lacking those, to its first and last lines.
TEST(StandingBlocksTest, KeptForProjection) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  std::string text;
  for (int i = 1; i <= 30; ++i) text += "out " + std::to_string(i) + "\n";
  provider::Message m = Msg("tool", text);
  EXPECT_EQ(keptForProjection(m).Content, text) << "no execution record";
  m.ToolExecution = provider::ToolExecution{};
  m.ToolExecution->State = "timed_out";
  m.ToolExecution->DiagnosticLines = {3, 7};
  EXPECT_EQ(keptForProjection(m).Content,
            "… 2 lines omitted …\nout 3\n… 3 lines omitted …\nout 7\n… 24 lines omitted …");
  // With no diagnostic lines recorded, the fallback shows the start and end of the output. The
  // empty piece after the final newline is not shown, so the result ends with "out 30".
  m.ToolExecution->DiagnosticLines.clear();
  std::string tail = keptForProjection(m).Content;
  EXPECT_TRUE(tail.starts_with("out 1\nout 2\nout 3\n… ")) << tail;
  EXPECT_TRUE(tail.ends_with("\nout 29\nout 30")) << tail;
  m.ToolExecution->State = "completed";
  m.ToolExecution->ExitCode = 0;
  EXPECT_EQ(keptForProjection(m).Content, text);

  // The failure tail keeps lines that name a failure, with their neighbours.
  std::string log;
  for (int i = 1; i <= 40; ++i) log += (i == 20 ? "FAIL: TestX" : "ok " + std::to_string(i)) + "\n";
  std::string snipped = snipFailureTail(log, 12);
  EXPECT_NE(snipped.find("ok 18\nok 19\nFAIL: TestX\nok 21\nok 22\n"), std::string::npos);
  // Snipping must be idempotent: text that has already been reduced and goes through again may not
  // shrink further or gain a second marker.
  EXPECT_EQ(snipFailureTail(snipped, 12), snipped);
  EXPECT_EQ(recordedTailLines(nullptr), 12);
}

// Declares its own limits through SnipHinter. It is also read-only, so the test shows that a hint
// takes precedence over the defaults for read-only tools. The four values differ from each other
// so that swapped fields would be noticed.
class HintedTool : public tool::Tool, public tool::SnipHinter {
 public:
  std::string Description() const override { return "d"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return ""; }
  std::string Name() const override { return "hinted"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return "{}"; }
  tool::SnipHint SnipHint() const override { return {5, 6, 7, 8}; }
};

// Gives no hint and is not read-only, so the choice has to rest on ReadOnly() alone.
class Writer : public tool::Tool {
 public:
  std::string Description() const override { return "d"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return ""; }
  std::string Name() const override { return "writer"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return "{}"; }
};

TEST(StandingBlocksTest, SnipStrategy) {
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<HintedTool>());
  tools->Add(std::make_shared<Writer>());
  auto a = New(nullptr, tools, nullptr, nullptr, {});
  EXPECT_EQ(snipStrategyFor(a->Tools().get(), "hinted"), (tool::SnipHint{5, 6, 7, 8}));
  EXPECT_EQ(snipStrategyFor(a->Tools().get(), "writer"), kWritingToolSnip);
  // A name that is not in the registry falls back to the read-only limits, the same 80, 12, 10000
  // and 2000 that the snipping test above works with.
  EXPECT_EQ(snipStrategyFor(a->Tools().get(), "nope"), (tool::SnipHint{80, 12, 10000, 2000}));
}

// The lookup compares the whole block, body included: the same tag with H in place of G is not a
// match. An empty block is never seen, although an empty string would be found in any text.
TEST(StandingBlocksTest, SeesStandingBlock) {
  auto s =
      std::make_shared<Session>(std::vector<provider::Message>{Msg("user", "<active-goal>\nG\n</active-goal>\ndo it")});
  auto a = New(nullptr, nullptr, s, nullptr, {});
  EXPECT_TRUE(a->ContextMgr().SeesStandingBlock("<active-goal>\nG\n</active-goal>"));
  EXPECT_FALSE(a->ContextMgr().SeesStandingBlock("<active-goal>\nH\n</active-goal>"));
  EXPECT_FALSE(a->ContextMgr().SeesStandingBlock(""));
}

// ---- Budget notices ----

tool::ContextBudget Used(int64_t used, int64_t trigger = 100000) {
  return {"ok", std::max<int64_t>(0, trigger - used), used, trigger, 120000, ""};
}

// The latch remembers the generation and the highest rung announced, so each rung speaks once per
// generation. The first rung is at 75% of the trigger: 74999 of 100000 is silent and 75000 speaks.
TEST(ContextBudgetTest, Ladder) {
  budgetNoticeLatch latch;
  ContextGeneration g{0, 0};
  // advanceBudgetNotice hands back the next latch instead of changing the one it is given, so
  // every step has to store it; otherwise each check would start again from the same rung.
  auto step = [&](int64_t used, ContextGeneration gen) {
    auto [text, next] = advanceBudgetNotice(latch, gen, Used(used));
    latch = next;
    return text;
  };
  EXPECT_EQ(step(74999, g), "");
  std::string r1 = step(75000, g);
  EXPECT_TRUE(
      r1.starts_with("<context-budget>\nAbout 25000 tokens of room remain before this conversation is "
                     "automatically compacted (75000 used of a 120000-token window; the fold triggers at "
                     "100000).\n"));
  EXPECT_TRUE(r1.ends_with("Call context_budget when you need the current figure.\n</context-budget>"));
  EXPECT_EQ(step(80000, g), "");
  EXPECT_EQ(step(70000, g), "") << "falling back announces nothing";
  EXPECT_EQ(step(92000, g),
            "<context-budget>\nAbout 8000 tokens of room remain before this conversation is automatically "
            "compacted.\nLand what you know now: state the current result, the exact next step, and any path, "
            "identifier, or number the summary would otherwise have to carry for you.\n</context-budget>");
  EXPECT_EQ(step(99000, g), "");
  // A fold restarts the ladder.
  EXPECT_TRUE(step(80000, {0, 1}).find("About 20000 tokens") != std::string::npos);
  // Crossing both rungs at the first check gives only the second.
  latch = {};
  EXPECT_TRUE(step(95000, {2, 1})
                  .starts_with("<context-budget>\nAbout 5000 tokens of room remain before this "
                               "conversation is automatically compacted.\nLand"));
  // An unknown budget leaves the latch alone.
  auto [none, same] = advanceBudgetNotice(latch, {9, 9}, tool::ContextBudget{"unmeasured", 0, 0, 0, 0, "x"});
  EXPECT_EQ(none, "");
  EXPECT_EQ(same.rung, 2);

  // The percentage is rounded down: 12345 of 50000 is 24.69% and shows as 24. The room left is
  // 50000 - 12345 = 37655.
  EXPECT_EQ(contextBudgetNoticeSummary(Used(12345, 50000)),
            "Context at 24% of the compaction threshold — the model was told it has about 37655 tokens of room left.");
  EXPECT_EQ(contextBudgetNoticeSummary(Used(150000)),
            "Context at 150% of the compaction threshold — the model was told it has about 0 tokens of room left.");
  EXPECT_EQ(contextBudgetNoticeSummary({}), "Context budget unmeasured; the model was not notified.");
}

TEST(ContextBudgetTest, AgentBudget) {
  auto s = std::make_shared<Session>(std::vector<provider::Message>{Msg("user", std::string(4000, 'x'))});
  // The compaction point is 85% of the window, 8500, and the remaining room is measured to that
  // point, not to the end of the window.
  auto a = New(nullptr, nullptr, s, nullptr, {.ContextWindow = 10000});
  tool::ContextBudget b = a->ContextMgr().Window().ContextBudget();
  EXPECT_EQ(b.Status, "ok");
  EXPECT_EQ(b.CompactAt, 8500);
  EXPECT_EQ(b.Window, 10000);
  EXPECT_EQ(b.TokensUsed, a->ContextMgr().Window().ContextUsedTokens());
  EXPECT_EQ(b.TokensRemaining, 8500 - b.TokensUsed);

  // Same session, no window: the status and reason tell a reader that the zeros mean unmeasured
  // rather than full, and no notice is produced.
  auto none = New(nullptr, nullptr, s, nullptr, {});
  EXPECT_EQ(none->ContextMgr().Window().ContextBudget(),
            (tool::ContextBudget{"unmeasured", 0, 0, 0, 0,
                                 "the active provider declares no context window, so compaction is disabled"}));
  EXPECT_EQ(none->ContextMgr().Window().contextBudgetNotice(), "");
}

// ---- Reports and receipts ----

class ReceiptTest : public ::testing::Test {
 protected:
  testing::TempDir dir;
  std::string path = (dir.Path() / "a.jsonl").string();
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  SessionPtr session = std::make_shared<Session>(
      std::vector<provider::Message>{Msg("system", "be brief"), Msg("user", "hello"), Msg("assistant", "hi")});
  AgentPtr a = New(nullptr, nullptr, session, sink,
                   {.ModelRef = "p/m", .ContextWindow = 100000, .SessionPath = path, .WorkspaceID = "ws"});

  // Adds the comparison result as 0 or 1, so other event kinds do not disturb the count.
  int Maintenance() {
    int n = 0;
    for (const auto& e : sink->Events()) n += e.Kind == event::Kind::kContextMaintenance;
    return n;
  }
};

TEST_F(ReceiptTest, OneOutcomePerInput) {
  const std::string h1 =
      a->ContextMgr().Projection().contextMaintenanceInputHash(a->ContextMgr().Projection().modelVisibleMessages());
  EXPECT_EQ(h1.size(), 64u);
  // An empty input hash records nothing. The next call therefore still produces generation 1 and
  // the first maintenance event.
  a->ContextMgr().Projection().recordContextMaintenanceOutcome("", "", "", "failed", "summarizer down");
  a->ContextMgr().Projection().recordContextMaintenanceOutcome(h1, "pressure", "summary", "failed", "summarizer down");
  CompactionState st = a->ContextMgr().Projection().compactionStateCopy();
  EXPECT_EQ(st.Generation, 1u);
  ASSERT_TRUE(st.LastReceipt);
  // The operation id joins status, action and generation, so it depends on the outcome having been
  // counted first.
  EXPECT_EQ(st.LastReceipt->OperationID, "failed-summary-1");
  EXPECT_EQ(st.LastReceipt->InputHash, h1);
  EXPECT_EQ(st.LastReceipt->BlockedInputHash, h1);
  EXPECT_EQ(Maintenance(), 1);
  EXPECT_EQ(LoadCompactionState(path)->state.LastReceipt, st.LastReceipt) << "saved";
  EXPECT_EQ(a->ContextMgr().Projection().contextMaintenanceBlocked(h1),
            std::make_pair(true, std::string("summarizer down")));
  EXPECT_TRUE(a->ContextMgr().ContextMaintenanceSnapshot().Blocked);
  EXPECT_EQ(a->ContextMgr().ContextReport().BlockedReason, "summarizer down");

  // A changed context is no longer blocked; its own failure is recorded anew.
  session->Add(Msg("user", "more"));
  const std::string h2 =
      a->ContextMgr().Projection().contextMaintenanceInputHash(a->ContextMgr().Projection().modelVisibleMessages());
  EXPECT_NE(h1, h2);
  EXPECT_FALSE(a->ContextMgr().Projection().contextMaintenanceBlocked(h2).first);
  EXPECT_FALSE(a->ContextMgr().ContextMaintenanceSnapshot().Blocked);
  // "declined" is stored as "blocked", and an empty action is treated as "summary"; together with
  // generation 2 that gives the id blocked-summary-2.
  a->ContextMgr().Projection().recordContextMaintenanceOutcome(h2, "overflow", "", "declined", "too small");
  st = a->ContextMgr().Projection().compactionStateCopy();
  EXPECT_EQ(st.Generation, 2u);
  EXPECT_EQ(st.LastReceipt->Status, "blocked");
  EXPECT_EQ(st.LastReceipt->Trigger, "overflow");
  EXPECT_EQ(Maintenance(), 2);
  const event::ContextMaintenance m = *sink->Events().back().Maintenance;
  EXPECT_EQ(m.Status, "blocked");
  EXPECT_EQ(m.OperationID, "blocked-summary-2");
  EXPECT_EQ(m.Reason, "too small");

  // A reload keeps the blocked state.
  auto again = New(nullptr, nullptr, session, nullptr,
                   {.ModelRef = "p/m", .ContextWindow = 100000, .SessionPath = path, .WorkspaceID = "ws"});
  EXPECT_TRUE(again->ContextMgr().Projection().contextMaintenanceBlocked(h2).first);
  // The same messages under another model give another input hash.
  auto other = New(nullptr, nullptr, session, nullptr, {.ModelRef = "p/other", .WorkspaceID = "ws"});
  EXPECT_NE(
      other->ContextMgr().Projection().contextMaintenanceInputHash(a->ContextMgr().Projection().modelVisibleMessages()),
      h2);
}

// A hold can be stored in the state's own fields with no receipt. Both the hash check and the
// snapshot must honour it, and it ends like any other once the messages change.
TEST_F(ReceiptTest, BlockedWithoutReceipt) {
  const std::string h =
      a->ContextMgr().Projection().contextMaintenanceInputHash(a->ContextMgr().Projection().modelVisibleMessages());
  CompactionState s;
  s.BlockedInputHash = h;
  s.BlockedReason = "held";
  s.PromptCacheKey = a->ContextMgr().Projection().currentPromptCacheKey();
  ASSERT_TRUE(SaveCompactionState(path, s));
  // Binding the path again makes the agent load the state just written to disk, which replaces
  // what it held in memory.
  a->ContextMgr().Projection().BindSessionPath(path, true);
  EXPECT_EQ(a->ContextMgr().Projection().contextMaintenanceBlocked(h), std::make_pair(true, std::string("held")));
  // An empty hash asks whether any hold exists, without comparing inputs.
  EXPECT_TRUE(a->ContextMgr().Projection().contextMaintenanceBlocked("").first);
  EXPECT_TRUE(a->ContextMgr().ContextMaintenanceSnapshot().Blocked);
  session->Add(Msg("user", "more"));
  EXPECT_FALSE(a->ContextMgr()
                   .Projection()
                   .contextMaintenanceBlocked(a->ContextMgr().Projection().contextMaintenanceInputHash(
                       a->ContextMgr().Projection().modelVisibleMessages()))
                   .first);
}

// The report and snapshot are read from a hand-written receipt, so the expected numbers do not
// depend on a real compaction having run.
TEST_F(ReceiptTest, ReportAndBreakdown) {
  CompactionState s;
  s.PromptCacheKey = a->ContextMgr().Projection().currentPromptCacheKey();
  ContextMaintenanceReceipt r;
  r.OperationID = "summary-1-x";
  r.Status = "applied";
  r.Action = "summary";
  r.Trigger = "pressure";
  r.InputTokens = 900;
  r.ResultTokens = 300;
  r.SavedTokens = 600;
  s.LastReceipt = r;
  ASSERT_TRUE(SaveCompactionState(path, s));
  a->ContextMgr().Projection().BindSessionPath(path, true);
  a->ContextMgr().Projection().SetCacheState("cold");
  agent::ContextReport rep = a->ContextMgr().ContextReport();
  EXPECT_EQ(rep.Window, 100000);
  EXPECT_EQ(rep.HardCeiling, 99744);
  EXPECT_EQ(rep.FoldThreshold, 85000);
  EXPECT_EQ(rep.LastTrigger, "pressure");
  // The mode is derived from the receipt: an applied "summary" action reads as "summarized".
  EXPECT_EQ(rep.LastMode, "summarized");
  EXPECT_EQ(rep.LastSource, 900);
  EXPECT_EQ(rep.LastResult, 300);
  EXPECT_EQ(rep.CacheState, "cold");
  // The saved state has a receipt but no projection, and a receipt alone does not make the context
  // count as projected.
  EXPECT_FALSE(rep.Projected);
  // One twentieth of the 100000 window.
  EXPECT_EQ(rep.UserTurnKeepBudget, 5000);
  EXPECT_EQ(rep.BlockedReason, "");

  agent::ContextMaintenanceSnapshot snap = a->ContextMgr().ContextMaintenanceSnapshot();
  EXPECT_EQ(snap.CheckpointState, "none");
  EXPECT_EQ(snap.LastSavedTokens, 600);
  EXPECT_FALSE(snap.Blocked);
  EXPECT_EQ(snap.FoldTrigger, 85000);
  // Headroom is measured to the hard ceiling, 99744, and not to the fold trigger at 85000.
  EXPECT_EQ(snap.Headroom, snap.HardInputCeiling - snap.ProjectedTokens);

  agent::ContextBreakdown b = a->ContextMgr().Window().ContextBreakdown();
  EXPECT_GT(b.System, 0);
  // The agent was built without a tool registry, so there are no schemas to count. The other parts
  // follow from the system, user and assistant messages of the fixture.
  EXPECT_EQ(b.Tools, 0);
  EXPECT_GT(b.User, 0);
  EXPECT_GT(b.Reply, 0);
  EXPECT_EQ(b.Output, 0);
  EXPECT_EQ(b.Total, a->ContextMgr().Window().ContextUsedTokens());
  EXPECT_EQ(b.Window, 100000);
  EXPECT_EQ(ToJSON(agent::ContextBreakdown{}),
            R"({"system":0,"tools":0,"user":0,"reply":0,"output":0,"total":0,"window":0})");
}

TEST_F(ReceiptTest, Telemetry) {
  // Numeric fields left out are printed as 0 instead of being dropped, so the detail line always
  // has the same keys.
  compactionTelemetry t{.trigger = "pressure", .cache = "warm", .mode = "degraded", .src = 10, .errType = "timeout"};
  a->ContextMgr().Projection().emitCompactionTelemetry(t);
  ASSERT_FALSE(sink->Events().empty());
  const event::Event e = sink->Events().back();
  EXPECT_EQ(e.Text, "compaction telemetry");
  EXPECT_EQ(e.Detail,
            "trigger=pressure mode=degraded cache=warm src=10 fold=0 spans=0 proj=0 in=0 out=0 hit=0 miss=0 write=0 "
            "reqs=0 user_kept=0 user_dropped=0 err_type=timeout");
  size_t n = sink->Events().size();
  t.mode = "summarized";
  a->ContextMgr().Projection().emitCompactionTelemetry(t);
  EXPECT_EQ(sink->Events().size(), n) << "a failed fold that did not degrade only logs";
}

// A real turn: the first step crosses rung 1, the notice joins the
// transcript once and the user sees its summary; the model's context_budget
// call is answered by the agent running it.
TEST(ContextBudgetTurnTest, NoticeAndTool) {
  auto tools = std::make_shared<tool::Registry>();
  tools->Add(std::make_shared<tool::builtin::ContextBudgetTool>());
  auto sink = std::make_shared<event::RecordingSink>();
  auto session = std::make_shared<Session>();
  // Each inner list is one model reply: the first asks for the tool, the second ends the turn. The
  // turn thus has two steps, which gives a repeated notice the chance to show up.
  auto provider = std::make_shared<ChunkScriptProvider>(
      std::vector<std::vector<provider::Chunk>>{{CallChunk("c1", "context_budget", "{}")}, {TextChunk("done")}});
  auto a = New(provider, tools, session, sink, {.ContextWindow = 10000});
  // The prompt must bring the count to at least 6375 tokens, 75% of the 8500 trigger, or no notice
  // would be due. Run returns a false value on success.
  ASSERT_FALSE(a->Run(Background(), std::string(26000, 'x')));

  int notices = 0;
  std::string budget_result;
  for (const auto& m : session->Snapshot()) {
    if (m.Role == "user" && m.Content.starts_with(kMidTurnNoticePrefix)) {
      ++notices;
      EXPECT_TRUE(m.Content.substr(kMidTurnNoticePrefix.size()).starts_with("<context-budget>\nAbout "));
    }
    if (m.Role == "tool") budget_result = m.Content;
  }
  EXPECT_EQ(notices, 1);
  // The token counts are matched as digits only, since they depend on the estimate; the trigger
  // and window are exact.
  EXPECT_THAT(
      budget_result,
      ::testing::MatchesRegex(
          R"(\{"status":"ok","tokens_remaining":[0-9]+,"tokens_used":[0-9]+,"compact_at":8500,"window":10000\})"));
  int summaries = 0;
  for (const auto& e : sink->Events()) {
    if (e.Kind == event::Kind::kNotice && e.Text.starts_with("Context at ")) {
      ++summaries;
      EXPECT_EQ(e.Level, event::Level::kWarn);
    }
  }
  EXPECT_EQ(summaries, 1);

  // Without a window: unmeasured, and no notice.
  auto quiet_session = std::make_shared<Session>();
  // The tool registry is shared with the first agent, yet the answer differs, because the tool
  // reports the budget of whichever agent is running it.
  auto quiet = New(std::make_shared<ChunkScriptProvider>(std::vector<std::vector<provider::Chunk>>{
                       {CallChunk("c1", "context_budget", "{}")}, {TextChunk("done")}}),
                   tools, quiet_session, nullptr, {});
  ASSERT_FALSE(quiet->Run(Background(), std::string(26000, 'x')));
  auto t = quiet_session->Snapshot();
  ASSERT_GE(t.size(), 3u);
  EXPECT_EQ(
      t[2].Content,
      R"({"status":"unmeasured","reason":"the active provider declares no context window, so compaction is disabled"})");
}

}  // namespace
}  // namespace qm::agent
