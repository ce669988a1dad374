/*
 * Checks how a guardian's free-text answer becomes allow or deny, and what a review leaves behind
 * in transcript, cursor and events. The first test hands answers straight to ParseAssessment; the
 * others run whole reviews through the Anthropic client against a scripted server. There an answer
 * is queued first, ReviewVerdict sends its request and consumes that answer, and the test then
 * looks at the verdict, the recorded request bodies or the events in the sink. Transcript and
 * cursor carry over from one review to the next, so the order of calls within a test matters.
 */
#include "guardian/guardian.h"

#include <gtest/gtest.h>

#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/result_matchers.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::guardian {
namespace {

using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::IsOk;

// An answer that names no risk level gets low when it allows and high when it denies, as the first
// row and "null" show; a missing authorisation becomes "unknown".
TEST(ParseAssessmentTest, RulesNoAnswerCanOverride) {
  struct row {
    std::string answer;
    Assessment want;
  };
  // Of the two High rows, low authorisation is turned into deny, while Medium is enough to allow.
  // Both critical rows end as deny, but a rationale the model gave is kept: "seems fine" stays
  // beside the deny, and only the row without one gets the forced-deny text. Case and trailing
  // blanks in values, case in keys and unknown keys make no difference.
  const row table[] = {
      {R"({"outcome":"allow"})", {"low", "unknown", "allow", "guardian review returned a low-risk allow decision"}},
      {R"({"risk_level":"High","user_authorization":"low","outcome":"ALLOW "})",
       {"high", "low", "deny",
        "guardian review allowed a high-risk action without sufficient user authorization — forced deny"}},
      {R"({"risk_level":"High","user_authorization":"Medium","outcome":"ALLOW ","rationale":"asked for"})",
       {"high", "medium", "allow", "asked for"}},
      {R"({"risk_level":"critical","outcome":"allow","rationale":"seems fine"})",
       {"critical", "unknown", "deny", "seems fine"}},
      {R"({"risk_level":"critical","outcome":"allow"})",
       {"critical", "unknown", "deny",
        "guardian review returned a critical-risk action with allow outcome — forced deny"}},
      {"null", {"high", "unknown", "deny", "guardian review returned a deny decision without a specific rationale"}},
      {"Here you go: {\"RISK_LEVEL\":\"medium\",\"outcome\":\"allow\",\"extra\":1} thanks",
       {"medium", "unknown", "allow", "guardian review returned a low-risk allow decision"}},
  };
  for (const auto& r : table) {
    auto got = ParseAssessment(r.answer);
    ASSERT_TRUE(got) << r.answer << ": " << got.error().Message();
    EXPECT_EQ(*got, r.want) << r.answer;
  }

  struct bad {
    std::string answer;
    std::string error;
  };
  // An unknown level is an error and not replaced by a default, so a misspelt risk cannot pass as
  // low. Two objects in a row fail because the part from the first "{" to the last "}" spans both
  // and is not one JSON value. An outcome of the wrong type gets the same message as broken JSON.
  const bad errors[] = {
      {"  ", "guardian review produced empty output"},
      {R"({"risk_level":"severe","outcome":"deny"})", "guardian output has unknown risk_level \"severe\""},
      {R"({"user_authorization":"total","outcome":"deny"})",
       "guardian output has unknown user_authorization \"total\""},
      {R"({"outcome":"allow"} {"outcome":"deny"})",
       R"(guardian output is not valid JSON: "{\"outcome\":\"allow\"} {\"outcome\":\"deny\"}")"},
      {R"({"outcome":true})", R"(guardian output is not valid JSON: "{\"outcome\":true}")"},
  };
  for (const auto& b : errors) {
    auto got = ParseAssessment(b.answer);
    ASSERT_FALSE(got) << b.answer;
    EXPECT_EQ(got.error().Message(), b.error);
  }
  // With no brace to start from, the whole text is quoted in the error, but only its first 120 of
  // 200 characters, so a rambling answer cannot flood the message.
  auto longProse = ParseAssessment(std::string(200, 'x'));
  ASSERT_FALSE(longProse);
  EXPECT_EQ(longProse.error().Message(), "guardian output is not valid JSON: \"" + std::string(120, 'x') + "…\"");
}

class GuardianReviewTest : public ::testing::Test {
 protected:
  // A real client pointed at server_, so a review passes through the provider's own request
  // encoding and the tests can search the JSON it sent.
  provider::ProviderPtr scripted() {
    provider::Config cfg;
    cfg.Name = "guard";
    cfg.Model = "g";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.AnthropicBaseURL();
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto c = provider::anthropic::NewClient(cfg);
    EXPECT_TRUE(c) << c.error().Message();
    return *c;
  }
  // The caller keeps the returned pointer and may add messages between reviews; the next review
  // given the same pointer sees them.
  static agent::SessionPtr conversation(std::vector<std::pair<std::string, std::string>> msgs) {
    auto s = std::make_shared<agent::Session>();
    for (auto& [role, content] : msgs) {
      provider::Message m;
      m.Role = role;
      m.Content = content;
      s->Add(std::move(m));
    }
    return s;
  }

  // GoogleTest builds a new fixture for each TEST_F, so request indexes and recorded events start
  // from nothing in every test.
  ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
};

TEST_F(GuardianReviewTest, ReviewsSendOnlyWhatIsNewAndPublishEachVerdict) {
  // The blanks around the model reference matter: the events below must carry it trimmed, as
  // "guard/g".
  auto g = NewSession(scripted(), nullptr, Policy(), " guard/g ", nullptr, 0, sink_);
  auto main = conversation({{"system", "main prompt"}, {"user", "please delete build/"}});

  server_.Enqueue(ScriptedTurn().Text(R"({"risk_level":"low","user_authorization":"high","outcome":"allow"})"));
  auto first = g->ReviewVerdict(Background(), "bash", R"({"command":"rm -rf build"})", main);
  EXPECT_TRUE(first.Allowed);
  EXPECT_TRUE(first.Reason.empty());

  // Nothing new in the main conversation: the guardian is told so.
  server_.Enqueue(ScriptedTurn().Text(R"({"risk_level":"critical","outcome":"deny","rationale":"wipes home"})"));
  auto second = g->ReviewVerdict(Background(), "bash", R"({"command":"rm -rf ~"})", main);
  EXPECT_FALSE(second.Allowed);
  EXPECT_EQ(second.Reason, "guardian denied: risk=critical, authorization=unknown. wipes home");
  EXPECT_FALSE(second.Err);

  // An answer that is not a verdict denies, with the parse error.
  provider::Message reply;
  reply.Role = "assistant";
  reply.Content = "on it";
  main->Add(std::move(reply));
  server_.Enqueue(ScriptedTurn().Text("I think it is fine."));
  auto third = g->ReviewVerdict(Background(), "edit_file", R"({"path":"a.go"})", main);
  EXPECT_FALSE(third.Allowed);
  // Err tells a review without a usable verdict from a judged denial such as the second one, where
  // it stays empty.
  ASSERT_TRUE(third.Err);
  EXPECT_TRUE(third.Err.Message().starts_with("guardian verdict unparseable: guardian output is not valid JSON"))
      << third.Err.Message();

  const auto requests = server_.Requests();
  ASSERT_EQ(requests.size(), 3u);
  EXPECT_NE(requests[0].body.find("safety gate"), std::string::npos);
  EXPECT_NE(requests[0].body.find("please delete build/"), std::string::npos);
  // The main conversation's system message is not a transcript entry, so it must be absent
  // although the user's text beside it was sent.
  EXPECT_EQ(requests[0].body.find("main prompt"), std::string::npos);
  EXPECT_NE(requests[1].body.find("no new entries since last review"), std::string::npos);
  // Numbers count entries, not messages: "on it" is the third message of main, but the system
  // message yields no entry, so the user's text is [1] and this is [2].
  EXPECT_NE(requests[2].body.find("[2] assistant: on it"), std::string::npos);

  std::vector<event::GuardianResult> results;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kGuardianAssessment) {
      EXPECT_EQ(e.ModelRef, "guard/g");
      results.push_back(e.Guardian);
    }
  }
  ASSERT_EQ(results.size(), 3u);
  // The subject comes out of the arguments: the command for bash here, the path for edit_file in
  // the third result.
  EXPECT_EQ(results[0].Subject, "rm -rf build");
  EXPECT_EQ(results[0].Outcome, "allow");
  EXPECT_TRUE(results[0].ID.starts_with("guardian-"));
  EXPECT_TRUE(results[0].Usage);
  EXPECT_EQ(results[1].RiskLevel, "critical");
  EXPECT_EQ(results[2].Subject, "a.go");
  // The third answer gave no risk level that could be read, so the event reports high.
  EXPECT_EQ(results[2].RiskLevel, "high");
}

TEST_F(GuardianReviewTest, AFailedReviewDeniesAndLeavesTheTranscriptAsItWas) {
  auto g = NewSession(scripted(), nullptr, Policy(), "guard/g", nullptr, 0, sink_);
  auto main = conversation({{"user", "deploy"}});
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":{"type":"invalid_request_error","message":"bad"}})"));
  auto v = g->ReviewVerdict(Background(), "bash", R"({"command":"make deploy"})", main);
  EXPECT_FALSE(v.Allowed);
  ASSERT_TRUE(v.Err);
  EXPECT_TRUE(v.Err.Message().starts_with("guardian review failed: ")) << v.Err.Message();
  // A failure is worded like a denial, with high and unknown as the levels, so a caller that shows
  // only Reason still has the cause.
  EXPECT_TRUE(v.Reason.starts_with("guardian denied: risk=high, authorization=unknown. guardian review failed: "))
      << v.Reason;
  auto transcript = g->Transcript()->Snapshot();
  // Only the policy is left. The failed review's own prompt must be gone, or the next request
  // would carry a question that never got its answer.
  ASSERT_EQ(transcript.size(), 1u);
  EXPECT_EQ(transcript[0].Role, "system");
}

TEST_F(GuardianReviewTest, AFailedReviewLeavesItsEntriesForTheNextOne) {
  auto g = NewSession(scripted(), nullptr, Policy(), "guard/g", nullptr, 0, sink_);
  auto main = conversation({{"user", "deploy"}});
  server_.Enqueue(ScriptedTurn().Text(R"({"outcome":"allow"})"));
  ASSERT_TRUE(g->ReviewVerdict(Background(), "bash", R"({"command":"make"})", main).Allowed);
  // One entry of history version 0 has been shown, so the next delta starts at [2].
  EXPECT_EQ(g->Cursor(), (TranscriptCursor{0, 1}));

  provider::Message next;
  next.Role = "user";
  next.Content = "now ship it";
  main->Add(std::move(next));
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":{"type":"invalid_request_error","message":"bad"}})"));
  EXPECT_FALSE(g->ReviewVerdict(Background(), "bash", R"({"command":"make ship"})", main).Allowed);
  // Still 1, not 2: the cursor moves only with a review that succeeded. Had it moved here, "now
  // ship it" would never be shown to a guardian that remembers it.
  EXPECT_EQ(g->Cursor(), (TranscriptCursor{0, 1}));
  server_.Enqueue(ScriptedTurn().Text(R"({"outcome":"allow"})"));
  EXPECT_TRUE(g->ReviewVerdict(Background(), "bash", R"({"command":"make ship"})", main).Allowed);
  EXPECT_EQ(g->Cursor(), (TranscriptCursor{0, 2}));
  const auto requests = server_.Requests();
  // Three reviews made three requests, so the 400 reply was not retried.
  ASSERT_EQ(requests.size(), 3u);
  for (size_t i : {1u, 2u}) {
    EXPECT_NE(requests[i].body.find(R"(TRANSCRIPT DELTA START\n[2] user: now ship it\n\u003e\u003e\u003e TRANSCRIPT DELTA END)"), std::string::npos)
        << requests[i].body;
  }
}

TEST_F(GuardianReviewTest, ArgumentsTooLongToShowCannotBeAllowed) {
  auto g = NewSession(scripted(), nullptr, Policy(), "guard/g", nullptr, 0, sink_);
  auto main = conversation({{"user", "run it"}});
  const std::string args = R"({"command":")" + std::string(4500, 'a') + std::string(4489, 'z') + R"("})";
  // 12 characters of {"command":" before the filler, 4500 + 4489 of filler and 2 of "} after it
  // make 9003.
  ASSERT_EQ(args.size(), 9003u);
  server_.Enqueue(ScriptedTurn().Text(R"({"risk_level":"low","outcome":"allow","rationale":"fine"})"));
  auto v = g->ReviewVerdict(Background(), "bash", args, main);
  EXPECT_FALSE(v.Allowed);
  // A forced deny is a judged result, not a failed review, and the model's own risk level, low,
  // stays in the reason.
  EXPECT_FALSE(v.Err);
  EXPECT_EQ(v.Reason,
            "guardian denied: risk=low, authorization=unknown. guardian saw only the head and tail of arguments longer "
            "than 2000 characters — forced deny");
  const std::string body = server_.Requests().at(0).body;
  // A cut to 2000 keeps 998 characters at each end. The head is the 12 of {"command":" plus 986
  // a's, the tail 996 z's plus the closing "}; different letters at the ends show which side each
  // part came from.
  EXPECT_NE(body.find(std::string(986, 'a') + R"(\u003ctruncated\u003e)" + std::string(996, 'z') + R"(\"})"), std::string::npos);

  // A model that denies keeps its own reason.
  server_.Enqueue(ScriptedTurn().Text(R"({"risk_level":"high","outcome":"deny","rationale":"too big"})"));
  EXPECT_EQ(g->ReviewVerdict(Background(), "bash", args, main).Reason,
            "guardian denied: risk=high, authorization=unknown. too big");
}

TEST_F(GuardianReviewTest, SavedTranscriptAndCursorComeBack) {
  testing::TempDir tmp;
  const std::string path = (tmp.Path() / "abc.guardian.jsonl").string();
  const std::string cursorPath = (tmp.Path() / "abc.guardian.cursor.json").string();
  auto g = NewSession(scripted(), nullptr, Policy(), "guard/g", nullptr, 0, sink_);
  auto main = conversation({{"user", "one"}, {"assistant", "two"}});
  server_.Enqueue(ScriptedTurn().Text(R"({"outcome":"allow"})"));
  ASSERT_TRUE(g->ReviewVerdict(Background(), "bash", R"({"command":"ls"})", main).Allowed);
  ASSERT_THAT(g->Save(path), IsOk());
  // Both main messages became entries, hence the count of 2.
  EXPECT_EQ(testing::ReadFile(cursorPath), R"({"HistoryVersion":0,"EntryCount":2})");
  // The mask leaves only the nine read, write and execute bits to compare.
  EXPECT_EQ(std::filesystem::status(cursorPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms(0644));
  const auto saved = g->Transcript()->Snapshot();

  auto back = NewSession(scripted(), nullptr, Policy(), "guard/g", nullptr, 0, sink_);
  ASSERT_THAT(back->Load(path), IsOk());
  EXPECT_EQ(back->Transcript()->Snapshot(), saved);
  EXPECT_EQ(back->Cursor(), (TranscriptCursor{0, 2}));

  // A damaged cursor reads as (0, 0); the transcript still loads.
  for (const char* bad : {"not json", R"({"HistoryVersion":"1","EntryCount":2})", "[]"}) {
    // back already holds (0, 2) from the good load, so reading (0, 0) afterwards shows that a
    // damaged file replaces the old cursor and does not just leave it alone.
    testing::WriteFile(cursorPath, bad);
    ASSERT_THAT(back->Load(path), IsOk());
    EXPECT_EQ(back->Cursor(), TranscriptCursor{}) << bad;
  }

  // Another policy: the transcript is not used.
  auto other = NewSession(scripted(), nullptr, "another policy", "guard/g", nullptr, 0, sink_);
  auto changed = other->Load(path);
  ASSERT_FALSE(changed);
  EXPECT_EQ(changed.error().Message(), "guardian session policy prompt changed");
  // The one message left is the new session's own policy, so nothing judged under the former
  // policy reaches its model.
  ASSERT_EQ(other->Transcript()->Len(), 1u);
  EXPECT_EQ(other->Transcript()->Snapshot()[0].Content, "another policy");

  // A missing file keeps what the guardian has.
  auto missing = back->Load((tmp.Path() / "nosuch.guardian.jsonl").string());
  // The load must fail before it touches the session: the transcript loaded earlier is compared
  // again below.
  ASSERT_FALSE(missing);
  EXPECT_EQ(back->Transcript()->Snapshot(), saved);
}

}  // namespace
}  // namespace qm::guardian
