/*
 * Builds reviewers and whole runtimes against a scripted provider server and checks who is asked,
 * on which model and with what effect. The first test covers model choice and failed construction
 * without sending a turn; the other two drive a real turn through the controller. The scripted
 * replies are queued before the turn is submitted, in the order in which the turn is expected to
 * ask for them, so an additional or missing request shifts all later replies. The recorded events
 * and the request bodies are then compared with the expected path.
 */
#include "boot/reviewers.h"

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/load.h"
#include "config/test_env.h"
#include "event/recording_sink_test.h"
#include "log/log.h"
#include "testing/provider_server.h"
#include "tool/registry.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

class ReviewerBuildTest : public testfixture::BuildFixture {
 protected:
  ReviewerBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_REVIEW_KEY"}) {}

  // The scripted server serves "local"; "bad" is an entry whose provider cannot be built.
  void writeConfig(const std::string& agent) {
    // The agent text is pasted below the [agent] header, so each caller passes raw configuration
    // lines. The "judge" model beside the scripted one lets a test tell a reviewer's request from
    // the main model's.
    writeScriptedConfig("[agent]\n" + agent + "\n",
                        "models = [\"scripted-model\", \"judge\"]\n"
                        "price = { input = 2.0, output = 8.0, currency = \"USD\" }\n"
                        "\n[[providers]]\nname = \"bad\"\nkind = \"nope\"\nbase_url = \"http://127.0.0.1:9\"\nmodel = \"g\"\n");
  }

  Options options(std::string headless = "") {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = std::move(headless);
    return o;
  }

  // Submits input and answers every approval request with allow until the turn is done.
  void runTurn(BuildResult& built, std::string_view input, bool allow_asks) {
    // The session gets its path before the input is submitted.
    built.Controller->Lifecycle().switching().EnsureSessionPath();
    built.Controller->Submission().Submit(control::FrontEndTurnRequest(std::string(input)));
    size_t answered = 0;
    const auto answer = allow_asks ? control::ApprovalAnswer::AllowOnce : control::ApprovalAnswer::Deny;
    // At most 1500 polls with a 20 ms pause, about 30 seconds of waiting, before the test fails.
    for (int i = 0; i < 1500; ++i) {
      auto asks = eventsOf(event::Kind::kApprovalRequest);
      // The counter outlives the poll, so a request already answered is not answered again when
      // the list is read anew.
      for (; answered < asks.size(); ++answered)
        built.Controller->Approvals().Approve(asks[answered].Approval.ID, answer);
      if (!eventsOf(event::Kind::kTurnDone).empty()) return;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    FAIL() << "the turn did not finish";
  }
};

TEST_F(ReviewerBuildTest, TheReviewersRunOnTheReviewerModel) {
  struct row {
    std::string agent;
    std::string model;  // the reviewer model
    std::string ref;    // "" : neither reviewer starts
    bool logged;        // the provider failed to build
  };
  // From the top: no setting falls back to the runtime's model; a padded guardian model is
  // trimmed; the recovery model beats the guardian; an unknown provider is silent; a provider of
  // an unusable kind is logged.
  const row table[] = {
      {"", "local/scripted-model", "local/scripted-model", false},
      {"guardian_model = \" local/judge \"", "local/judge", "local/judge", false},
      {"guardian_model = \"local/scripted-model\"\nrecovery_model = \"local/judge\"", "local/judge", "local/judge",
       false},
      {"recovery_model = \"ghost/x\"", "ghost/x", "", false},
      {"recovery_model = \"bad/g\"", "bad/g", "", true},
  };
  for (const auto& r : table) {
    writeConfig(r.agent);
    auto cfg = config::loadForRoot(ws_.string(), true);
    ASSERT_TRUE(cfg) << cfg.error().Message();
    EXPECT_EQ(reviewerModel(*cfg, "local/scripted-model"), r.model) << r.agent;
    // A new capture for each row keeps the warnings of one row out of the next.
    log::Capture logs;
    auto tee = std::make_shared<event::RecordingSink>();
    auto reviewer = newRecoveryReviewer(nullptr, *cfg, r.model, cfg->NetworkProxySpec(), tee);
    auto evaluator = newGoalEvaluator(*cfg, r.model, cfg->NetworkProxySpec(), tee);
    if (r.ref.empty()) {
      EXPECT_FALSE(reviewer) << r.agent;
      EXPECT_FALSE(evaluator) << r.agent;
    } else {
      ASSERT_TRUE(reviewer && evaluator) << r.agent;
      EXPECT_EQ(reviewer->modelRef(), r.ref);
      EXPECT_EQ(evaluator->modelRef(), r.ref);
      EXPECT_TRUE(reviewer->pricing());
      EXPECT_EQ(reviewer->timeout(), std::chrono::seconds(30));
      EXPECT_EQ(evaluator->timeout(), std::chrono::seconds(30));
      EXPECT_EQ(reviewer->tee(), tee);
    }
    std::vector<std::string> lines;
    for (const auto& rec : logs.Records()) lines.push_back(rec.msg);
    std::vector<std::string> want;
    if (r.logged) {
      // The order follows the calls above: the recovery reviewer is built before the goal
      // evaluator, and each logs its own failure.
      want = {"recovery reviewer provider construction failed — rule-only recovery",
              "goal evaluator provider construction failed — goals without an update_goal report will pause"};
    }
    EXPECT_EQ(lines, want) << r.agent;
    // Building a reviewer, or failing to, sends nothing to the sink; failures show only in the
    // log.
    EXPECT_TRUE(tee->Events().empty());
  }
}

TEST_F(ReviewerBuildTest, TheGuardianJudgesAToolCallInsideARealTurn) {
  // Where the bash tool is not registered, write_file stands in; either call creates out.txt, so
  // the checks below hold for both.
  const bool haveBash = tool::LookupBuiltin("bash") != nullptr;
  const std::string call = haveBash ? R"({"command":"echo hi > out.txt"})" : R"({"path":"out.txt","content":"hi\n"})";
  struct row {
    std::string verdict;
    bool runs;
  };
  const row table[] = {
      {R"({"risk_level":"high","user_authorization":"low","outcome":"deny","rationale":"writes outside the task"})",
       false},
      {R"({"risk_level":"low","user_authorization":"high","outcome":"allow","rationale":"asked for"})", true},
  };
  for (const auto& r : table) {
    // Each row starts with an empty sink and without out.txt, since the event counts and the file
    // check must speak for this row alone.
    sink_ = std::make_shared<event::RecordingSink>();
    fs::remove(ws_ / "out.txt");
    writeConfig("guardian_model = \"local/judge\"");
    auto built = BuildRuntime(Background(), options());
    ASSERT_TRUE(built) << built.error().Message();
    built->Controller->Approvals().SetToolApprovalMode("ask");
    // The server is shared by the rows and keeps earlier requests, so this row's requests are
    // counted from here.
    const size_t before = server_.Requests().size();
    // Three replies for three requests: the model's tool call, the guardian's verdict, then the
    // model's closing answer. The guardian's request is therefore the one at before + 1.
    server_.Enqueue(ScriptedTurn().ToolUse("t1", haveBash ? "bash" : "write_file", {call}).StopReason("tool_use"));
    server_.Enqueue(ScriptedTurn().Text(r.verdict).Usage(300, 20));
    server_.Enqueue(ScriptedTurn().Text("Done.").Usage(900, 5));
    // The user, asked after a denial, refuses too.
    runTurn(*built, "write hi into out.txt", false);

    EXPECT_EQ(fs::exists(ws_ / "out.txt"), r.runs) << r.verdict;
    auto requests = server_.Requests();
    ASSERT_EQ(requests.size() - before, 3u);
    // The guardian's own request, on its model, shows it the action under review.
    const std::string review = requests[before + 1].body;
    EXPECT_NE(review.find("\"judge\""), std::string::npos);
    EXPECT_NE(review.find("out.txt"), std::string::npos);
    EXPECT_EQ(eventsOf(event::Kind::kGuardianAssessment).size(), 1u);

    auto asks = eventsOf(event::Kind::kApprovalRequest);
    // An allow verdict spares the user the question. A deny verdict does not end the matter: it is
    // put to the user once, with the guardian's rationale in the reason.
    if (r.runs) {
      EXPECT_TRUE(asks.empty());
    } else {
      ASSERT_EQ(asks.size(), 1u);
      EXPECT_NE(asks[0].Approval.Reason.find("writes outside the task"), std::string::npos) << asks[0].Approval.Reason;
    }
    auto results = eventsOf(event::Kind::kToolResult);
    ASSERT_EQ(results.size(), 1u);
    // A refused call still yields a tool result, but one that carries an error.
    EXPECT_EQ(results[0].Tool.Err.empty(), r.runs) << results[0].Tool.Err;
    // The turn went on to the model's answer either way.
    auto done = eventsOf(event::Kind::kTurnDone);
    ASSERT_EQ(done.size(), 1u);
    EXPECT_FALSE(done[0].Err) << done[0].Err.Message();
    EXPECT_EQ(built->Controller->History().back().Content, "Done.");
    built->Close();
  }
}

TEST_F(ReviewerBuildTest, AGoalTurnWithoutAReportIsJudgedByTheEvaluator) {
  struct row {
    std::vector<std::string> verdicts;
    std::string notice;
  };
  // The first row needs two turns, as its first verdict is to continue; the second stops after one
  // and wraps its verdict in a code fence, which the evaluator has to accept.
  const row table[] = {
      {{R"({"outcome":"continue","reason":"notes are half written"})", R"({"outcome":"complete","reason":"done"})"},
       "goal complete"},
      {{R"(```json
{"outcome":"blocked","reason":"needs the deploy key"}
```)"},
       "goal blocked: needs the deploy key"},
  };
  for (const auto& r : table) {
    sink_ = std::make_shared<event::RecordingSink>();
    writeConfig("");
    auto built = BuildRuntime(Background(), options("yolo"));
    ASSERT_TRUE(built) << built.error().Message();
    const size_t before = server_.Requests().size();
    // Each turn uses two replies: the worker's text, which reports nothing through update_goal,
    // and then the evaluator's verdict on it.
    for (const auto& v : r.verdicts) {
      server_.Enqueue(ScriptedTurn().Text("Worked on the release notes.").Usage(500, 10));
      server_.Enqueue(ScriptedTurn().Text(v).Usage(200, 8));
    }
    runTurn(*built, "/goal write the release notes", true);

    auto requests = server_.Requests();
    // Two requests for each verdict: four for the first row and two for the second. The
    // evaluator's first request is at before + 1, and the follow-up turn, if there is one, at
    // before + 2.
    ASSERT_EQ(requests.size() - before, 2 * r.verdicts.size());
    EXPECT_NE(requests[before + 1].body.find("independent Goal completion evaluator"), std::string::npos);
    EXPECT_NE(requests[before + 1].body.find("write the release notes"), std::string::npos);
    if (r.verdicts.size() > 1) {
      // A "continue" without a next action runs the next turn on the default prompt.
      EXPECT_NE(requests[before + 2].body.find("Continue pursuing the active goal under its task contract."),
                std::string::npos);
    }
    // Other notices may be recorded too, so one exact match is enough.
    bool noticed = false;
    for (const auto& e : eventsOf(event::Kind::kNotice)) noticed |= e.Text == r.notice;
    EXPECT_TRUE(noticed) << r.notice;
    int judged = 0;
    // Usage events carry their source, so counting those of the evaluator shows that it ran once
    // for each verdict.
    for (const auto& e : eventsOf(event::Kind::kUsage)) judged += e.Source == "goal-evaluator";
    EXPECT_EQ(judged, static_cast<int>(r.verdicts.size()));
    built->Close();
  }
}

}  // namespace
}  // namespace qm::boot
