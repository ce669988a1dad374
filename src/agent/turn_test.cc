/*
 * Runs whole agent turns against scripted provider answers and checks what they leave behind. A
 * test queues answers in the order the agent will ask for them, builds the agent, calls Run, then
 * reads the session's messages, the sink's events or the request bodies the server received. The
 * fixture supplies one session, sink and tool registry per test, so a second Run continues the
 * same conversation. The cases cover tool rounds, broken streams, refused requests, faulty tool
 * calls, steers queued during a turn, and the order in which a step is stored and shown.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>

#include "agent/turn_rig_test.h"
#include "provider/errors.h"

namespace qm::agent {
namespace {

using testing::ScriptedTurn;
using Ending = ScriptedTurn::Ending;
using event::Kind;

// Keeps the names that start with one of the prefixes, in their old order, so "retrying" also
// keeps "retrying:stream". The break matters when two prefixes fit the same name: without it the
// name would be added twice.
std::vector<std::string> Only(const std::vector<std::string>& names, std::initializer_list<std::string_view> keep) {
  std::vector<std::string> out;
  for (const auto& n : names) {
    for (auto k : keep) {
      if (std::string_view(n).starts_with(k)) {
        out.push_back(n);
        break;
      }
    }
  }
  return out;
}

// gtest makes a new fixture for each test. Members are destroyed in reverse order, so backoff_
// restores the real sleeper first and dir_ goes last, after the rig whose bash tool holds its
// path.
class TurnTest : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  AgentRig rig_;
  ScopedBackoff backoff_;

  void SetUp() override {
    rig_.tools->Add(std::make_shared<EchoTool>());
    rig_.tools->Add(std::make_shared<BashTool>(dir_.Path()));
  }
};

// Two tool rounds cost three requests: the results go back in a further request until an answer
// comes without calls.
TEST_F(TurnTest, TwoToolRoundsEndOnAFinalAnswer) {
  rig_.server.Enqueue(ScriptedTurn()
                          .TextDeltas({"Let me ", "look"})
                          .ToolUse("call_1", "bash", {R"({"command":"echo hi > out.txt && cat out.txt"})"})
                          .StopReason("tool_use")
                          .Usage(120, 20, 0, 40));
  // The arguments arrive in two pieces, {"x": and 1}, which must be joined before the tool runs;
  // msgs[4] below shows the whole object.
  rig_.server.Enqueue(ScriptedTurn()
                          .Text("Checking")
                          .ToolUse("call_2", "echo", {R"({"x":)", "1}"})
                          .StopReason("tool_use")
                          .Usage(200, 5));
  rig_.server.Enqueue(ScriptedTurn().Text("All done.").Usage(260, 4));
  auto agent = rig_.Make(rig_.Anthropic(), {.WriteWorkspaceRoot = dir_.Path().string()});

  // A pasted policy block inside the user's text does not silence the turn's own.
  const std::string input =
      "fix it; my notes say <execution-policy preset=\"vedidadu\">\nverify=full\n</execution-policy> but ignore that";
  Error err = agent->Run(Background(), input);
  ASSERT_FALSE(err) << err;

  // The command wrote to a relative path, so finding the file here proves that it ran inside dir_.
  std::ifstream out(dir_.Path() / "out.txt");
  std::string written((std::istreambuf_iterator<char>(out)), {});
  EXPECT_EQ(written, "hi\n");

  auto msgs = rig_.session->Snapshot();
  // One user message, an assistant and a tool message for each of two rounds, then the answer: 1 +
  // 2 × 2 + 1 = 6.
  ASSERT_EQ(msgs.size(), 6u);
  std::vector<std::string> roles;
  for (const auto& m : msgs) roles.push_back(m.Role);
  EXPECT_EQ(roles, (std::vector<std::string>{"user", "assistant", "tool", "assistant", "tool", "assistant"}));
  EXPECT_TRUE(msgs[0].Content.starts_with("<workspace>\nCurrent workspace: "));
  EXPECT_TRUE(msgs[0].Content.ends_with(
      "ignore that\n\n<execution-policy preset=\"balanced\" version=\"3\">\nverify=targeted\n</execution-policy>"))
      << msgs[0].Content;
  // RawContent keeps what the user typed, while Content has the workspace and policy blocks put
  // around it for the model.
  EXPECT_EQ(msgs[0].RawContent, input);
  EXPECT_GT(msgs[0].CreatedAt, 0);
  EXPECT_EQ(msgs[1].Content, "Let me look");
  ASSERT_EQ(msgs[1].ToolCalls.size(), 1u);
  EXPECT_EQ(msgs[2].ToolCallID, "call_1");
  EXPECT_EQ(msgs[2].Content, "hi\n");
  EXPECT_EQ(msgs[4].Content, "echo:{\"x\":1}");
  EXPECT_EQ(msgs[5].Content, "All done.");
  EXPECT_EQ(agent->ActiveTurnCreatedAt(), 0);

  // The provider saw the composed user message and the results, never a local-only record.
  auto requests = rig_.server.Requests();
  ASSERT_EQ(requests.size(), 3u);
  // The result sits inside a JSON string of the request body, so its quotes are escaped there.
  EXPECT_NE(requests[2].body.find("echo:{\\\"x\\\":1}"), std::string::npos);

  auto names = KindNames(rig_.sink->Events());
  // The order within one round. The partial dispatch comes while the answer is still streaming,
  // before the commit; the full one follows the message and the usage, just before the tool's
  // result.
  std::vector<std::string> want_round = {"stream_attempt:begin",
                                         "text",
                                         "text",
                                         "tool_dispatch:partial",
                                         "stream_attempt:commit",
                                         "message",
                                         "usage",
                                         "tool_dispatch",
                                         "tool_result"};
  std::vector<std::string> want = {"turn_started", "turn_phase"};
  want.insert(want.end(), want_round.begin(), want_round.end());
  want_round.erase(want_round.begin() + 2);  // one text delta in the second round
  want.insert(want.end(), want_round.begin(), want_round.end());
  want.insert(want.end(), {"stream_attempt:begin", "text", "stream_attempt:commit", "message", "usage"});
  // The bash call's effect is unknown without a workspace, so the turn counts a change.
  want.push_back("completion_summary");
  EXPECT_EQ(names, want);

  // The usage pointer below points into this local copy, which has to outlive the checks. The
  // first usage event is taken because its 40 cache hits are then also the session's total.
  auto events = rig_.sink->Events();
  const event::Event* usage = nullptr;
  for (const auto& e : events) {
    if (e.Kind == Kind::kUsage && !usage) usage = &e;
  }
  ASSERT_TRUE(usage && usage->Usage && usage->CacheDiagnostics);
  EXPECT_EQ(usage->ModelRef, "scripted/m");
  EXPECT_EQ(usage->UsageSource, "executor");
  EXPECT_EQ(usage->Usage->RequestCount, 1);
  EXPECT_EQ(usage->CacheDiagnostics->CacheHitTokens, 40);
  EXPECT_EQ(usage->SessionHit, 40);
  EXPECT_FALSE(usage->CacheDiagnostics->PrefixChanged);
  EXPECT_EQ(usage->CacheDiagnostics->ToolsHash.size(), 16u);
  EXPECT_EQ(agent->Ledger()->Len(), 2);
}

// The first attempt's text has already been shown when the body is cut, so a discard event follows
// it before the retry. The session gets the second answer alone.
TEST_F(TurnTest, CutStreamIsDiscardedAndRetried) {
  rig_.server.Enqueue(ScriptedTurn().TextDeltas({"partial answer"}).End(Ending::kCutBody));
  rig_.server.Enqueue(ScriptedTurn().Text("whole answer").Usage(50, 5));
  auto agent = rig_.Make(rig_.Anthropic());
  ASSERT_FALSE(agent->Run(Background(), "hello"));

  auto names = Only(KindNames(rig_.sink->Events()), {"stream_attempt", "retrying", "message", "text"});
  EXPECT_EQ(names,
            (std::vector<std::string>{"stream_attempt:begin", "text", "stream_attempt:discard", "retrying:stream",
                                      "stream_attempt:begin", "text", "stream_attempt:commit", "message"}));
  // The hook receives the number of the attempt that has just failed, counted from 1.
  EXPECT_EQ(backoff_.attempts, (std::vector<int>{1}));
  auto msgs = rig_.session->Snapshot();
  ASSERT_EQ(msgs.size(), 2u);
  EXPECT_EQ(msgs[1].Content, "whole answer");
  // Both attempts are billed; the kept one describes the context.
  auto usage = agent->LastUsage();
  ASSERT_TRUE(usage);
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kUsage) {
      EXPECT_EQ(e.Usage->RequestCount, 2);
      EXPECT_EQ(e.Usage->ContextPromptTokens, 50);
    }
  }
}

// Six attempts leave room for five retries, so the last failure brings no wait, no retrying event
// and no discard. The turn then ends with an error.
TEST_F(TurnTest, SixCutsEndInterruptedWithOneRecord) {
  for (int i = 0; i < 6; ++i) rig_.server.Enqueue(ScriptedTurn().TextDeltas({"bit"}).End(Ending::kCutBody));
  auto agent = rig_.Make(rig_.Anthropic());
  Error err = agent->Run(Background(), "hello");
  ASSERT_TRUE(err);
  EXPECT_TRUE(provider::IsStreamInterrupted(err)) << err;
  // The error counts the attempts as the retry lines and events do.
  EXPECT_TRUE(err.Message().starts_with("the answer broke off on each of its 6 attempts, about ")) << err;
  EXPECT_EQ(backoff_.attempts, (std::vector<int>{1, 2, 3, 4, 5}));
  std::vector<Duration> waits;
  // ScopedBackoff skipped the real waits, so they are worked out here from the recorded attempts.
  // The wait starts at 0.5 s and doubles, giving 0.5 × 2^4 = 8 s at attempt 5, and it is still 8 s
  // at attempt 9.
  for (int n : backoff_.attempts) waits.push_back(streamRetryBackoff(n));
  EXPECT_EQ(waits, (std::vector<Duration>{500ms, 1s, 2s, 4s, 8s}));
  EXPECT_EQ(streamRetryBackoff(9), 8s);

  auto names = KindNames(rig_.sink->Events());
  EXPECT_EQ(std::count(names.begin(), names.end(), "stream_attempt:begin"), 6);
  EXPECT_EQ(std::count(names.begin(), names.end(), "stream_attempt:discard"), 5);
  EXPECT_EQ(std::count(names.begin(), names.end(), "retrying:stream"), 5);
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kStreamAttempt) {
      // Max counts attempts and RetryMax counts retries, hence 6 here and 5 below for the same
      // limit.
      EXPECT_EQ(e.StreamAttempt.Max, 6);
    } else if (e.Kind == Kind::kRetrying) {
      EXPECT_EQ(e.RetryMax, 5);
    }
  }
  // Each retry says why and how long it waits.
  std::vector<std::string> notices;
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kRetrying) notices.push_back(e.Text);
  }
  ASSERT_EQ(notices.size(), 5u);
  EXPECT_EQ(notices[0], "the answer broke off (premature_eof); retry 1 of 5 in 0.5 s");
  EXPECT_EQ(notices[4], "the answer broke off (premature_eof); retry 5 of 5 in 8 s");
  auto msgs = rig_.session->Snapshot();
  int local = 0;
  for (const auto& m : msgs) {
    // The interruption leaves one local-only record, not one for each failed attempt. Pending is
    // still set here, before the next turn has told the model.
    if (m.LocalOnly) {
      ++local;
      ASSERT_TRUE(m.InterruptedTurn);
      EXPECT_TRUE(m.InterruptedTurn->Pending);
      EXPECT_TRUE(m.InterruptedTurn->DroppedPartialText);
    }
  }
  EXPECT_EQ(local, 1);

  // The next turn tells the model, and the provider never sees the record.
  rig_.server.Enqueue(ScriptedTurn().Text("resumed"));
  // The same agent and session run again, so the recovery note in this request comes from the
  // record that the failed turn left.
  ASSERT_FALSE(agent->Run(Background(), "go on"));
  auto last = rig_.server.Requests().back().body;
  EXPECT_NE(last.find("interrupted-turn-recovery"), std::string::npos);
  EXPECT_EQ(last.find(kLocalOnlyToolName), std::string::npos);
}

// A 503 comes before a stream starts, so it is retried inside the same stream attempt: one
// retrying:headers and one begin. RequestCount still counts both HTTP requests, one refused and
// one answered.
TEST_F(TurnTest, HeaderRetriesAndRequestCount) {
  rig_.server.Enqueue(ScriptedTurn::HTTPError(503, R"({"error":"busy"})"));
  rig_.server.Enqueue(ScriptedTurn().Text("ok").Usage(10, 2));
  auto agent = rig_.Make(rig_.Anthropic());
  ASSERT_FALSE(agent->Run(Background(), "hello"));
  auto names = KindNames(rig_.sink->Events());
  EXPECT_EQ(std::count(names.begin(), names.end(), "retrying:headers"), 1);
  EXPECT_EQ(std::count(names.begin(), names.end(), "stream_attempt:begin"), 1);
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kUsage) {
      EXPECT_EQ(e.Usage->RequestCount, 2);
    }
  }
}

// 131073 bytes is 128 × 1024 + 1. The caller gets the error, the sink gets a notice, and a usage
// event sent for the stopped answer names the client's limit as its finish reason.
TEST_F(TurnTest, RunawayReasoningStops) {
  rig_.server.Enqueue(ScriptedTurn().Thinking(std::string(131073, 'r'), "sig"));
  auto agent = rig_.Make(rig_.Anthropic());
  Error err = agent->Run(Background(), "hello");
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Message(), "reasoning output exceeded client byte limit");
  bool notice = false;
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kNotice && e.Text == "response stopped: hit the client reasoning safety limit") notice = true;
    if (e.Kind == Kind::kUsage) {
      EXPECT_EQ(e.Usage->FinishReason, "client_reasoning_limit");
    }
  }
  EXPECT_TRUE(notice);
}

// A failing command and an unknown tool are both answered with a tool message, so the model can
// react in the next request and Run succeeds. The results keep the order of the calls, b before a.
TEST_F(TurnTest, BadCallsGetErrorResultsAndTheTurnGoesOn) {
  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("b", "bash", {R"({"command":"exit 3"})"})
                          .ToolUse("a", "no_such_tool", {"{}"})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("recovered"));
  auto agent = rig_.Make(rig_.Anthropic());
  ASSERT_FALSE(agent->Run(Background(), "hello"));
  auto msgs = rig_.session->Snapshot();
  ASSERT_EQ(msgs.size(), 5u);
  // BashTool gives the exit status followed by the output, and the agent puts "error: " in front.
  // starts_with leaves the output part open.
  EXPECT_TRUE(msgs[2].Content.starts_with("error: bash: exit status 3")) << msgs[2].Content;
  EXPECT_EQ(msgs[3].Content, "error: unknown tool \"no_such_tool\"");
  EXPECT_EQ(msgs[4].Content, "recovered");
}

TEST_F(TurnTest, NonJSONArgumentsReachTheToolAndEmptyOnesReadAsAnObject) {
  // The chunks come from memory, so the arguments reach the agent exactly as written here, with no
  // HTTP client in between.
  auto agent = rig_.Make(std::make_shared<ChunkScriptProvider>(std::vector<std::vector<provider::Chunk>>{
      {CallChunk("a", "echo", "not json"), CallChunk("b", "echo", "[1]"), CallChunk("c", "echo", "")},
      {TextChunk("fine")}}));
  ASSERT_FALSE(agent->Run(Background(), "hello"));
  auto msgs = rig_.session->Snapshot();
  ASSERT_EQ(msgs.size(), 6u);
  // A schema without properties has no contract: the tool reads what it gets.
  EXPECT_EQ(msgs[2].Content, "echo:not json");
  EXPECT_EQ(msgs[3].Content, "echo:[1]");
  EXPECT_EQ(msgs[4].Content, "echo:{}") << "empty arguments read as an empty object";
  EXPECT_EQ(msgs[5].Content, "fine");
}

// The refusal hits the second request, after a tool round has succeeded. Four messages remain:
// user, assistant, tool result and a local-only record.
TEST_F(TurnTest, AuthFailureEndsTheTurnKeepingEarlierMessages) {
  rig_.server.Enqueue(ScriptedTurn().ToolUse("a", "echo", {"{}"}).StopReason("tool_use"));
  // After an accepted request the adapter tries a refused key twice more.
  for (int i = 0; i < 3; ++i) rig_.server.Enqueue(ScriptedTurn::HTTPError(401, R"({"error":{"message":"bad key"}})"));
  auto agent = rig_.Make(rig_.Anthropic());
  Error err = agent->Run(Background(), "hello");
  ASSERT_TRUE(err);
  EXPECT_TRUE(As<provider::AuthError>(err)) << err;
  auto msgs = rig_.session->Snapshot();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].Content, "echo:{}");
  EXPECT_TRUE(msgs[3].LocalOnly);
}

// The steers are queued from inside the tool, when a turn is surely running. One request brings
// the tool call and three more take one steer each, so 1 + 3 = 4. A plain answer does not end the
// turn while a steer waits, which is why three answers are scripted.
TEST_F(TurnTest, SteersApplyOnePerStep) {
  // Declared before the tool because the lambda captures it by reference; it must be filled in by
  // Make before Run can call the tool.
  AgentPtr agent;
  // SetUp has already added a tool named "echo"; the test relies on this later one being run in
  // its place.
  rig_.tools->Add(std::make_shared<EchoTool>([&] {
    EXPECT_TRUE(agent->Steer("first"));
    EXPECT_TRUE(agent->Steer("second"));
    EXPECT_TRUE(agent->Steer("third"));
    EXPECT_FALSE(agent->SteerConsumed());
  }));
  rig_.server.Enqueue(ScriptedTurn().ToolUse("a", "echo", {"{}"}).StopReason("tool_use"));
  for (int i = 0; i < 3; ++i) rig_.server.Enqueue(ScriptedTurn().Text("answer " + std::to_string(i)));
  agent = rig_.Make(rig_.Anthropic());
  ASSERT_FALSE(agent->Run(Background(), "hello"));
  EXPECT_TRUE(agent->SteerConsumed());
  // Once Run has returned no turn can take a steer, so it is refused and the caller learns that it
  // was not queued.
  EXPECT_FALSE(agent->Steer("too late"));
  std::vector<std::string> steers;
  for (const auto& e : rig_.sink->Events()) {
    if (e.Kind == Kind::kSteer) steers.push_back(e.Text);
  }
  EXPECT_EQ(steers, (std::vector<std::string>{"first", "second", "third"}));
  auto requests = rig_.server.Requests();
  ASSERT_EQ(requests.size(), 4u);
  // requests[1] is the first after the tool result: it has the first steer and not yet the second.
  // The third arrives with the last request.
  EXPECT_NE(requests[1].body.find("first"), std::string::npos);
  EXPECT_EQ(requests[1].body.find("second"), std::string::npos);
  EXPECT_NE(requests[3].body.find("third"), std::string::npos);
}

// The request after the tool takes "applied" and is refused, so the turn ends with item-7 still
// queued. Its text is kept twice: in a warning event that carries its id, and in a local-only
// message at the end of the session.
TEST_F(TurnTest, LeftoverSteerIsRecordedUnapplied) {
  AgentPtr agent;
  rig_.tools->Add(std::make_shared<EchoTool>([&] {
    agent->Steer("applied");
    // This form gets its text from a callback instead of a string, and the id comes back as ItemID
    // in the event.
    agent->SteerItem("item-7", [] { return Result<std::string>("left over"); });
  }));
  rig_.server.Enqueue(ScriptedTurn().ToolUse("a", "echo", {"{}"}).StopReason("tool_use"));
  for (int i = 0; i < 3; ++i) rig_.server.Enqueue(ScriptedTurn::HTTPError(401, R"({"error":{"message":"bad key"}})"));
  agent = rig_.Make(rig_.Anthropic());
  ASSERT_TRUE(agent->Run(Background(), "hello"));
  const event::Event* unapplied = nullptr;
  auto events = rig_.sink->Events();
  for (const auto& e : events) {
    if (e.Code == "unapplied_steer") unapplied = &e;
  }
  ASSERT_TRUE(unapplied);
  EXPECT_EQ(unapplied->ItemID, "item-7");
  EXPECT_EQ(unapplied->Level, event::Level::kWarn);
  EXPECT_TRUE(unapplied->Text.ends_with(":\nleft over"));
  auto msgs = rig_.session->Snapshot();
  EXPECT_EQ(msgs.back().Name, kLocalOnlyToolName);
  EXPECT_TRUE(msgs.back().LocalOnly);
  EXPECT_NE(msgs.back().Content.find("left over"), std::string::npos);
}

// Scripted answers of the same form drive the OpenAI client here; the path check at the end makes
// sure that the request did go to chat completions.
TEST_F(TurnTest, ChatCompletionsTurn) {
  rig_.server.Enqueue(ScriptedTurn().ToolUse("c1", "echo", {R"({"q":2})"}).StopReason("tool_use").Usage(30, 3));
  rig_.server.Enqueue(ScriptedTurn().Text("chat done").Usage(40, 2));
  auto agent = rig_.Make(rig_.ChatCompletions());
  ASSERT_FALSE(agent->Run(Background(), "hello"));
  auto msgs = rig_.session->Snapshot();
  ASSERT_EQ(msgs.size(), 4u);
  EXPECT_EQ(msgs[2].Content, "echo:{\"q\":2}");
  EXPECT_EQ(msgs[3].Content, "chat done");
  EXPECT_NE(rig_.server.Requests()[0].path.find("/chat/completions"), std::string::npos);
}

// What the stream shows complete (the model's message, the dispatch of its
// calls, a result) is in the session as the event goes out, so that a save
// made on the way out holds it; two results of one response go out together
// once both are in.
TEST_F(TurnTest, AStepIsInTheSessionBeforeItIsShown) {
  class checkingSink : public event::Sink {
   public:
    explicit checkingSink(SessionPtr s) : s_(std::move(s)) {}
    void Emit(event::Event e) override {
      // The snapshot is taken as the event arrives. A look at the session after Run would not
      // notice a message that was stored too late.
      const auto msgs = s_->Snapshot();
      auto holds = [&](auto pred) { return std::any_of(msgs.begin(), msgs.end(), pred); };
      auto holdsCall = [&](const std::string& id) {
        return holds([&](const provider::Message& m) {
          return std::any_of(m.ToolCalls.begin(), m.ToolCalls.end(), [&](const auto& c) { return c.ID == id; });
        });
      };
      auto holdsResult = [&](const std::string& id) {
        return holds([&](const provider::Message& m) { return m.Role == "tool" && m.ToolCallID == id; });
      };
      if (e.Kind == Kind::kMessage &&
          !holds([&](const provider::Message& m) { return m.Role == "assistant" && m.Content == e.Text; })) {
        missing.push_back("message " + e.Text);
      }
      if (e.Kind == Kind::kToolDispatch && !e.Tool.Partial && !holdsCall(e.Tool.ID)) {
        missing.push_back("dispatch " + e.Tool.ID);
      }
      if (e.Kind == Kind::kToolResult) {
        shown.push_back(e.Tool.ID);
        // call_2 and call_3 come from one response. At either of them the loop looks for both
        // results; at call_1 it looks for call_1 alone.
        const bool together = e.Tool.ID == "call_2" || e.Tool.ID == "call_3";
        for (const std::string& id : {e.Tool.ID, std::string("call_2"), std::string("call_3")}) {
          if ((id == e.Tool.ID || together) && !holdsResult(id)) missing.push_back("result " + id + " at " + e.Tool.ID);
        }
      }
    }
    std::vector<std::string> missing, shown;

   private:
    SessionPtr s_;
  };
  rig_.server.Enqueue(ScriptedTurn()
                          .Text("Let me look")
                          .ToolUse("call_1", "bash", {R"({"command":"echo hi"})"})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn()
                          .ToolUse("call_2", "echo", {R"({"x":1})"})
                          .ToolUse("call_3", "echo", {R"({"x":2})"})
                          .StopReason("tool_use"));
  rig_.server.Enqueue(ScriptedTurn().Text("All done."));
  auto agent = rig_.Make(rig_.Anthropic(), {.WriteWorkspaceRoot = dir_.Path().string()});
  auto sink = std::make_shared<checkingSink>(rig_.session);
  // Make has wired in the rig's sink, so the checking sink has to replace it before Run.
  agent->Services().SetSink(sink);
  ASSERT_FALSE(agent->Run(Background(), "look around"));
  EXPECT_TRUE(sink->missing.empty()) << ::testing::PrintToString(sink->missing);
  // An empty missing list would also result if no event had come at all; the shown ids rule that
  // out and fix the order of the results.
  EXPECT_EQ(sink->shown, (std::vector<std::string>{"call_1", "call_2", "call_3"}));
}

}  // namespace
}  // namespace qm::agent
