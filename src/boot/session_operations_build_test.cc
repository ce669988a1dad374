// Session operations of the assembled runtime that no route of the window
// page calls but a controller's users do: shown and edited submissions, the
// save that records activity, the replay of open prompts into the session's
// own sink, the headless approval mode and the close after a destroy.
#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "jobs/jobs.h"
#include "store/meta.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedTurn;

class SessionOperationsBuildTest : public testfixture::BuildFixture {
 protected:
  void SetUp() override {
    BuildFixture::SetUp();
    writeScriptedConfig();
  }
  BuildResult build(std::string headless = "yolo") {
    Options o = options();
    o.HeadlessApprovalMode = std::move(headless);
    auto built = BuildRuntime(Background(), o);
    EXPECT_TRUE(built) << built.error().Message();
    // The first turn's transcript path, as the HTTP layer gives it.
    built->Controller->Lifecycle().switching().EnsureSessionPath();
    return std::move(*built);
  }
  // Waits for the turn the call starts to end.
  void turn(const std::function<void()>& start) {
    const size_t before = turnsDone();
    start();
    for (int i = 0; i < 3000 && turnsDone() == before; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_GT(turnsDone(), before) << "the turn did not end";
  }
  static const provider::Message* lastUser(const std::vector<provider::Message>& history) {
    for (auto it = history.rbegin(); it != history.rend(); ++it) {
      if (it->Role == "user") return &*it;
    }
    return nullptr;
  }
};

// A shown text goes to the display recorder; an edited message runs again
// and keeps the text it had before the edit, on disk too.
TEST_F(SessionOperationsBuildTest, ShownAndEditedSubmissionsRunAndKeepTheirTexts) {
  BuildResult b = build();
  auto& c = *b.Controller;
  std::vector<std::pair<std::string, std::string>> shown;
  c.Turns().SetDisplayRecorder(
      [&](std::string_view content, std::string_view display) { shown.emplace_back(content, display); });
  server_.Enqueue(ScriptedTurn().Text("first answer"));
  server_.Enqueue(ScriptedTurn().Text("second answer"));

  turn([&] { c.Submission().SubmitDisplay("what the user saw", "summarise the repository"); });
  ASSERT_EQ(shown.size(), 1u);
  EXPECT_EQ(shown[0].second, "what the user saw");
  EXPECT_NE(shown[0].first.find("summarise the repository"), std::string::npos) << shown[0].first;

  turn([&] { c.Submission().SubmitEditedDisplay("", "summarise the tests", "summarise the repository"); });
  const auto history = c.History();
  const provider::Message* user = lastUser(history);
  ASSERT_NE(user, nullptr);
  EXPECT_NE(user->Content.find("summarise the tests"), std::string::npos) << user->Content;
  EXPECT_TRUE(user->Edited);
  EXPECT_EQ(user->Original, "summarise the repository");
  ASSERT_EQ(server_.Requests().size(), 2u);
  EXPECT_NE(server_.Requests()[1].body.find("summarise the tests"), std::string::npos);

  ASSERT_FALSE(c.Lifecycle().saves().Snapshot()) << c.Lifecycle().saves().Snapshot().Message();
  const std::string transcript = qm::testing::ReadFile(c.SessionPath());
  EXPECT_NE(transcript.find(R"("edited":true,"original":"summarise the repository")"), std::string::npos)
      << transcript;
  b.Close();
}

// A save with activity moves the branch's updated time; a plain one keeps it.
TEST_F(SessionOperationsBuildTest, SnapshotActivityMovesTheUpdatedTime) {
  BuildResult b = build();
  auto& c = *b.Controller;
  server_.Enqueue(ScriptedTurn().Text("done"));
  turn([&] { c.Submission().Submit(control::FrontEndTurnRequest("hello")); });
  ASSERT_FALSE(c.Lifecycle().saves().Snapshot());
  auto updated = [&] {
    auto m = store::LoadBranchMeta(c.SessionPath());
    EXPECT_TRUE(m && m->found);
    return m && m->found ? m->meta.UpdatedAt : Time{};
  };
  const Time first = updated();
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE(c.Lifecycle().saves().Snapshot());
  EXPECT_EQ(updated(), first);
  ASSERT_FALSE(c.Lifecycle().saves().SnapshotActivity());
  EXPECT_GT(updated(), first);
  b.Close();
}

// An open question goes out again into the session's own sink, so every
// subscriber of the pane sees it once more.
TEST_F(SessionOperationsBuildTest, ReplayPendingPromptsReachesTheSessionsSink) {
  BuildResult b = build();
  auto& c = *b.Controller;
  auto [ctx, cancel] = WithCancel(Background());
  event::AskQuestion q;
  q.ID = "q1";
  q.Prompt = "Which branch?";
  auto asked = std::async(std::launch::async, [&, ctx = ctx] { return c.Approvals().Ask(ctx, {q}); });
  auto asks = [&] { return eventsOf(event::Kind::kAskRequest).size(); };
  for (int i = 0; i < 1000 && asks() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  ASSERT_EQ(asks(), 1u);

  c.Approvals().ReplayPendingPrompts();
  const auto replayed = eventsOf(event::Kind::kAskRequest);
  ASSERT_EQ(replayed.size(), 2u);
  EXPECT_EQ(replayed[1].Ask.ID, replayed[0].Ask.ID);
  ASSERT_EQ(replayed[1].Ask.Questions.size(), 1u);
  EXPECT_EQ(replayed[1].Ask.Questions[0].Prompt, "Which branch?");

  cancel();
  EXPECT_FALSE(asked.get());
  b.Close();
}

// Without a window nobody answers: the headless gate refuses what the
// interactive one would have asked about, and the turn goes on.
TEST_F(SessionOperationsBuildTest, HeadlessApprovalModeRefusesInsteadOfAsking) {
  BuildResult b = build("");
  auto& c = *b.Controller;
  // As a pane with a window has it: the interactive gate, which would ask.
  c.Approvals().SetToolApprovalMode("ask");
  c.Approvals().SetToolApprovalMode("ask", control::Prompting::Headless);
  EXPECT_EQ(c.Approvals().ToolApprovalMode(), "ask");
  server_.Enqueue(ScriptedTurn().ToolUse("call_1", "bash", {R"({"command":"touch made.txt"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("could not"));
  turn([&] { c.Submission().Submit(control::FrontEndTurnRequest("make a file")); });
  EXPECT_TRUE(eventsOf(event::Kind::kApprovalRequest).empty());
  EXPECT_FALSE(fs::exists(ws_ / "made.txt"));
  const auto results = eventsOf(event::Kind::kToolResult);
  ASSERT_FALSE(results.empty());
  EXPECT_FALSE(results.back().Tool.Err.empty()) << results.back().Tool.Output;
  b.Close();
}

// A runtime built without a window takes its headless mode whole: the
// controller's approval mode is that mode, not the interactive default.
TEST_F(SessionOperationsBuildTest, AHeadlessBuildRunsInItsApprovalMode) {
  for (const char* mode : {"dontAsk", "yolo"}) {
    BuildResult b = build(mode);
    EXPECT_EQ(b.Controller->Approvals().ToolApprovalMode(), mode);
    b.Close();
  }
}

// After a destroy the controller closes without waiting for its jobs: they
// end in the background, and the controller admits nothing more.
TEST_F(SessionOperationsBuildTest, CloseAfterDestroyLeavesTheJobsToEndInTheBackground) {
  BuildResult b = build();
  auto& c = *b.Controller;
  ASSERT_TRUE(b.Jobs);
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  auto job = b.Jobs->Start("test", "holds on", [released](const Context&, const jobs::Writer&) {
    // Deaf to its cancel until the test lets it go.
    released.wait_for(std::chrono::seconds(60));
    return jobs::RunResult{};
  });
  auto closed = std::async(std::launch::async, [&] { c.Lifecycle().teardown().CloseAfterDestroy(); });
  // Closing with the jobs' grace would wait 15 s for this job.
  ASSERT_EQ(closed.wait_for(std::chrono::seconds(5)), std::future_status::ready);
  EXPECT_FALSE(job->Done().Done());
  EXPECT_EQ(c.Submission().submitMessageTurn("hi", "hi", ""), control::TurnAdmission::Closed);
  release.set_value();
  EXPECT_TRUE(job->Done().WaitFor(std::chrono::seconds(30)));
  b.Close();
}

}  // namespace
}  // namespace qm::boot
