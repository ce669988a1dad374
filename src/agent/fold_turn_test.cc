// Folding in real turns against the scripted provider server: a long
// conversation crossing the trigger, summaries that name or omit the changed
// files, summariser failures, a transcript that moves while the summary
// streams, and a provider's context-length refusal.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "agent/turn_rig_test.h"
#include "hash/hash.h"
#include "provider/errors.h"
#include "tool/call_context.h"
#include "tool_builtin/context_tools.h"

namespace qm::agent {
namespace {

using event::Kind;
using testing::ScriptedTurn;

// Writes {"path", "content"} inside dir.
class WriteTool : public tool::Tool {
 public:
  explicit WriteTool(std::filesystem::path dir) : dir_(std::move(dir)) {}
  std::string Description() const override { return "writes a file"; }
  // The stream is a temporary, so the file is written and closed before the result is returned.
  // Missing fields fall back to a file named x and empty content.
  Result<std::string> Execute(const Context&, std::string_view args) override {
    auto doc = nlohmann::json::parse(args, nullptr, false);
    std::ofstream(dir_ / doc.value("path", "x")) << doc.value("content", "");
    return "wrote " + doc.value("path", "x");
  }
  std::string Name() const override { return "write_file"; }
  bool ReadOnly() const override { return false; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::filesystem::path dir_;
};

// A call whose tool runs fn while the turn is still going.
class HookTool : public tool::Tool {
 public:
  // fn runs inside Execute, on the agent's own path through the turn, so what it captures by
  // reference must outlive that turn.
  explicit HookTool(std::function<std::string()> fn) : fn_(std::move(fn)) {}
  std::string Description() const override { return "runs a test hook"; }
  Result<std::string> Execute(const Context&, std::string_view) override { return fn_(); }
  std::string Name() const override { return "hook"; }
  bool ReadOnly() const override { return true; }
  std::string Schema() const override { return R"({"type":"object"})"; }

 private:
  std::function<std::string()> fn_;
};

// Scripts a reply that asks for one tool call. The stop reason has to be tool_use for the reply to
// read as a request to run the tool; the agent then sends its result in a further request, so each
// Call needs another scripted reply after it.
ScriptedTurn Call(std::string id, std::string name, std::string args) {
  return ScriptedTurn().ToolUse(std::move(id), std::move(name), {std::move(args)}).StopReason("tool_use");
}

// seq 1 3000 prints 13893 bytes, about 3470 tokens at four bytes each. One such read must leave a
// turn below the trigger, since the tests count on the first turn passing without a fold.
const std::string kSeq = R"({"command":"seq 1 3000"})";
// The second large read carries the request over the trigger of an 8800-token window.
const std::string kSeqMore = R"({"command":"seq 1 3300"})";
// The window and the two seq commands are tuned together: a change to one can move the fold to
// another request, and the scripted replies would then reach the wrong callers.
constexpr int64_t kWindow = 8800;

// Copies the matching events in the order they were emitted, so an index into the result is also
// an order in time.
std::vector<event::Event> OfKind(const std::vector<event::Event>& all, Kind k) {
  std::vector<event::Event> out;
  for (const auto& e : all) {
    if (e.Kind == k) out.push_back(e);
  }
  return out;
}

// The system text may be one string or a list of text blocks, and both come back as one string.
// The tests use it to tell a summary request, which opens with the compacting instructions, from a
// turn request. A body that does not parse gives an empty string.
std::string SystemOf(const testing::Request& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  if (!doc.contains("system")) return "";
  if (doc["system"].is_string()) return doc["system"].get<std::string>();
  std::string out;
  for (const auto& b : doc["system"]) out += b.value("text", "");
  return out;
}

// Serves to compare requests: a folded request carries fewer messages than an unfolded one from
// before it, even though the conversation has grown in between.
size_t MessagesIn(const testing::Request& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.contains("messages") ? doc["messages"].size() : 0;
}

// Gives each test a folder, a scripted server with its session and event sink, and the tools. dir_
// is declared first and so destroyed last, after the rig whose tools work in it. Replies are
// served in the order they are enqueued, whoever asks, so a test has to script the summary calls
// in between the turn's own requests.
class FoldTurnTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  AgentRig rig_;
  ScopedBackoff backoff_;
  std::string session_path_;

  // The tools are added before an agent is made, and a test may add more to the same registry
  // afterwards. RecallTool is registered here although the tests call the recall functions
  // directly.
  void SetUp() override {
    rig_.tools->Add(std::make_shared<BashTool>(dir_.Path()));
    rig_.tools->Add(std::make_shared<WriteTool>(dir_.Path()));
    rig_.tools->Add(std::make_shared<tool::builtin::RecallTool>());
    session_path_ = (dir_.Path() / "s.jsonl").string();
  }

  // The session file and the workspace share one folder. The workspace root matches the folder
  // WriteTool writes to, and the changed file is reported as a.txt. Two agents made with these
  // options use the same session path, which is what the restart check needs.
  Options Opts(int64_t window) {
    Options o;
    o.ContextWindow = window;
    o.SessionPath = session_path_;
    o.WriteWorkspaceRoot = dir_.Path().string();
    o.CheckpointCeilingRatio = 0.6;
    return o;
  }

  // Turn 1: a large read and a write. Turn 2 starts with another large read,
  // which carries the next request over the trigger of a 10000-token window.
  void RunFirstTurn(const AgentPtr& agent) {
    // Fills transcript positions 0 to 5: the user turn, the bash call and its result, the write
    // call and its result, and the answer. Tests that name positions such as #1 or #3 count on
    // this layout.
    rig_.server.Enqueue(Call("c1", "bash", kSeq));
    rig_.server.Enqueue(Call("c2", "write_file", R"({"path":"a.txt","content":"fixed"})"));
    rig_.server.Enqueue(ScriptedTurn().Text("Build fixed."));
    (void)agent->Run(Background(), "fix the build");
    // Two tool rounds and the answer make requests 0 to 2, so the second turn starts at request 3
    // in the tests that follow. A fatal failure here leaves this helper only, not the test that
    // called it.
    ASSERT_EQ(rig_.server.Requests().size(), 3u);
  }
};

TEST_F(FoldTurnTest, CrossingTheTriggerFoldsOnceAndARestartRestoresIt) {
  auto agent = rig_.Make(rig_.Anthropic(), Opts(kWindow));
  std::pair<bool, Error> second{false, Error()};
  // The hook asks for another fold from inside the turn that has already folded. It stores the
  // answer in second and lets the test judge it after the run, when the turn is no longer in
  // progress.
  rig_.tools->Add(std::make_shared<HookTool>([&] {
    second = agent->ContextMgr().Folds().compactToProjection(Background(), "pressure", "", true, false);
    return std::string("hooked");
  }));
  RunFirstTurn(agent);
  // The first turn must stay below the trigger; otherwise the replies queued next would be shifted
  // by one.
  EXPECT_TRUE(OfKind(rig_.sink->Events(), Kind::kCompactionStarted).empty());

  // Request 3 gets the large read, request 4 is the summary it sets off, request 5 is the folded
  // turn request that runs the hook, and request 6 gets the final answer.
  rig_.server.Enqueue(Call("c3", "bash", kSeqMore));
  rig_.server.Enqueue(ScriptedTurn().TextDeltas({"## Files & code\n- a.txt: ", "fixed the build"}).Usage(900, 40));
  rig_.server.Enqueue(Call("c4", "hook", "{}"));
  rig_.server.Enqueue(ScriptedTurn().Text("Tests pass."));
  Error err = agent->Run(Background(), "now run the tests");
  ASSERT_FALSE(err) << err;
  auto requests = rig_.server.Requests();
  ASSERT_EQ(requests.size(), 7u);
  EXPECT_TRUE(SystemOf(requests[4]).starts_with("You are compacting the earlier part"));
  // Request 5 holds a further call and its result and is still shorter than request 3, which shows
  // that it was built from the folded view.
  EXPECT_LT(MessagesIn(requests[5]), MessagesIn(requests[3]));

  auto events = rig_.sink->Events();
  auto started = OfKind(events, Kind::kCompactionStarted);
  auto done = OfKind(events, Kind::kCompactionDone);
  ASSERT_EQ(started.size(), 1u);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(started[0].Compaction.Trigger, "pressure");
  EXPECT_EQ(started[0].Compaction.Messages, 5);  // the first turn's calls, results and answer
  const auto& c = done[0].Compaction;
  EXPECT_EQ(c.Trigger, "pressure");
  EXPECT_EQ(c.Messages, 5);
  EXPECT_GT(c.SourceTokens, c.ProjectionTokens);
  // The first turn changed one file, a.txt, and the summary names it, so nothing is missing and no
  // repair is needed.
  EXPECT_EQ(c.CoverageRequired, 1);
  EXPECT_EQ(c.CoverageMissing, 0);
  EXPECT_FALSE(c.CoverageRepaired);
  // The index is attached after the model's text with a blank line between them. It is not part of
  // what the model streamed, as the progress events below show.
  EXPECT_TRUE(
      c.Summary.starts_with("## Files & code\n- a.txt: fixed the build\n\n"
                            "## Folded work index (#n = transcript position)\n"))
      << c.Summary;
  // The bash call sits at position 1 of the transcript, right after the first user message.
  EXPECT_NE(c.Summary.find("- #1 bash  seq 1 3000"), std::string::npos) << c.Summary;
  // The write is carried by the coverage facts, not by the index.
  EXPECT_EQ(c.Summary.find("write_file"), std::string::npos) << c.Summary;

  std::vector<std::string> progress;
  for (const auto& e : OfKind(events, Kind::kCompactionProgress)) progress.push_back(e.Text);
  // Each delta is passed on as it arrived, untrimmed and without the index.
  EXPECT_EQ(progress, (std::vector<std::string>{"## Files & code\n- a.txt: ", "fixed the build"}));
  bool compaction_usage = false;
  for (const auto& e : OfKind(events, Kind::kUsage)) compaction_usage |= e.UsageSource == "compaction";
  EXPECT_TRUE(compaction_usage);
  auto maintenance = OfKind(events, Kind::kContextMaintenance);
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].Maintenance->Status, "applied");
  // The id is the fixed prefix followed by 32 characters; the check pins the length but not the
  // characters, which may differ from run to run.
  EXPECT_TRUE(maintenance[0].Maintenance->OperationID.starts_with("summary-1-"));
  EXPECT_EQ(maintenance[0].Maintenance->OperationID.size(), std::string("summary-1-").size() + 32);

  // A second automatic fold in the same turn answers unchanged.
  EXPECT_TRUE(second.first);
  EXPECT_FALSE(second.second);

  // The view: the pinned first turn, the summary, the second turn.
  auto view = agent->ContextMgr().Projection().modelVisibleMessages();
  ASSERT_GE(view.size(), 4u);
  // The first user message is pinned and so stays outside the summary; this is why the fold
  // counted five messages and not six.
  EXPECT_NE(view[0].Content.find("fix the build"), std::string::npos);
  EXPECT_TRUE(isCompactionSummary(view[1]));
  EXPECT_TRUE(view[1].Content.ends_with("\n</compaction-summary>"));
  EXPECT_NE(view[2].Content.find("now run the tests"), std::string::npos);
  EXPECT_EQ(agent->ContextMgr().ContextMaintenanceSnapshot().CheckpointState, "applied");

  // A restart over the same transcript loads the projection.
  auto again = rig_.Make(rig_.Anthropic(), Opts(kWindow));
  EXPECT_EQ(again->ContextMgr().ContextMaintenanceSnapshot().CheckpointState, "restored");
  EXPECT_EQ(again->ContextMgr().Projection().modelVisibleMessages().size(), view.size());

  // Recall: a folded call comes back with its result; a visible position is
  // refused whole, and so is one past the budget, and neither spends anything.
  auto refused = again->ContextMgr().Recall().RecallContext(Background(), {{3, 10}});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "recall: #10 is not folded — it is still in your context, so read it there");
  // A recalled call brings its result along, so position 1 costs the 13893 bytes that seq printed,
  // about 3470 tokens against a budget of 2000.
  auto over = again->ContextMgr().Recall().RecallContext(Background(), {{1}});  // 3000 lines
  ASSERT_FALSE(over);
  EXPECT_TRUE(over.error().Message().ends_with(
      "exceeds the 2000 left in this generation's recall budget — ask for fewer positions"))
      << over.error();
  // An unknown position is no reason to refuse: 3 is returned and 9999 is listed as missing.
  auto recalled = again->ContextMgr().Recall().RecallContext(Background(), {{3, 9999}});
  ASSERT_TRUE(recalled) << recalled.error();
  EXPECT_EQ(recalled->Text,
            "#3\n[assistant calls write_file] {content, path} (2 keys)\n\n[tool write_file result]\nwrote a.txt");
  EXPECT_EQ(recalled->Recalled, (std::vector<int64_t>{3}));
  EXPECT_EQ(recalled->Missing, (std::vector<int64_t>{9999}));
  // The budget is still counted from the full 2000, which proves that the two refusals above cost
  // nothing.
  EXPECT_EQ(recalled->BudgetLeft, 2000 - recalled->Tokens);
  // The trailer tells the model what it got, what that cost and what is left, and names the
  // positions that can no longer be reached.
  EXPECT_EQ(tool::builtin::renderRecall(recalled->Text, recalled->Recalled, recalled->Missing, recalled->Tokens,
                                        recalled->BudgetLeft),
            recalled->Text + fmt::format("\n\n[recalled #3; {} tokens; {} left before the next compaction; no longer "
                                         "addressable: #9999]",
                                         recalled->Tokens, recalled->BudgetLeft));
}

TEST_F(FoldTurnTest, ASummaryThatNamesNoChangedFileIsRejectedAfterOneRetry) {
  auto agent = rig_.Make(rig_.Anthropic(), Opts(kWindow));
  RunFirstTurn(agent);
  rig_.server.Enqueue(Call("c3", "bash", kSeqMore));
  // Neither summary mentions a.txt, the file the first turn wrote. The first omission leads to one
  // more request and the second to rejection, after which the turn goes on with the last reply.
  rig_.server.Enqueue(ScriptedTurn().Text("## Goal\n- build"));
  rig_.server.Enqueue(ScriptedTurn().Text("## Goal\n- still the build"));
  rig_.server.Enqueue(ScriptedTurn().Text("Tests pass."));
  Error err = agent->Run(Background(), "now run the tests");
  ASSERT_FALSE(err) << err;
  auto requests = rig_.server.Requests();
  ASSERT_EQ(requests.size(), 7u);
  // The retry's instructions name the change that was left out, so the model is told what to add
  // and not just asked again.
  EXPECT_NE(SystemOf(requests[5]).find("- the change made to a.txt: what was changed and why"), std::string::npos);
  // The main request went out unfolded.
  EXPECT_GT(MessagesIn(requests[6]), MessagesIn(requests[3]));

  auto maintenance = OfKind(rig_.sink->Events(), Kind::kContextMaintenance);
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].Maintenance->Status, "blocked");
  EXPECT_EQ(maintenance[0].Maintenance->Reason,
            "context summary failed: checkpoint candidate rejected: the digest carried none of the fold's changes "
            "(changed files not mentioned: a.txt)");
  // The done event is sent for a rejected fold too, with an empty summary, so an observer that saw
  // the start also sees an end.
  auto done = OfKind(rig_.sink->Events(), Kind::kCompactionDone);
  ASSERT_EQ(done.size(), 1u);
  EXPECT_EQ(done[0].Compaction.Summary, "");
  EXPECT_FALSE(agent->ContextMgr().Projection().compactionStateCopy().Projection.Messages.size());
}

// One way for the summary call to go wrong, with the receipt it should leave. turn is a function,
// so the reply is built when the case runs. The reason is compared by prefix because the text
// after it may come from the provider error.
struct SummariserFault {
  const char* name;
  std::function<ScriptedTurn()> turn;
  const char* status;
  const char* reason_prefix;
};

TEST_F(FoldTurnTest, SummariserFailuresBelowTheCeilingLeaveAReceiptAndSendTheRequestUnfolded) {
  // A summary cut at the output limit leaves the receipt blocked, while a provider error or an
  // empty reply leaves it failed. The turn itself goes on in all three cases.
  const SummariserFault cases[] = {
      {"length", [] { return ScriptedTurn().Text("## Goal\n- cut").StopReason("max_tokens").Usage(900, 16384); },
       "blocked", "context summary failed: summarizer output truncated: provider reached the output token limit"},
      {"error", [] { return ScriptedTurn().ErrorEvent("overloaded_error", "busy"); }, "failed",
       "context summary failed: "},
      {"empty", [] { return ScriptedTurn(); }, "failed", "context summary failed: summarizer returned empty output"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    // Each case gets its own server, session and sink, so request and event counts start from
    // zero. The tools are shared with the fixture and keep working in its folder.
    AgentRig rig;
    rig.tools = rig_.tools;
    testing::TempDir dir;
    Options o = Opts(kWindow);
    // A session path of its own keeps one case from loading the compaction state stored by
    // another.
    o.SessionPath = (dir.Path() / "s.jsonl").string();
    auto agent = rig.Make(rig.Anthropic(), o);
    // This first turn writes no file, so the later summary is accepted although it names none.
    rig.server.Enqueue(Call("c1", "bash", kSeq));
    rig.server.Enqueue(ScriptedTurn().Text("Read."));
    (void)agent->Run(Background(), "fix the build");
    rig.server.Enqueue(Call("c3", "bash", kSeqMore));
    rig.server.Enqueue(tc.turn());
    // The small command after the fault changes the context, and this is what allows the second
    // attempt. The reply after it is the summary for that attempt.
    rig.server.Enqueue(Call("c4", "bash", R"({"command":"echo more"})"));
    rig.server.Enqueue(ScriptedTurn().Text("## Commands & outcomes\n- seq 1 3000 printed the numbers"));
    rig.server.Enqueue(ScriptedTurn().Text("Done."));
    Error err = agent->Run(Background(), "now run the tests");
    ASSERT_FALSE(err) << err;
    auto maintenance = OfKind(rig.sink->Events(), Kind::kContextMaintenance);
    ASSERT_EQ(maintenance.size(), 2u);
    EXPECT_EQ(maintenance[0].Maintenance->Status, tc.status);
    EXPECT_TRUE(maintenance[0].Maintenance->Reason.starts_with(tc.reason_prefix)) << maintenance[0].Maintenance->Reason;
    // One failure does not stick: the next request's context changed, and it folds.
    EXPECT_EQ(maintenance[1].Maintenance->Status, "applied");
    // Two requests for the first turn and five for the second: the read, the failed summary, the
    // unfolded request, the good summary and the answer. A summary call repeated within one step
    // would raise the count.
    EXPECT_EQ(rig.server.Requests().size(), 7u);
  }
}

TEST_F(FoldTurnTest, AMessageAppendedWhileTheSummaryStreamsStoresNothing) {
  auto agent = rig_.Make(rig_.Anthropic(), Opts(kWindow));
  RunFirstTurn(agent);
  rig_.server.Enqueue(Call("c3", "bash", kSeqMore));
  rig_.server.Enqueue(
      ScriptedTurn().TextDeltas({"## Files & code\n", "- a.txt fixed"}).EventDelay(std::chrono::milliseconds(150)));
  rig_.server.Enqueue(ScriptedTurn().Text("Tests pass."));
  // The fifth request is the summary call: three belong to the first turn and one to the start of
  // the second. If it does not come within 20 seconds the thread ends without adding anything, and
  // the checks below fail instead of hanging.
  std::thread steer([&] {
    if (rig_.server.WaitForRequests(5, std::chrono::seconds(20))) {
      provider::Message m;
      m.Role = "user";
      m.Content = "a note from the side";
      rig_.session->Add(std::move(m));
    }
  });
  Error err = agent->Run(Background(), "now run the tests");
  // The join stands before the first assertion that can return from the test, because destroying a
  // thread that is still joinable ends the program.
  steer.join();
  ASSERT_FALSE(err) << err;
  // The summary itself was good, but it was made for a transcript that no longer matched. The
  // receipt is blocked and the turn goes on unfolded with the next reply.
  auto maintenance = OfKind(rig_.sink->Events(), Kind::kContextMaintenance);
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].Maintenance->Status, "blocked");
  EXPECT_EQ(maintenance[0].Maintenance->Reason,
            "context changed during summary; automatic retry blocked for this generation");
  EXPECT_TRUE(agent->ContextMgr().Projection().compactionStateCopy().Projection.Messages.empty());
  // The check above covers the agent's memory and this one the file, since a projection stored
  // there would come back on a restart.
  auto loaded = LoadCompactionState(session_path_);
  ASSERT_TRUE(loaded);
  EXPECT_TRUE(loaded->state.Projection.Messages.empty());
}

// The refused request's estimate becomes the learned window; the fold runs
// under "overflow" with must-fit, so a failing summariser folds mechanically.
TEST_F(FoldTurnTest, AnOverflowRefusalIsRecoveredOnceWithAMechanicalFold) {
  // The two passes differ in the third reply alone: the folded request is either answered or
  // refused again.
  for (bool refuse_again : {false, true}) {
    SCOPED_TRACE(refuse_again);
    AgentRig rig;
    rig.tools = rig_.tools;
    // No window is configured, so the agent has no limit to fold against before the provider
    // refuses.
    auto agent = rig.Make(rig.Anthropic(), {});
    // An earlier conversation of twenty tool rounds.
    provider::Message first;
    first.Role = "user";
    first.Content = "read everything";
    rig.session->Add(first);
    // Twenty results of 2000 bytes make about 10000 tokens, added straight to the session so that
    // no scripted replies are spent on them. Call and result share the id r0 to r19, which pairs
    // them.
    for (int i = 0; i < 20; ++i) {
      provider::Message a;
      a.Role = "assistant";
      provider::ToolCall call;
      call.ID = "r" + std::to_string(i);
      call.Name = "bash";
      call.Arguments = R"({"command":"cat part"})";
      a.ToolCalls = {call};
      rig.session->Add(a);
      provider::Message t;
      t.Role = "tool";
      t.ToolCallID = "r" + std::to_string(i);
      t.Name = "bash";
      t.Content = std::string(2000, 'x');
      rig.session->Add(t);
    }
    const std::string refusal =
        R"({"type":"error","error":{"type":"invalid_request_error","code":"context_length_exceeded","message":"prompt is too long"}})";
    // The order is the refused turn request, the summary call, which fails, and the turn request
    // sent again after the fold.
    rig.server.Enqueue(ScriptedTurn::HTTPError(400, refusal));
    rig.server.Enqueue(ScriptedTurn().ErrorEvent("overloaded_error", "busy"));
    rig.server.Enqueue(refuse_again ? ScriptedTurn::HTTPError(400, refusal) : ScriptedTurn().Text("All read."));
    Error err = agent->Run(Background(), "continue");
    // Holds for both passes: a second refusal sets off neither another fold nor another request.
    EXPECT_EQ(rig.server.Requests().size(), 3u);
    // The learned window comes from the size of the refused request, roughly 10000 tokens here;
    // the check asks only for a lower bound, so the estimate may change a little.
    EXPECT_GE(agent->ContextMgr().Window().ContextWindow(), 4000);
    if (refuse_again) {
      ASSERT_TRUE(err);
      // The second refusal reaches the caller still recognisable as a context overflow.
      EXPECT_TRUE(provider::IsContextOverflow(err)) << err;
    } else {
      ASSERT_FALSE(err) << err;
    }
    auto events = rig.sink->Events();
    bool discarded = false;
    for (const auto& e : OfKind(events, Kind::kStreamAttempt)) {
      // The refused attempt is announced as discarded, with the overflow as its reason, so a
      // consumer of the stream can tell it from the attempt that follows.
      discarded |= e.StreamAttempt.Action == "discard" && e.StreamAttempt.Reason == "context overflow";
    }
    EXPECT_TRUE(discarded);
    auto started = OfKind(events, Kind::kCompactionStarted);
    auto done = OfKind(events, Kind::kCompactionDone);
    ASSERT_EQ(started.size(), 1u);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_EQ(started[0].Compaction.Trigger, "overflow");
    // The expected text is built from the message count in the started event, so the test does not
    // fix how many messages the region holds. It is a prefix check, which allows for text after
    // the digest.
    EXPECT_TRUE(done[0].Compaction.Summary.starts_with(
        mechanicalFoldDigest(static_cast<size_t>(started[0].Compaction.Messages))))
        << done[0].Compaction.Summary;
    bool warned = false;
    bool degraded = false;
    for (const auto& e : OfKind(events, Kind::kNotice)) {
      // The user gets a plain notice that no summary was generated, and the telemetry notice
      // records the same fold as degraded.
      warned |= e.Text == "Context was compacted without a generated summary.";
      degraded |= e.Text == "compaction telemetry" && e.Detail.find("mode=degraded") != std::string::npos;
    }
    EXPECT_TRUE(warned);
    EXPECT_TRUE(degraded);
  }
}

TEST_F(FoldTurnTest, CompressToolFoldsAroundItsAnchor) {
  rig_.tools->Add(std::make_shared<tool::builtin::CompressTool>());
  // With a window of 200000 this short conversation comes nowhere near the trigger, so the folding
  // here is done by the tool.
  auto agent = rig_.Make(rig_.Anthropic(), Opts(200000));
  RunFirstTurn(agent);
  // The excerpt occurs in both user messages, fix the build and now run the tests, so the call is
  // refused and no summary is requested.
  rig_.server.Enqueue(Call("k1", "compress", R"({"direction":"before","anchor":"the"})"));
  // The blanks around the direction are trimmed, and the excerpt fits one message only. This call
  // goes through, and the reply after it is its summary.
  rig_.server.Enqueue(Call("k2", "compress", R"({"direction":" after ","anchor":"the build"})"));
  rig_.server.Enqueue(ScriptedTurn().Text("## Files & code\n- a.txt fixed"));
  rig_.server.Enqueue(
      ScriptedTurn()
          .ToolUse("k3", "compress", {R"({"direction":"After","anchor":"tests"})"})
          .ToolUse("k4", "compress", {R"({"direction":"before","anchor":")" + std::string(513, 'a') + R"("})"})
          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("Compressed."));
  Error err = agent->Run(Background(), "now run the tests");
  ASSERT_FALSE(err) << err;
  std::vector<std::string> results;
  for (const auto& m : rig_.session->Snapshot()) {
    if (m.Role == "tool" && m.Name == "compress") results.push_back(m.Content);
  }
  ASSERT_EQ(results.size(), 4u);
  EXPECT_NE(results[0].find("compress: anchor matched 2 user messages; retry with a longer unique excerpt"),
            std::string::npos)
      << results[0];
  // The result gives the whole message the excerpt was found in. The six messages are positions 0
  // to 5: folding after the anchor takes in the anchor itself and ends before the current turn.
  EXPECT_TRUE(results[1].starts_with(R"({"status":"ok","direction":"after","anchor":"fix the build","messages":6,)"))
      << results[1];
  EXPECT_TRUE(results[1].ends_with(R"("mode":"summarized","reason":""})")) << results[1];
  EXPECT_NE(results[2].find("compress: direction must be before or after"), std::string::npos) << results[2];
  EXPECT_NE(results[3].find("compress: anchor exceeds 512 bytes"), std::string::npos) << results[3];

  auto view = agent->ContextMgr().Projection().modelVisibleMessages();
  ASSERT_FALSE(view.empty());
  // On request the first user message is folded too, so the summary comes first in the view
  // instead of second as after an automatic fold.
  EXPECT_TRUE(isCompactionSummary(view[0]));
  EXPECT_EQ(view[0].Content.find(std::string(kFoldIndexHeader)), std::string::npos);  // no index on request
  EXPECT_NE(view[1].Content.find("now run the tests"), std::string::npos);
  auto maintenance = OfKind(rig_.sink->Events(), Kind::kContextMaintenance);
  // The three refused calls leave no receipt; the one that folded does.
  ASSERT_EQ(maintenance.size(), 1u);
  EXPECT_EQ(maintenance[0].Maintenance->Trigger, "tool");

  // A summary longer than the one it would replace is not committed.
  rig_.server.Enqueue(ScriptedTurn().Text(std::string(4000, 'y')));
  // The anchor is the second user message, so the part before it is the summary already in place.
  // 4000 bytes, about 1000 tokens, would replace a much shorter text.
  auto noop =
      agent->ContextMgr().Recall().CompressContext(Background(), tool::CompressRequest{"before", "run the tests", ""});
  ASSERT_TRUE(noop) << noop.error();
  // Declining is a normal result with a status and a reason, not an error.
  EXPECT_EQ(noop->Status, "noop");
  EXPECT_EQ(noop->Reason, "compressed context would not be smaller");
}

// A failed shell result inside the region stays whole in the projection's
// kept messages, cut to the lines the model picked as its diagnosis.
TEST_F(FoldTurnTest, AManualFoldKeepsAFailedCommandCutToItsDiagnosis) {
  auto agent = rig_.Make(rig_.Anthropic(), Opts(200000));
  // Takes the message by value, so u can be changed and added a second time below without touching
  // the first copy.
  auto add = [&](provider::Message m) { rig_.session->Add(std::move(m)); };
  provider::Message u;
  u.Role = "user";
  u.Content = "start";
  add(u);
  provider::Message a;
  a.Role = "assistant";
  provider::ToolCall call;
  call.ID = "b1";
  call.Name = "bash";
  call.Arguments = R"({"command":"make all"})";
  a.ToolCalls = {call};
  add(a);
  provider::Message t;
  t.Role = "tool";
  t.ToolCallID = "b1";
  t.Name = "bash";
  for (int i = 1; i <= 30; ++i)
    t.Content += "line " + std::to_string(i) + (i == 13 ? " error: undefined x" : "") + "\n";
  provider::ToolExecution x;
  x.State = "failed";
  x.ExitCode = 2;
  t.ToolExecution = x;
  add(t);
  provider::Message said;
  said.Role = "assistant";
  // The dots add 600 bytes, about 150 tokens, to the one message that the summary replaces.
  said.Content = "The build fails on an undefined symbol; I will look at the header next. " + std::string(600, '.');
  add(said);
  u.Content = "go on";
  add(u);
  provider::Message ok;
  ok.Role = "assistant";
  ok.Content = "On it.";
  add(ok);

  // The diagnosis is asked for before the summary, so its reply has to be queued first. It is a
  // range of line numbers, not text: the kept lines are taken from the result itself.
  rig_.server.Enqueue(ScriptedTurn().Text("12-14"));
  rig_.server.Enqueue(ScriptedTurn().Text("## Errors & fixes\n- make all fails: undefined x"));
  Error err = agent->ContextMgr().CompactNow(Background(), "keep the build error");
  ASSERT_FALSE(err) << err;
  auto requests = rig_.server.Requests();
  ASSERT_EQ(requests.size(), 2u);
  // The focus given to CompactNow is passed on in the summary call's instructions.
  EXPECT_NE(SystemOf(requests[1])
                .find("Additional focus for this compaction (prioritize keeping this):\nkeep the build error"),
            std::string::npos);

  auto view = agent->ContextMgr().Projection().modelVisibleMessages();
  // The first user turn, the summary, the failed call with its result, and the last two messages.
  // Six messages went in as well: the summary takes the place of the one assistant message that
  // was folded.
  ASSERT_EQ(view.size(), 6u);
  EXPECT_TRUE(isCompactionSummary(view[1]));
  EXPECT_EQ(view[2].ToolCalls.size(), 1u);
  EXPECT_EQ(view[3].Role, "tool");
  EXPECT_NE(view[3].Content.find("line 13 error: undefined x"), std::string::npos) << view[3].Content;
  // The newline keeps the search from matching a longer line number.
  EXPECT_EQ(view[3].Content.find("line 20\n"), std::string::npos) << view[3].Content;
  EXPECT_NE(view[3].Content.find(" lines omitted …"), std::string::npos) << view[3].Content;
  auto st = agent->ContextMgr().Projection().compactionStateCopy();
  ASSERT_TRUE(st.LastReceipt);
  EXPECT_EQ(st.LastReceipt->Trigger, "manual");
  EXPECT_EQ(st.LastReceipt->Status, "applied");
}

// A long varied session folded through a real turn: what the diagnosis, the
// summariser and the folded turn request carry, and the projection left,
// are pinned by digest, so that a change to how the fold moves its
// messages around cannot change what it sends or keeps.
provider::Message LongSessionMessage(int i) {
  provider::Message m;
  // Fixed times and content that depends on i alone make each run build the same session, without
  // which the pinned digests could not hold.
  m.CreatedAt = 1700000000000 + i;
  const std::string n = std::to_string(i);
  switch (i % 6) {
    case 0:
      m.Role = "user";
      // One user turn in ten carries the keep mark, and the dashes vary the length from 0 to 160
      // bytes, so turns of different size compete for the keep budget.
      m.Content = (i % 60 == 0 ? "[[keep]] " : "") + std::string("please fix the parser in src/parse/file") + n +
                  ".cc and keep the tests green " + std::string(static_cast<size_t>(i % 5) * 40, '-');
      break;
    case 1: {
      m.Role = "assistant";
      // At i = 1, 13, 25 and so on the call comes without text, so both shapes of an assistant
      // message are covered.
      m.Content = i % 12 == 1 ? "" : "Reading the file first.";
      provider::ToolCall c;
      c.ID = "call_" + n;
      // Writes fall on i = 7, 37, 67 and so on, each to a file of its own, which gives the fold
      // changed files to account for. The other calls read with bash.
      c.Name = i % 30 == 7 ? "write_file" : "bash";
      c.Arguments = c.Name == "write_file" ? R"({"path":"src/parse/list)" + n + R"(.cc","content":"fixed"})"
                                           : R"({"command":"cat src/parse/file)" + n + ".cc" +
                                                 (i % 11 == 1 ? std::string(600, ' ') : std::string()) + R"("})";
      m.ToolCalls.push_back(std::move(c));
      break;
    }
    case 2:
      m.Role = "tool";
      // The result answers the call of the step before, so the id and the name rule must mirror
      // those in case 1; a change to one needs the same change in the other.
      m.ToolCallID = "call_" + std::to_string(i - 1);
      m.Name = (i - 1) % 30 == 7 ? "write_file" : "bash";
      // These failures are marked by their text alone, with no ToolExecution, unlike the failed
      // make command the test adds by hand.
      if (i % 13 == 2) {
        m.Content = "error: cat: no such file " + n;
      } else if (i % 7 == 2) {
        for (int k = 0; k < 60; ++k) m.Content += "line " + std::to_string(k) + " of file " + n + "\n";
        // Half of the long results also carry a RawContent that differs from Content, so the
        // digest notices which of the two is sent.
        if (i % 14 == 2) m.RawContent = m.Content + "(raw tail)\n";
      } else {
        m.Content = "1\t#include \"parse/list.h\"\n2\tnamespace parse {" + std::string(80, 'x') + n;
      }
      break;
    case 3:
      m.Role = "assistant";
      m.Content = "The list parser stops at the closing bracket " + n + "; one comma is allowed before it.";
      break;
    case 4:
      m.Role = "user";
      m.Content = "and the tests? " + n;
      // Within this case it is true for i = 4, 28, 52 and so on, one message in four.
      m.LocalOnly = i % 8 == 4;
      break;
    default: m.Role = "assistant"; m.Content = "Tests pass for " + n + "." + std::string(120, '.');
  }
  return m;
}

// The parsed body is written out again with its object keys sorted, so the digest does not depend
// on the key order in the request.
std::string MessagesOf(const testing::Request& r) {
  auto doc = nlohmann::json::parse(r.body, nullptr, false);
  return doc.contains("messages") ? doc["messages"].dump() : "";
}

// A folder below parent whose path is length characters long, whatever the
// length of parent's (within reason): counts taken over a text that holds it
// then do not depend on where the temporary folder is.
std::filesystem::path FixedLengthFolder(const std::filesystem::path& parent, size_t length) {
  // The extra character is the path separator. A parent of 40 characters gives 41, and a name of
  // 119 brings the whole path to 160.
  const size_t used = parent.string().size() + 1;
  // The first test must come first: it rules out a length smaller than used, for which the
  // unsigned subtraction in the second would wrap. The name needs at least one character and may
  // have no more than 200.
  if (used + 1 > length || length - used > 200) {
    ADD_FAILURE() << "no folder of " << length << " characters fits below " << parent;
    return parent;
  }
  std::filesystem::path p = parent / std::string(length - used, 'w');
  std::filesystem::create_directories(p);
  return p;
}

TEST_F(FoldTurnTest, ALongSessionFoldsToTheSameRequestsAndProjection) {
  // The workspace's path is in what the fold counts (its receipt's token
  // counts), so it has one length wherever the temporary folder is.
  const std::filesystem::path ws = FixedLengthFolder(dir_.Path(), 160);
  // The first digest names one changed file and the error; the second speaks of the list files as
  // a whole and is what the retry gets.
  const std::string digest = "## Files & code\n- src/parse/list7.cc fixed; make all fails: error x";
  const std::string retried = "## Files & code\n- the list files changed";
  // sent is the digest over the system text and messages of the requests, kept the one over the
  // view left behind and the receipt's token counts. A change to a prompt, a message or the
  // estimate changes them, so new values belong with an intended change only.
  struct Case {
    int64_t window;
    std::vector<std::string> replies;  // one a request
    std::string sent, kept;
  };
  // 40000 must fit at once, and its region holds the failed command whose diagnosis is asked for; 72000
  // crosses only the trigger, so the digest that lost changes is asked for again.
  for (const Case& tc : std::vector<Case>{{40000,
                                           {"8-10", digest, "Done."},
                                           "99446018c7b4f689bd8f4efdb626fa3229540b172ce620daf7c8c207c2343c5e",
                                           "2e3714a2059e84ec5113cc9f098310c49194db99fd1f1b96f996ece1367fca7d"},
                                          {72000,
                                           {digest, retried, "Done."},
                                           "f2af02ed682b447b58315203083f01053fbf335bd8f6efca70c4ff85cc595d6b",
                                           "840111055fc6101e29def1a936526ffcd3305cfddccb918812361f503f635e30"}}) {
    SCOPED_TRACE(tc.window);
    // A fresh rig without the bash tool is enough, since the scripted replies are plain text and
    // call no tool.
    AgentRig rig;
    rig.tools->Add(std::make_shared<WriteTool>(ws));
    Options o = Opts(tc.window);
    o.WriteWorkspaceRoot = ws.string();
    testing::TempDir own;
    o.SessionPath = (own.Path() / "s.jsonl").string();
    auto agent = rig.Make(rig.Anthropic(), o);
    provider::Message sys;
    sys.Role = "system";
    sys.Content = "You are a coding agent.";
    rig.session->Add(sys);
    provider::Message first;
    first.Role = "user";
    first.Content = "work on the parser";
    rig.session->Add(first);
    // Starts at 1 because the first user turn was added by hand. The break between 1499 and 1500
    // falls at the end of a round of six, so the messages inserted there split no call from its
    // result.
    for (int i = 1; i < 1500; ++i) rig.session->Add(LongSessionMessage(i));
    // A failed command long enough to be cut to its diagnosis, and an older digest with its index.
    provider::Message call;
    call.Role = "assistant";
    provider::ToolCall c;
    c.ID = "mk";
    c.Name = "bash";
    c.Arguments = R"({"command":"make all"})";
    call.ToolCalls = {c};
    rig.session->Add(call);
    provider::Message failed;
    failed.Role = "tool";
    failed.ToolCallID = "mk";
    failed.Name = "bash";
    for (int k = 1; k <= 30; ++k) {
      failed.Content += "make line " + std::to_string(k) + (k == 9 ? " error: x" : "") + "\n";
    }
    provider::ToolExecution x;
    x.State = "failed";
    x.ExitCode = 2;
    failed.ToolExecution = x;
    rig.session->Add(failed);
    // The session already holds a summary with an index, so this fold also has to deal with the
    // entries of an earlier one.
    rig.session->Add(compactionSummaryMessage(std::string("## Goal\n- the parser\n\n") + std::string(kFoldIndexHeader) +
                                              "\n- #3 you  \"older\" (summary only)"));
    for (int i = 1500; i < 1800; ++i) rig.session->Add(LongSessionMessage(i));

    for (const auto& r : tc.replies) rig.server.Enqueue(ScriptedTurn().Text(r));
    Error err = agent->Run(Background(), "what is left?");
    ASSERT_FALSE(err) << err;
    auto requests = rig.server.Requests();
    ASSERT_EQ(requests.size(), tc.replies.size());
    // Request 1 is a summary call in both cases: in the first it follows the diagnosis, in the
    // second it is the retry after a summary that left changes out.
    ASSERT_TRUE(SystemOf(requests[1]).starts_with("You are compacting the earlier part"));
    std::string sent;
    for (const auto& r : requests) sent += SystemOf(r) + "\n" + MessagesOf(r) + "\n";
    auto view = agent->ContextMgr().Projection().modelVisibleMessages();
    // The budget notice of the step that folded measured the room before the
    // fold: neither the summary's request nor the view after it carries it.
    for (size_t i = 1; i < requests.size(); ++i) {
      EXPECT_EQ(MessagesOf(requests[i]).find("<context-budget>"), std::string::npos) << i;
    }
    for (const auto& m : view) {
      EXPECT_FALSE(isContextBudgetNotice(m)) << m.Content.substr(0, 200);
    }
    std::string kept;
    for (const auto& m : view) kept += m.Role + "\n" + m.Content + "\n" + m.ToolCallID + "\n";
    auto st = agent->ContextMgr().Projection().compactionStateCopy();
    ASSERT_TRUE(st.LastReceipt);
    EXPECT_EQ(st.LastReceipt->Status, "applied");
    // Just one message lies beyond what the fold covered, the final answer that was added after
    // it.
    EXPECT_EQ(st.LastReceipt->CoveredCount, static_cast<int64_t>(rig.session->Len()) - 1);
    // The token counts go into the digest as well, so a change in the estimate shows even when the
    // messages stay the same.
    kept += fmt::format("{} {}", st.LastReceipt->InputTokens, st.LastReceipt->ResultTokens);
    // The workspace's temporary path is the one part that differs between runs.
    auto unrooted = [&](std::string t) {
      const std::string root = ws.string();
      // The search resumes at the place just replaced. WS is shorter than the path and cannot
      // contain it, so the loop ends.
      for (size_t at = t.find(root); at != std::string::npos; at = t.find(root, at)) t.replace(at, root.size(), "WS");
      return t;
    };
    sent = unrooted(std::move(sent));
    kept = unrooted(std::move(kept));
    // On a mismatch the sizes are printed, which tells a change in length from a change in content
    // alone.
    EXPECT_EQ(hash::Sha256Hex(sent), tc.sent) << sent.size();
    EXPECT_EQ(hash::Sha256Hex(kept), tc.kept) << view.size();
  }
}

}  // namespace
}  // namespace qm::agent
