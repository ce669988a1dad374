#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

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

TEST(Command, StandardInputReachesTheChildAndAnUnreadOneIsHarmless) {
  auto cat = Command::Create(Background(), "cat", {});
  cat->Stdin = std::string("line one\n");
  std::string out;
  cat->Stdout = [&](std::string_view s) { out.append(s); };
  EXPECT_FALSE(cat->Run());
  EXPECT_EQ(out, "line one\n");
  // A child that exits without reading must not end this process with SIGPIPE.
  auto quick = Command::Create(Background(), "true", {});
  quick->Stdin = std::string(4 << 20, 'x');
  EXPECT_FALSE(quick->Run());
}

// Everything a pipe gives until its end.
std::string readAll(OutputPipe& out) {
  std::string got;
  char buf[256];
  for (;;) {
    auto n = out.Read(buf, sizeof buf);
    if (!n || *n == 0) return got;
    got.append(buf, *n);
  }
}

TEST(Command, PipesStayOpenForAConversation) {
  auto cat = Command::Create(Background(), "cat", {});
  auto in = cat->StdinPipe();
  auto out = cat->StdoutPipe();
  ASSERT_TRUE(in && out);
  EXPECT_FALSE(cat->StdinPipe()) << "one pipe per stream";
  ASSERT_TRUE(cat->Start());
  // Each answer is read before the next line is written.
  char buf[64];
  for (std::string line : {"ping\n", "pong\n"}) {
    ASSERT_FALSE((*in)->Write(line));
    std::string got;
    while (got.size() < line.size()) {
      auto n = (*out)->Read(buf, sizeof buf);
      ASSERT_TRUE(n && *n > 0);
      got.append(buf, *n);
    }
    EXPECT_EQ(got, line);
  }
  (*in)->Close();
  (*in)->Close();
  EXPECT_EQ((*in)->Write("late").Message(), "write |1: file already closed");
  EXPECT_EQ(readAll(**out), "") << "cat ends with its input";
  EXPECT_FALSE(cat->Wait());
}

TEST(Command, PipesOfAGoneOrStuckChildFailInsteadOfHanging) {
  // A child that has exited: a write fails (and SIGPIPE does not end us), the
  // output ends.
  auto quick = Command::Create(Background(), "sh", {"-c", "echo bye"});
  auto in = quick->StdinPipe();
  auto out = quick->StdoutPipe();
  ASSERT_TRUE(quick->Start());
  EXPECT_EQ(readAll(**out), "bye\n");
  EXPECT_FALSE(quick->Wait());
  EXPECT_EQ((*in)->Write(std::string(1 << 20, 'x')).Message(), "write |1: broken pipe");

  // A child that never starts: the same.
  auto missing = Command::Create(Background(), "/nonexistent/qm-server", {});
  auto in2 = missing->StdinPipe();
  auto out2 = missing->StdoutPipe();
  EXPECT_FALSE(missing->Start());
  EXPECT_EQ((*in2)->Write("x").Message(), "write |1: broken pipe");
  EXPECT_EQ(readAll(**out2), "");

  // A child that reads nothing and writes nothing: Close ends a write waiting
  // on the full pipe and a read waiting for output.
  auto stuck = Command::Create(Background(), "sleep", {"30"});
  auto in3 = stuck->StdinPipe();
  auto out3 = stuck->StdoutPipe();
  ASSERT_TRUE(stuck->Start());
  Error writeErr;
  std::string readErr;
  std::thread writer([&] { writeErr = (*in3)->Write(std::string(4 << 20, 'x')); });
  std::thread reader([&] {
    char b[8];
    auto n = (*out3)->Read(b, sizeof b);
    readErr = n ? "read " + std::to_string(*n) : n.error().Message();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  (*in3)->Close();
  (*out3)->Close();
  writer.join();
  reader.join();
  EXPECT_EQ(writeErr.Message(), "write |1: file already closed");
  EXPECT_EQ(readErr, "read |0: file already closed");
  EXPECT_FALSE(stuck->Kill());
  EXPECT_EQ(stuck->Wait().Message(), "signal: killed");
}

TEST(Command, TryWriteTakesWhatAFullPipeHoldsAndNeverWaits) {
  auto stuck = Command::Create(Background(), "sleep", {"30"});
  auto in = stuck->StdinPipe();
  ASSERT_TRUE(in);
  ASSERT_TRUE(stuck->Start());
  const std::string big(1 << 20, 'x');
  auto first = (*in)->TryWrite(big);
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_GT(*first, 0u);
  EXPECT_LT(*first, big.size());
  auto full = (*in)->TryWrite("y");
  ASSERT_TRUE(full) << full.error().Message();
  EXPECT_EQ(*full, 0u);
  (*in)->Close();
  auto closed = (*in)->TryWrite("y");
  ASSERT_FALSE(closed);
  EXPECT_EQ(closed.error().Message(), "write |1: file already closed");
  EXPECT_FALSE(stuck->Kill());
  EXPECT_EQ(stuck->Wait().Message(), "signal: killed");
}

TEST(Command, NewProcessGroupLetsAJobAdoptIt) {
  auto sh = Command::Create(Background(), "sh", {"-c", "sleep 30 & wait"});
  sh->CreationFlags |= kCreateNewProcessGroup;
  ASSERT_TRUE(sh->Start().has_value());
  const JobHandle job = CreateJob(*sh);
  ASSERT_NE(job, 0u);
  EXPECT_FALSE(TerminateJob(job));
  EXPECT_TRUE(sh->Wait());
  EXPECT_FALSE(CloseJob(job));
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

// True once pid has exited (gone, or a zombie nobody reaps yet).
bool processEnded(pid_t pid) {
  std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
  std::string line;
  if (!std::getline(stat, line)) return true;
  auto close = line.rfind(')');
  return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

TEST(Command, ASuspendedChildExitsWhenItsParentDiesBeforeReleasingIt) {
  // The parent is a forked copy of this process that starts a suspended
  // child, reports its pid and dies without resuming it.
  int report[2];
  ASSERT_EQ(::pipe(report), 0);
  pid_t parent = ::fork();
  ASSERT_GE(parent, 0);
  if (parent == 0) {
    ::close(report[0]);
    auto cmd = Command::Create(Background(), "true", {});
    cmd->CreationFlags = kCreateSuspended;
    if (!cmd->Start()) ::_exit(3);
    int32_t pid = cmd->Pid();
    (void)!::write(report[1], &pid, sizeof pid);
    ::_exit(0);
  }
  ::close(report[1]);
  int32_t child = 0;
  ssize_t got = ::read(report[0], &child, sizeof child);
  ::close(report[0]);
  int st = 0;
  ASSERT_EQ(::waitpid(parent, &st, 0), parent);
  ASSERT_EQ(got, static_cast<ssize_t>(sizeof child));
  ASSERT_GT(child, 0);
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (!processEnded(child) && std::chrono::steady_clock::now() < deadline) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  bool ended = processEnded(child);
  if (!ended) ::kill(child, SIGKILL);
  EXPECT_TRUE(ended) << "the child waits for a start that can no longer come";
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
