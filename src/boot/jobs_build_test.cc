// Background jobs as the assembled runtime runs them: started by the model's
// bash call, awaited and killed through the job tools, reported in front of
// the next message, and holding their run's workspace write lease.
#include <filesystem>
#include <fstream>
#include <future>
#include <sstream>
#include <thread>

#include <unistd.h>

#include <nlohmann/json.hpp>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "boot/build.h"
#include "boot/build_fixture_test.h"
#include "boot/register.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "event/recording_sink_test.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/provider_server.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::StartsWith;

bool eventually(const std::function<bool()>& done, std::chrono::seconds limit = std::chrono::seconds(30)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (done()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return done();
}

// Running, not a zombie waiting for a parent that may never reap it.
bool processAlive(int pid) {
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (pid <= 0 || !std::getline(in, line)) return false;
  const auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] != 'Z';
}

class JobsBuildTest : public testfixture::BuildFixture {
 protected:
  JobsBuildTest() : BuildFixture({.git = true, .keyEnv = "QM_JOBS_KEY"}) {}
  void SetUp() override {
    BuildFixture::SetUp();
    writeScriptedConfig();
  }

  Options options() {
    Options o = BuildFixture::options();
    o.HeadlessApprovalMode = "yolo";
    return o;
  }
  std::string toolResult(BuildResult& built, const std::string& call_id) {
    for (const auto& m : built.Controller->History()) {
      if (m.Role == "tool" && m.ToolCallID == call_id) return m.Content;
    }
    return "";
  }
};

TEST_F(JobsBuildTest, ABackgroundJobRunsIsAwaitedReportedAndKilled) {
  // The job waits for a file the test writes, so its turn surely ends first.
  server_.Enqueue(ScriptedTurn()
                      .ToolUse("b1", "bash",
                               {R"({"command":"while [ ! -f go ]; do sleep 0.05; done; echo done > bg.txt; echo finished","run_in_background":true})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("started"));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "start the job");
  EXPECT_THAT(toolResult(*built, "b1"), StartsWith("Started background job \"bash-1\"."));

  // The job holds its run's write lease after the turn ended: another owner
  // of the workspace waits until the job is over.
  auto other = workspacelease::New(ws_.string(), config::WorkspaceLeaseDir(), nullptr);
  ASSERT_TRUE(other) << other.error().Message();
  (*other)->BeginRun();
  auto granted = std::async(std::launch::async, [&] { return (*other)->AcquireWrite(Background()); });
  EXPECT_EQ(granted.wait_for(std::chrono::milliseconds(500)), std::future_status::timeout);
  EXPECT_TRUE(workspacelease::StateOf(built->WorkspaceLease.get()).Acquired);
  WriteFile(ws_ / "go", "");
  ASSERT_EQ(granted.wait_for(std::chrono::seconds(30)), std::future_status::ready);
  EXPECT_FALSE(granted.get());
  EXPECT_TRUE(fs::exists(ws_ / "bg.txt"));
  (*other)->EndRun();

  // Once the job is over, the next message carries its update; wait returns its output.
  ASSERT_TRUE(eventually([&] { return built->Controller->Queries().Jobs().empty(); }));
  server_.Enqueue(ScriptedTurn().ToolUse("w1", "wait", {R"({"job_ids":["bash-1"]})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("it finished"));
  const size_t asked = server_.Requests().size();
  submit(*built, "is it done?");
  EXPECT_THAT(toolResult(*built, "w1"), StartsWith("[bash-1 ("));
  EXPECT_THAT(toolResult(*built, "w1"), HasSubstr(")] done\nfinished"));
  ASSERT_GT(server_.Requests().size(), asked);
  EXPECT_NE(server_.Requests()[asked].body.find("Background job updates since your last message: "), std::string::npos);

  // kill_shell ends the second job's whole process tree. The command runs in
  // a process namespace of its own, so its sleep is found by its arguments.
  const std::string seconds = std::to_string(200000 + ::getpid());  // no other test's sleep
  server_.Enqueue(
      ScriptedTurn()
          .ToolUse("b2", "bash",
                   {nlohmann::json{{"command", "sleep " + seconds + " & wait"}, {"run_in_background", true}}.dump()})
          .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("second started"));
  submit(*built, "start another");
  EXPECT_THAT(toolResult(*built, "b2"), StartsWith("Started background job \"bash-2\"."));
  int pid = 0;
  ASSERT_TRUE(eventually([&] {
    pid = qm::testing::ProcessWithArgs({"sleep", seconds});
    return pid > 0;
  }));
  EXPECT_TRUE(processAlive(pid));
  server_.Enqueue(ScriptedTurn().ToolUse("k1", "kill_shell", {R"({"job_id":"bash-2"})"}).StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("killed"));
  submit(*built, "stop it");
  EXPECT_EQ(toolResult(*built, "k1"), "Killed background job \"bash-2\".");
  EXPECT_TRUE(eventually([&] { return !processAlive(pid); })) << "pid " << pid << " outlived kill_shell";
  built->Close();
}

TEST_F(JobsBuildTest, ADeclaredCheckCutShortByHeadIsJudgedByItsStatuses) {
  // A failing "go" first on the search path; head cuts its output before the last line feed.
  WriteFile(dir() / "bin" / "go", "#!/bin/sh\necho FAIL pkg one two\nexit 1\n");
  fs::permissions(dir() / "bin" / "go", fs::perms::owner_all);
  platform::ScopedEnv path;
  path.Set("PATH", (dir() / "bin").string() + ":" + platform::Getenv("PATH"));

  server_.Enqueue(ScriptedTurn()
                      .ToolUse("c1", "bash", {R"({"command":"go test ./... | head -c 8","verifies":"tests pass"})"})
                      .StopReason("tool_use"));
  server_.Enqueue(ScriptedTurn().Text("checked"));
  auto built = BuildRuntime(Background(), options());
  ASSERT_TRUE(built) << built.error().Message();
  built->Controller->Lifecycle().switching().EnsureSessionPath();
  submit(*built, "run the tests");
  EXPECT_EQ(toolResult(*built, "c1"), "FAIL pkg");
  std::string verdict;
  for (const auto& e : sink_->Events()) {
    if (e.Kind == event::Kind::kToolResult && e.Tool.ID == "c1" && e.Tool.Execution) {
      verdict = e.Tool.Execution->Verification;
    }
  }
  EXPECT_EQ(verdict, "failed");
  built->Close();
}

}  // namespace
}  // namespace qm::boot
