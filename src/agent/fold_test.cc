// The summary fold's region planning, keep rules, rendering and the
// summariser call.
#include "agent/context/fold.h"

#include <gtest/gtest.h>

#include "agent/agent.h"
#include "agent/turn_rig_test.h"
#include "event/recording_sink_test.h"

namespace qm::agent {
namespace {

// Sizes matter more than words in these tests: the estimate works out at four bytes a token, so
// 7000 bytes of content count as 1750.
provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Puts one tool call per id into a single assistant message, which lets a test fail one call of a
// pair. The text stays empty and the arguments hold a single key; the rendering test relies on
// both.
provider::Message Call(std::vector<std::string> ids) {
  provider::Message m = Msg("assistant", "");
  for (auto& id : ids) {
    provider::ToolCall c;
    c.ID = id;
    c.Name = "bash";
    c.Arguments = R"({"command":"make"})";
    m.ToolCalls.push_back(c);
  }
  return m;
}

// An id that no call in the list carries makes a stray result. ToolExecution stays unset, so a
// test that wants a recorded failure sets it itself.
provider::Message ResultMsg(std::string id, std::string content) {
  provider::Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = "bash";
  return m;
}

TEST(FoldTest, PinnedPrefix) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(a->ContextMgr().Folds().pinnedPrefixLen({Msg("system", "s"), Msg("user", "short"), Msg("assistant", "x")}),
            2);
  EXPECT_EQ(a->ContextMgr().Folds().pinnedPrefixLen({Msg("user", "short")}), 1);
  EXPECT_EQ(a->ContextMgr().Folds().pinnedPrefixLen({Msg("system", "s"), Msg("user", std::string(7000, 'x'))}), 1);
  // An earlier summary in the place of the first user turn is not pinned.
  EXPECT_EQ(a->ContextMgr().Folds().pinnedPrefixLen({Msg("system", "s"), compactionSummaryMessage("x")}), 1);
  auto w = New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 32000});
  EXPECT_FALSE(
      w->ContextMgr().Folds().fixedPinnableUserTurn(Msg("user", std::string(7000, 'x'))));  // 1750 > min(1500, 4800)
  // 6000 bytes are exactly 1500 tokens: the limit itself still counts as pinnable.
  EXPECT_TRUE(w->ContextMgr().Folds().fixedPinnableUserTurn(Msg("user", std::string(6000, 'x'))));
}

TEST(FoldTest, PlanWithoutWindow) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  std::vector<provider::Message> m = {Msg("system", "s"), Msg("user", "u"),  Msg("assistant", "a"),
                                      Call({"c1"}),       ResultMsg("c1", "r"), Msg("assistant", "b")};
  // Two recent messages put the start at index 4, the result of c1, so it steps back to the call
  // at 3. That leaves index 2 alone between the pinned prefix and the tail, and such a plan is not
  // ok.
  auto p = a->ContextMgr().Folds().planCompaction(m, 2, false);
  EXPECT_EQ(p.pinned, 2);
  EXPECT_EQ(p.tailStart, 3) << "the tail may not begin with a tool result";
  EXPECT_FALSE(p.ok);
  EXPECT_TRUE(a->ContextMgr().Folds().planCompaction(m, 1, false).ok);
}

TEST(FoldTest, PlanWithWindow) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 20000});  // tail budget 2000 tokens
  std::vector<provider::Message> m = {Msg("system", "s"), Msg("user", "u")};
  for (int i = 0; i < 20; ++i) m.push_back(Msg(i % 2 ? "assistant" : "user", std::string(2000, 'x')));  // 500 tokens
  auto p = a->ContextMgr().Folds().planCompaction(m, 2, false);
  EXPECT_EQ(p.pinned, 2);
  EXPECT_TRUE(p.ok);
  // Four messages of 500 tokens fill the budget of 2000, so 18 is the earliest start of 22; the
  // two recent messages make 20 the latest.
  EXPECT_GE(p.tailStart, 22 - 4);
  EXPECT_LE(p.tailStart, 20);
  auto forced = a->ContextMgr().Folds().planCompaction(m, 2, true);
  EXPECT_GE(forced.tailStart, p.tailStart);
}

TEST(FoldTest, TailStart) {
  std::vector<provider::Message> m = {Msg("user", "u"), Msg("assistant", std::string(400, 'a')), Call({"c"}),
                                      ResultMsg("c", std::string(400, 'r')), Msg("assistant", std::string(400, 'b'))};
  // 100 tokens each: two fit a budget of 250; the start steps back off the tool result to its call.
  EXPECT_EQ(tailStart(m, 0, 250, 1, 0.25), 2);
  // All five messages fit 10000 tokens, yet the start stays one past the index given as second
  // argument.
  EXPECT_EQ(tailStart(m, 0, 10000, 1, 0.25), 1) << "the pinned message is never taken";
  // Two recent messages give index 3, the tool result, and the step back to its call gives 2.
  EXPECT_EQ(tailStart(m, 0, 0, 2, 0.25), 2) << "the least recent count is always taken";
}

TEST(FoldTest, KeepRules) {
  provider::Message failed = ResultMsg("c1", "exit 2");
  // The text opens with neither error: nor blocked:, so the recorded state is what marks this
  // result as failed.
  failed.ToolExecution = provider::ToolExecution{};
  failed.ToolExecution->State = "failed";
  std::vector<provider::Message> region = {
      Msg("user", std::string(400, 'q')), Call({"c1", "c2"}),   failed, ResultMsg("c2", "ok"),
      Msg("assistant", "next"),           ResultMsg("c3", "stray")};
  // The user turn is 400 bytes, or 100 tokens, against a budget of 1.
  auto a = New(nullptr, nullptr, nullptr, nullptr, {.UserTurnKeepTokens = 1});
  auto [keep, r] = a->ContextMgr().Folds().keepIndexes(region);
  // The failed result pulls in its call, and that call pulls in the result of c2, because a kept
  // call needs its results beside it. The stray result of c3 has no call in the region and is let
  // go.
  EXPECT_EQ(keep, (std::vector<bool>{false, true, true, true, false, false}));
  // Dropped counts user turns; the assistant text and the stray result that also go are not in it.
  EXPECT_EQ(r.Dropped, 1);
  EXPECT_EQ(r.DroppedTokens, 100);

  // Under this policy a failure is no reason to keep a message, and no message here carries a
  // mark.
  auto no_errors = New(nullptr, nullptr, nullptr, nullptr, {.UserTurnKeepTokens = 1, .KeepPolicy = kKeepUserMarked});
  EXPECT_EQ(no_errors->ContextMgr().Folds().keepIndexes(region).first, std::vector<bool>(6, false));

  EXPECT_TRUE(isUserMarked(Msg("user", "  [[KEEP]] this")));
  EXPECT_TRUE(isUserMarked(Msg("user", "<!-- keep --> x")));
  EXPECT_FALSE(isUserMarked(Msg("user", "keep this")));
  EXPECT_TRUE(isErrorMessage(Msg("tool", " Error: nope")));
  EXPECT_TRUE(isErrorMessage(Msg("tool", "blocked: by policy")));
  EXPECT_FALSE(isErrorMessage(Msg("user", "error: typed by the user")));
}

TEST(FoldTest, UserTurnBudget) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});  // W unknown: 1024
  auto turns = [](std::vector<int> tokens) {
    std::vector<provider::Message> m;
    for (int t : tokens) m.push_back(Msg("user", std::string(static_cast<size_t>(t) * 4, 'x')));
    return m;
  };
  auto m = turns({600, 300, 200});
  std::vector<bool> keep(3, false);
  auto r = a->ContextMgr().Folds().keepUserTurns(m, keep);
  // 600 and 300 make 900; another 200 would make 1100, over 1024.
  EXPECT_EQ(keep, (std::vector<bool>{true, true, false}));
  EXPECT_EQ(r.Kept, 2);
  EXPECT_EQ(r.DroppedTokens, 200);
  m = turns({800, 300, 200});
  // keepUserTurns writes into the vector it is given, so the flags of the first case must be
  // cleared.
  keep.assign(3, false);
  a->ContextMgr().Folds().keepUserTurns(m, keep);
  // A turn that does not fit does not end the search: 800 and 300 are too much, but 800 and 200
  // make 1000.
  EXPECT_EQ(keep, (std::vector<bool>{true, false, true}));

  EXPECT_EQ(droppedUserTurnsText({0, 1, 5}),
            "1 earlier message of yours was too large to keep whole and now survive only through the summary. Prefix "
            "a turn with [[keep]] to hold it verbatim.");
  EXPECT_TRUE(droppedUserTurnsText({0, 3, 5}).starts_with("3 earlier messages of yours were too large"));
}

TEST(FoldTest, Rendering) {
  EXPECT_EQ(summarizeToolArgs(""), "(no arguments)");
  EXPECT_EQ(summarizeToolArgs("[1,2]"), "(5 bytes)");
  // Key names come out sorted and without their values.
  EXPECT_EQ(summarizeToolArgs(R"({"b":1,"a":2})"), "{a, b} (2 keys)");
  provider::Message local = Msg("user", "hidden");
  local.LocalOnly = true;
  provider::Message tool = ResultMsg("c1", "short");
  // RawContent wins over Content when it is set, so the transcript shows the full output.
  tool.RawContent = "the full output";
  provider::Message call = Call({"c1"});
  call.Content = "running";
  call.ReasoningContent = "never shown";
  // Text and a call in one message follow each other without a blank line, and a call without text
  // gives no [assistant] block. The local message and the reasoning leave no trace.
  EXPECT_EQ(renderTranscript({Msg("system", "s"), Msg("user", "u"), local, call, tool, Call({"c2"})}),
            "[system]\ns\n\n[user]\nu\n\n[assistant]\nrunning\n[assistant calls bash] {command} (1 keys)\n\n"
            "[tool bash result]\nthe full output\n\n[assistant calls bash] {command} (1 keys)\n\n");
}

// The finish reason travels inside the usage record, which is how a script tells summarize that
// the output hit its limit.
provider::Chunk UsageChunk(int64_t prompt, int64_t completion, std::string finish) {
  provider::Chunk c;
  c.Type = provider::ChunkUsage;
  provider::Usage u;
  u.PromptTokens = prompt;
  u.CompletionTokens = completion;
  u.TotalTokens = prompt + completion;
  u.FinishReason = std::move(finish);
  c.Usage = u;
  return c;
}

TEST(FoldTest, Summarize) {
  auto sink = std::make_shared<event::RecordingSink>();
  // Each summarize call uses up one script, so the calls below must keep this order.
  auto provider = std::make_shared<ChunkScriptProvider>(std::vector<std::vector<provider::Chunk>>{
      {TextChunk("  ## Goal\n"), TextChunk("fix it  "), UsageChunk(100, 20, "stop")},
      {TextChunk("partial"), UsageChunk(100, 16384, "length")},
      {TextChunk("   "), UsageChunk(100, 1, "stop")},
  });
  auto a = New(provider, nullptr, nullptr, sink, {.ModelRef = "p/m"});
  auto r = a->ContextMgr().Folds().summarize(Background(), {Msg("user", "u")}, " focus ");
  ASSERT_FALSE(r.err) << r.err.Message();
  // The chunks are joined and the blanks at both ends trimmed; the newline between them stays.
  EXPECT_EQ(r.summary, "## Goal\nfix it");
  int progress = 0;
  int usage = 0;
  // The events are counted here because the later calls add their own to the same sink.
  for (const auto& e : sink->Events()) {
    progress += e.Kind == event::Kind::kCompactionProgress;
    if (e.Kind == event::Kind::kUsage) {
      ++usage;
      EXPECT_EQ(e.UsageSource, "compaction");
      EXPECT_EQ(e.ModelRef, "p/m");
    }
  }
  EXPECT_EQ(progress, 2);
  EXPECT_EQ(usage, 1);

  r = a->ContextMgr().Folds().summarize(Background(), {Msg("user", "u")}, "");
  // Some text did arrive, but a summary cut at the limit is refused and not used in part.
  EXPECT_TRUE(Is(r.err, kSummarizerOutputTruncated));
  EXPECT_EQ(r.err.Message(), "summarizer output truncated: provider reached the output token limit");
  EXPECT_EQ(a->ContextMgr().Folds().summarize(Background(), {Msg("user", "u")}, "").err.Message(),
            "summarizer returned empty output");

  auto none = New(nullptr, nullptr, nullptr, nullptr, {});
  EXPECT_EQ(none->ContextMgr().Folds().summarize(Background(), {}, "").err.Message(), "summary unavailable");
}

}  // namespace
}  // namespace qm::agent

namespace qm::agent {
namespace {

// Rewrites the first tool call, so the message must already hold one.
provider::Message Named(provider::Message m, std::string name, std::string args) {
  m.ToolCalls[0].Name = std::move(name);
  m.ToolCalls[0].Arguments = std::move(args);
  return m;
}

TEST(FoldIndexTest, Entries) {
  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  provider::Message failed_bash = ResultMsg("c1", "error: make failed");
  provider::Message edit_ok = ResultMsg("c2", "ok");
  edit_ok.Name = "edit_file";
  provider::Message edit_failed = ResultMsg("c3", "error: old_string not found");
  edit_failed.Name = "edit_file";
  provider::Message read_ok = ResultMsg("c4", "text");
  read_ok.Name = "read_file";
  std::vector<provider::Message> region = {
      Msg("user", "fix   the\nbuild please"),
      Call({"c1"}),
      failed_bash,
      Named(Call({"c2"}), "edit_file", R"({"path":"a.go","old_string":"x","new_string":"y"})"),
      edit_ok,
      Named(Call({"c3"}), "edit_file", R"({"path":"b.go","old_string":"x","new_string":"y"})"),
      edit_failed,
      Named(Call({"c4"}), "read_file", R"({"path":"c.go"})"),
      read_ok,
      Msg("user", "[[keep]] kept"),
      ResultMsg("zz", "no caller"),
  };
  std::vector<bool> keep(region.size(), false);
  keep[9] = true;
  // Tells the index which tool only reads and which writes the paths it names; bash gets neither
  // flag.
  auto facts = [](std::string_view name) {
    evidence::ToolFacts f;
    f.ReadOnly = name == "read_file";
    f.WritesNamedPaths = name == "edit_file";
    return f;
  };
  // Index 0 becomes #10 and 5 becomes #15; the read at 7 gets -1, and its line carries no number.
  auto entries =
      buildFoldIndex(region, keep, facts, [](size_t i) { return i == 7 ? -1 : static_cast<int64_t>(i + 10); });
  std::vector<std::string> lines;
  for (const auto& e : entries) lines.push_back(e.line());
  // The failed bash call, the edit that worked, the kept turn and the result without a caller get
  // no line. A call is numbered by its own place, while the failure note comes from its result.
  EXPECT_EQ(lines, (std::vector<std::string>{R"(- #10 you  "fix the build please"  (summary only))",
                                             "- #15 edit_file  b.go  (failed)", "- read_file  c.go"}));

  std::string opening = quotedOpening(std::string(100, 'a') + "\n" + std::string(100, 'b'));
  EXPECT_EQ(opening, "\"" + std::string(60, 'a') + "…\"");
  // Tabs become blanks and inner quotes are escaped, so an opening stays on one line.
  EXPECT_EQ(quotedOpening("say \"hi\"\ttab"), R"("say \"hi\" tab")");
  EXPECT_EQ(quotedOpening("  "), "");
  EXPECT_EQ(commandSignature("git commit -m x"), "git commit");
  EXPECT_EQ(commandSignature("make"), "make");
  EXPECT_EQ(commandSignature("  echo $(date)\nmore"), "echo $(date)");
}

TEST(FoldIndexTest, BudgetsAndMerge) {
  // The budget is one percent of the window with a floor of 256: 200000 gives 2000, while 20000
  // would give 200 and is raised.
  EXPECT_EQ(New(nullptr, nullptr, nullptr, nullptr, {})->ContextMgr().Folds().foldIndexBudget(), 256);
  EXPECT_EQ(New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 200000})->ContextMgr().Folds().foldIndexBudget(),
            2000);
  EXPECT_EQ(New(nullptr, nullptr, nullptr, nullptr, {.ContextWindow = 20000})->ContextMgr().Folds().foldIndexBudget(),
            256);

  auto a = New(nullptr, nullptr, nullptr, nullptr, {});
  // Header 47 bytes = 11 tokens; each line below is 40 bytes = 10 tokens.
  auto entry = [](int rank, char c) { return foldIndexEntry{1, "grep", std::string(29, c), "", rank}; };
  std::vector<foldIndexEntry> e = {entry(3, 'c'), entry(0, 'a'), entry(1, 'b')};
  ASSERT_EQ(e[0].line().size(), 40u);
  // 11 for the header and 10 for each of two lines make exactly 31, so ranks 0 and 1 fit and rank
  // 3 is left out although it comes first.
  std::string two = a->ContextMgr().Folds().renderFoldIndex(e, 31);
  EXPECT_EQ(two, std::string(kFoldIndexHeader) + "\n" + e[1].line() + "\n" + e[2].line());
  // When not even one entry fits, the result is empty and not a bare header.
  EXPECT_EQ(a->ContextMgr().Folds().renderFoldIndex({foldIndexEntry{1, "grep", std::string(2000, 'x'), "", 3}}, 256),
            "");
  EXPECT_EQ(a->ContextMgr().Folds().attachFoldIndex("summary\n", "",
                                                    {foldIndexEntry{1, "grep", std::string(2000, 'x'), "", 3}}),
            "summary\n");

  auto index_of = [&](int n, char c) {
    std::vector<foldIndexEntry> v;
    for (int i = 0; i < n; ++i) v.push_back(entry(3, c));
    return a->ContextMgr().Folds().renderFoldIndex(v, 100000);
  };
  // Ten prior entries and five new ones compete for twelve lines of room, so three go.
  // indexBodyLines returns the twelve entries without the line that reports the drop.
  std::string merged = a->ContextMgr().Folds().mergeFoldIndex(index_of(10, 'p'), index_of(5, 'f'), 11 + 12 * 10);
  auto body = indexBodyLines(merged);
  ASSERT_EQ(body.size(), 12u);
  EXPECT_NE(merged.find("\n- (3 older entries dropped; the full transcript still holds them)\n"), std::string::npos);
  EXPECT_EQ(a->ContextMgr().Folds().mergeFoldIndex("", index_of(2, 'f'), 100), index_of(2, 'f'));

  std::string summary = a->ContextMgr().Folds().attachFoldIndex("the summary\n\n", "", {entry(0, 'u')});
  EXPECT_EQ(summary, "the summary\n\n" + std::string(kFoldIndexHeader) + "\n" + entry(0, 'u').line());
  provider::Message digest = compactionSummaryMessage(summary);
  // Takes apart what attachFoldIndex joined: the digests come back without their index, and the
  // index comes back on its own.
  auto [stripped, prior] = stripFoldIndexFromDigests({Msg("user", "x"), digest});
  // The cut runs from the index to the end of the digest, so the closing tag goes with it.
  EXPECT_EQ(stripped[1].Content,
            compactionSummaryMessage("the summary")
                .Content.substr(0, compactionSummaryMessage("the summary").Content.find("\n</compaction")));
  EXPECT_EQ(indexBodyLines(prior), std::vector<std::string>{entry(0, 'u').line()});
}

}  // namespace
}  // namespace qm::agent
