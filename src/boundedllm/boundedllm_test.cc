/*
 * Runs the bounded call through a real Anthropic client against a scripted local server, and
 * records the emitted events in a sink. Each case queues the server's turn, makes the call, then
 * checks the answer or error together with the usage events and, where it matters, the number of
 * requests that arrived. The fixture's sink is replaced between steps so that each step sees only
 * its own events.
 */
#include "boundedllm/boundedllm.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"

namespace qm::boundedllm {
namespace {

using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;

class BoundedCallTest : public ::testing::Test {
 protected:
  // Builds limits whose numeric caps are all left at 0, so the defaults apply unless a test sets
  // its own. The current sink is captured here, so a test that wants a new sink must replace it
  // before calling this.
  BoundedCallLimits limits(std::string source = "goal-evaluator") {
    provider::Config cfg;
    cfg.Name = "rev";
    cfg.Model = "r";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.AnthropicBaseURL();
    // Turns proxying off so that the client talks to the local server directly.
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto c = provider::anthropic::NewClient(cfg);
    EXPECT_TRUE(c) << c.error().Message();
    BoundedCallLimits l;
    l.Provider = *c;
    l.ModelRef = "rev/r";
    l.Sink = sink_;
    l.Source = std::move(source);
    l.Pricing = std::make_shared<const provider::Pricing>();
    return l;
  }
  // Keeps only the usage events of the current sink, in the order Events() gives them.
  std::vector<event::Event> usage() {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events())
      if (e.Kind == event::Kind::kUsage) out.push_back(e);
    return out;
  }

  ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
};

TEST_F(BoundedCallTest, OneToolLessQuestionAndItsUsage) {
  // The answer arrives in two pieces with outer spaces, which shows both that deltas are joined
  // and that nothing is trimmed.
  server_.Enqueue(ScriptedTurn().TextDeltas({" {\"outcome\":", "\"complete\"} "}).Usage(40, 7));
  auto got = Call(Background(), "policy", "{\"goal\":\"x\"}", limits());
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, " {\"outcome\":\"complete\"} ");  // as streamed, untrimmed

  ASSERT_EQ(server_.Requests().size(), 1u);
  auto body = nlohmann::json::parse(server_.Requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_FALSE(body.contains("tools"));
  EXPECT_NE(body.dump().find("policy"), std::string::npos);
  // Just the user text is in the messages array; the system text travels elsewhere in the body, so
  // the check above searches the whole dump.
  EXPECT_EQ(body["messages"].size(), 1u);

  auto u = usage();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].Source, "goal-evaluator");
  EXPECT_EQ(u[0].UsageSource, "goal-evaluator");
  EXPECT_EQ(u[0].ModelRef, "rev/r");
  ASSERT_TRUE(u[0].Usage);
  EXPECT_EQ(u[0].Usage->CompletionTokens, 7);
  EXPECT_EQ(u[0].Usage->RequestCount, 1);
  EXPECT_TRUE(u[0].Pricing);
}

TEST_F(BoundedCallTest, OversizeTextsAreRefusedBeforeAnythingIsSent) {
  struct row {
    size_t system, user;
    int64_t max_system, max_request;
    std::string error;  // "" passes the checks
  };
  // Rows one byte past a cap show where it bites: 100 + 8093 is 8193 against 8192, and 10 + 10 is
  // 20 against 19. A cap of 0 or -1 takes the default, so the fifth row fails on its system cap of
  // 5 alone.
  const row table[] = {
      {2048, 10, 0, 0, ""},  // exactly the default system cap
      {2049, 10, 0, 0, "bounded reviewer system policy exceeds 2048 bytes"},
      // The system check comes first even when the whole request is too long.
      {2049, 9000, 0, 0, "bounded reviewer system policy exceeds 2048 bytes"},
      {100, 8093, 0, 0, "bounded reviewer request exceeds 8192 bytes"},
      {10, 10, 5, -1, "bounded reviewer system policy exceeds 5 bytes"},
      {10, 10, 20, 19, "bounded reviewer request exceeds 19 bytes"},
  };
  for (const auto& r : table) {
    sink_ = std::make_shared<event::RecordingSink>();
    const size_t before = server_.Requests().size();
    // Only the passing row reaches the server, so only it queues a turn; one queued for a refused
    // row would be left over for a later call.
    if (r.error.empty()) server_.Enqueue(ScriptedTurn().Text("ok"));
    auto l = limits();
    l.MaxSystemBytes = r.max_system;
    l.MaxRequestBytes = r.max_request;
    auto got = Call(Background(), std::string(r.system, 's'), std::string(r.user, 'u'), l);
    if (r.error.empty()) {
      EXPECT_TRUE(got) << got.error().Message();
      continue;
    }
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().Message(), r.error);
    // An unchanged request count shows that the refusal came before any sending, and so there is
    // no usage to report either.
    EXPECT_EQ(server_.Requests().size(), before);
    EXPECT_TRUE(usage().empty());
  }
  auto none = limits();
  none.Provider = nullptr;
  auto got = Call(Background(), "p", "u", none);
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Message(), "bounded reviewer provider unavailable");
}

TEST_F(BoundedCallTest, FailuresStillReportTheAttemptsMade) {
  // Exactly the cap is accepted; one byte more stops the stream.
  server_.Enqueue(ScriptedTurn().Text(std::string(4096, 'a')));
  auto exact = Call(Background(), "p", "u", limits());
  ASSERT_TRUE(exact) << exact.error().Message();
  EXPECT_EQ(exact->size(), 4096u);

  sink_ = std::make_shared<event::RecordingSink>();
  // 4000 + 97 is 4097 bytes, so the first delta fits and the second goes one past the cap.
  server_.Enqueue(ScriptedTurn().TextDeltas({std::string(4000, 'a'), std::string(97, 'b')}));
  auto over = Call(Background(), "p", "u", limits());
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "bounded reviewer output exceeded 4096 bytes");
  // The overflow still leads to a usage event, because the report comes after the reading function
  // has returned its error.
  ASSERT_EQ(usage().size(), 1u);
  EXPECT_GE(usage()[0].Usage->RequestCount, 1);

  // A refused request is the provider's error, unchanged, with its attempt counted.
  sink_ = std::make_shared<event::RecordingSink>();
  server_.Enqueue(
      ScriptedTurn::HTTPError(400, R"({"type":"error","error":{"type":"invalid_request_error","message":"bad"}})"));
  auto refused = Call(Background(), "p", "u", limits());
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Message().find("bad"), std::string::npos) << refused.error().Message();
  ASSERT_EQ(usage().size(), 1u);
  EXPECT_EQ(usage()[0].Usage->RequestCount, 1);
  // No usage chunk came with the refusal, so the event carries the attempt but no tokens.
  EXPECT_EQ(usage()[0].Usage->TotalTokens, 0);

  // Without a source nothing is reported; the answer is unaffected.
  sink_ = std::make_shared<event::RecordingSink>();
  server_.Enqueue(ScriptedTurn().Text("fine").Usage(3, 1));
  auto quiet = Call(Background(), "p", "u", limits(""));
  ASSERT_TRUE(quiet);
  EXPECT_EQ(*quiet, "fine");
  EXPECT_TRUE(usage().empty());
}

TEST_F(BoundedCallTest, ADeadlineBeforeAnyTextIsTheContextsError) {
  server_.Enqueue(ScriptedTurn().Text("late").EventDelay(std::chrono::milliseconds(400)));
  auto l = limits();
  // The server's 400 ms delay outlasts this 100 ms timeout, so the answer is still empty and the
  // context's error is returned.
  l.Timeout = std::chrono::milliseconds(100);
  auto got = Call(Background(), "p", "u", l);
  ASSERT_FALSE(got);
  EXPECT_TRUE(Is(got.error(), kDeadlineExceeded)) << got.error().Message();
}

}  // namespace
}  // namespace qm::boundedllm
