#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

TEST(Command, StreamsFolderAndEnvironmentReachTheChild) {
  qm::testing::TempDir dir;
  auto cmd = Command::Create(Background(), "bash", {"-c", "echo out; echo err >&2; pwd; echo $QM_X; exit 5"});
  cmd->Dir = dir.Path().string();
  cmd->Env = std::vector<std::string>{"QM_X=hello", "PATH=/usr/bin:/bin"};
  std::string out, err;
  cmd->Stdout = [&](std::string_view s) { out += s; };
  cmd->Stderr = [&](std::string_view s) { err += s; };
  Error e = cmd->Run();
  ASSERT_NE(As<ExitError>(e), nullptr);
  EXPECT_EQ(e.Message(), "exit status 5");
  EXPECT_EQ(out, "out\n" + dir.Path().string() + "\nhello\n");
  EXPECT_EQ(err, "err\n");
  EXPECT_EQ(cmd->ExitState()->code, 5);
  EXPECT_FALSE(cmd->Start()) << "a command starts once";
  EXPECT_TRUE(Is(cmd->Kill(), ErrProcessDone));
}

TEST(Command, WaitDelayEndsAWaitOnPipesHeldByLeftovers) {
  struct Case {
    std::string script;
    std::string want;
  };
  const Case cases[] = {
      {"sleep 5 & exit 0", "exec: WaitDelay expired before I/O complete"},
      {"sleep 5 & exit 2", "exit status 2"},
  };
  for (const auto& c : cases) {
    auto cmd = Command::Create(Background(), "bash", {"-c", c.script});
    cmd->CombinedOutput = true;
    cmd->Stdout = [](std::string_view) {};
    cmd->WaitDelay = std::chrono::milliseconds(100);
    cmd->CreationFlags = kCreateSuspended;
    ASSERT_TRUE(cmd->Start());
    JobHandle job = CreateJob(*cmd);
    ASSERT_NE(job, 0u);
    ASSERT_FALSE(ResumeSuspended(*cmd));
    Error e = cmd->Wait();
    EXPECT_EQ(e.Message(), c.want) << c.script;
    EXPECT_FALSE(TerminateJob(job));
    EXPECT_FALSE(CloseJob(job));
  }
}

TEST(Command, CancellationRunsTheCancelAction) {
  auto [ctx, cancel] = WithCancel(Background());
  auto cmd = Command::Create(ctx, "sleep", {"30"});
  bool called = false;
  std::weak_ptr<Command> weak = cmd;
  cmd->Cancel = [&called, weak]() -> Error {
    called = true;
    return weak.lock()->Kill();
  };
  ASSERT_TRUE(cmd->Start());
  cancel();
  Error e = cmd->Wait();
  EXPECT_TRUE(called);
  EXPECT_EQ(e.Message(), "signal: killed");
  auto late = Command::Create(ctx, "true", {});
  auto started = late->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(Is(started.error(), kCanceled));
}

}  // namespace
}  // namespace qm::platform
