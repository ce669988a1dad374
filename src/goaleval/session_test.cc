/*
 * Tests the goal evaluator in three steps: the evidence record, the reading of the answer, and a
 * whole Session against a scripted local server. The first two call buildEvidence and parseVerdict
 * directly and compare exact error texts. The last one queues an answer before each Evaluate and
 * then looks at the request body and at the usage events collected by a recording sink.
 */
#include "goaleval/session.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"

namespace qm::goaleval {
namespace {

using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;

TEST(GoalEvaluatorEvidence, FieldsAreTrimmedClippedOrLeftOut) {
  GoalEvidence ev;
  // Byte 600 falls inside a two-byte character: the cut moves back to its start.
  ev.GoalContract = "  " + std::string(599, 'g') + "é" + std::string(100, 'x');
  // Only white space, so the field must vanish from the record, just like TurnStatus, which is
  // never set.
  ev.AssistantFinal = " \n\t ";
  ev.TodoSummary = "todos: 2 total, 1 incomplete; delivery readiness: ready";
  ev.LastContinuationReason = "a < b & c > d";
  auto got = buildEvidence(ev);
  ASSERT_TRUE(got) << got.error().Message();
  // Parsed into the ordered type so that the key order below is the order in the text.
  auto doc = nlohmann::ordered_json::parse(*got);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"notice", "goal_contract", "todo_summary", "last_reason"}));
  EXPECT_EQ(doc["notice"], std::string(kEvidenceNotice));
  EXPECT_EQ(doc["goal_contract"], std::string(599, 'g'));
  // Looked up in the raw text, since parsing would turn the escapes back into plain characters.
  EXPECT_NE(got->find("a \\u003c b \\u0026 c \\u003e d"), std::string::npos) << *got;

  // Only escaped characters can push the record past its budget.
  GoalEvidence heavy;
  // The field is exactly at its 1200-byte budget, so nothing is clipped; at six bytes for each "<"
  // the encoded form has 7200 bytes, over the limit of 6144.
  heavy.AssistantFinal = std::string(1200, '<');
  auto over = buildEvidence(heavy);
  ASSERT_FALSE(over);
  EXPECT_EQ(over.error().Message(), "goal evaluator evidence exceeds 6144 bytes after budgeting");
}

TEST(GoalEvaluatorVerdict, AnswersAreCheckedNotNormalised) {
  struct row {
    std::string answer;
    std::string outcome;  // "" : an error is expected
    std::string reason_or_error;
  };
  // The second row shows what is tolerated: text and a code fence around the object, keys in
  // another letter case, an unknown key. The outcome's value gets no such freedom, so "Complete"
  // fails. In the last row there are no braces, so the decoder sees the "n" of "no", expects null
  // and stops at the "o".
  const row table[] = {
      {R"({"outcome":"complete","reason":"tests pass"})", "complete", "tests pass"},
      {"Verdict:\n```json\n{\"Outcome\":\"continue\",\"REASON\":\"more to do\",\"extra\":3}\n```\nthanks", "continue",
       "more to do"},
      {R"({"outcome":"uncertain"})", "uncertain", ""},
      {"  ", "", "empty goal evaluator response"},
      {R"({"outcome":"Complete"})", "", R"(goal evaluator JSON has invalid outcome "Complete")"},
      {R"({"outcome":"done"})", "", R"(goal evaluator JSON has invalid outcome "done")"},
      {"{}", "", R"(goal evaluator JSON has invalid outcome "")"},
      {R"({"outcome":1})", "",
       "invalid goal evaluator JSON: json: cannot unmarshal number into Go struct field "
       "Verdict.outcome of type string"},
      {"no json here", "", "invalid goal evaluator JSON: invalid character 'o' in literal null (expecting 'u')"},
  };
  for (const auto& r : table) {
    auto got = parseVerdict(r.answer);
    if (r.outcome.empty()) {
      ASSERT_FALSE(got) << r.answer;
      EXPECT_EQ(got.error().Message(), r.reason_or_error) << r.answer;
      continue;
    }
    ASSERT_TRUE(got) << r.answer << ": " << got.error().Message();
    EXPECT_EQ(got->Outcome, r.outcome);
    EXPECT_EQ(got->Reason, r.reason_or_error);
  }
  // 800 bytes of reason come back as the first 500, with no ellipsis added.
  auto longReason = parseVerdict(R"({"outcome":"blocked","reason":")" + std::string(800, 'r') + "\"}");
  ASSERT_TRUE(longReason);
  EXPECT_EQ(longReason->Reason, std::string(500, 'r'));
}

TEST(GoalEvaluatorSession, OneBoundedQuestionWithItsUsage) {
  ScriptedProviderServer server;
  provider::Config cfg;
  cfg.Name = "rev";
  cfg.Model = "r";
  cfg.APIKey = "sk-test";
  cfg.BaseURL = server.AnthropicBaseURL();
  cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  auto prov = provider::anthropic::NewClient(cfg);
  ASSERT_TRUE(prov);
  auto sink = std::make_shared<event::RecordingSink>();
  // No pricing is given; the call must work and report usage without it.
  Session s(*prov, nullptr, "rev/r", sink, std::chrono::seconds(30));

  // The answer has to be queued before Evaluate, which sends its request and waits for the reply.
  server.Enqueue(ScriptedTurn().Text(R"({"outcome":"blocked","reason":"needs the user's token"})").Usage(90, 9));
  GoalEvidence ev;
  ev.GoalContract = "ship the release";
  auto v = s.Evaluate(Background(), ev);
  ASSERT_TRUE(v) << v.error().Message();
  EXPECT_EQ(v->Outcome, "blocked");
  EXPECT_EQ(v->Reason, "needs the user's token");
  // One Evaluate makes exactly one request, with no retry or second question.
  ASSERT_EQ(server.Requests().size(), 1u);
  const std::string body = server.Requests()[0].body;
  EXPECT_NE(body.find("independent Goal completion evaluator"), std::string::npos);
  EXPECT_NE(body.find("ship the release"), std::string::npos);

  // An answer that does not parse still reports its usage.
  server.Enqueue(ScriptedTurn().Text("I think it is fine").Usage(90, 5));
  auto bad = s.Evaluate(Background(), ev);
  ASSERT_FALSE(bad);
  int usage = 0;
  // The condition adds 0 or 1 per event, so the sum counts the evaluator's usage events from both
  // calls, the failed one included.
  for (const auto& e : sink->Events()) usage += e.Kind == event::Kind::kUsage && e.Source == "goal-evaluator";
  EXPECT_EQ(usage, 2);

  // Evaluate returns at its provider check, so the null sink is not used.
  Session none(nullptr, nullptr, "", nullptr, std::chrono::seconds(30));
  auto unavailable = none.Evaluate(Background(), ev);
  ASSERT_FALSE(unavailable);
  EXPECT_EQ(unavailable.error().Message(), "goal evaluator unavailable");
}

}  // namespace
}  // namespace qm::goaleval
