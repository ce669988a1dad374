#include "platform/process.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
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

// A child that is to die with its parent is killed when the thread that
// started it ends (and so with the program, whatever ends it); one that is
// not runs on. Both the plain and the suspended start.
TEST(Command, AChildThatDiesWithItsParentEndsWithTheThreadThatStartedIt) {
  struct Case {
    bool die;
    uint32_t flags;
  };
  for (const Case c : {Case{true, 0}, Case{true, kCreateSuspended}, Case{false, 0}}) {
    SCOPED_TRACE(::testing::Message() << "die " << c.die << " flags " << c.flags);
    auto cmd = Command::Create(Background(), "sleep", {"30"});
    cmd->DieWithParent = c.die;
    cmd->CreationFlags = c.flags;
    std::thread([&] {
      ASSERT_TRUE(cmd->Start());
      if (c.flags & kCreateSuspended) {
        ASSERT_FALSE(ResumeSuspended(*cmd));
      }
    }).join();
    if (!c.die) {
      std::this_thread::sleep_for(std::chrono::milliseconds(300));
      EXPECT_FALSE(cmd->Exited());
      ASSERT_FALSE(cmd->Kill());
    }
    Error err = cmd->Wait();
    const auto* exit = As<ExitError>(err);
    ASSERT_NE(exit, nullptr) << err.Message();
    EXPECT_EQ(exit->signal, SIGKILL);
  }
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

TEST(Command, AnOutputReadingSharedBetweenThreadsLosesNothing) {
  auto cat = Command::Create(Background(), "cat", {});
  auto in = cat->StdinPipe();
  auto out = cat->StdoutPipe();
  ASSERT_TRUE(in && out);
  ASSERT_TRUE(cat->Start());
  OutputPipe& o = **out;
  char buf[64];
  const auto take = [&](Result<size_t> n) { return n ? std::string(buf, *n) : "error: " + n.error().Message(); };
  EXPECT_TRUE(Is(o.TryRead(buf, sizeof buf).error(), ErrNoInputYet));

  // A wait ends when input comes, which stays for whoever reads it.
  std::thread waiter([&] { EXPECT_FALSE(o.AwaitInput()); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  ASSERT_FALSE((*in)->Write("one\n"));
  waiter.join();
  std::string got;
  while (got.size() < 4) got += take(o.ReadContext(Background(), buf, sizeof buf));
  EXPECT_EQ(got, "one\n");
  // Input that another reader took first ends no wait; Poke does.
  ASSERT_FALSE((*in)->Write("two\n"));
  while (true) {
    if (auto n = o.TryRead(buf, sizeof buf); n) {
      EXPECT_EQ(std::string(buf, *n), "two\n");
      break;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  std::atomic<bool> woken{false};
  std::thread poked([&] {
    EXPECT_FALSE(o.AwaitInput());
    woken = true;
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_FALSE(woken.load()) << "woken for input already taken";
  o.Poke();
  poked.join();

  // A read given up with its context loses nothing.
  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    cancel();
  });
  auto ended = o.ReadContext(ctx, buf, sizeof buf);
  canceller.join();
  ASSERT_FALSE(ended);
  EXPECT_TRUE(Is(ended.error(), kCanceled)) << ended.error().Message();
  ASSERT_FALSE((*in)->Write("three\n"));
  EXPECT_EQ(take(o.Read(buf, sizeof buf)), "three\n");

  // Close ends a wait and a read alike.
  std::thread closedWait([&] { EXPECT_EQ(o.AwaitInput().Message(), "read |0: file already closed"); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  o.Close();
  closedWait.join();
  EXPECT_EQ(take(o.ReadContext(Background(), buf, sizeof buf)), "error: read |0: file already closed");
  (*in)->Close();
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

// The ways a command can start: posix_spawn, or a child running our code
// before its program (held at a gate, lowered, or both).
struct startKind {
  const char* name;
  uint32_t flags;
};
constexpr startKind kStartKinds[] = {
    {"plain", 0},
    {"suspended", kCreateSuspended},
    {"low priority", kBelowNormalPriorityClass},
    {"suspended low priority", kCreateSuspended | kBelowNormalPriorityClass},
};

// Starts cmd as kind says and lets it run; the first error.
Error startAs(Command& cmd, const startKind& kind) {
  cmd.CreationFlags = kind.flags;
  if (auto started = cmd.Start(); !started) return started.error();
  if (kind.flags & kCreateSuspended) {
    // Whatever the starter allocated and let go of is reused meanwhile; the
    // waiting child must not depend on it.
    std::vector<std::string> churn;
    for (int i = 0; i < 2000; ++i) churn.emplace_back(static_cast<size_t>(16 + i % 200), 'X');
    churn.clear();
    return ResumeSuspended(cmd);
  }
  return Error();
}

TEST(Command, EveryKindOfStartGivesTheChildItsArgumentsFolderEnvironmentAndStreams) {
  qm::testing::TempDir dir;
  std::vector<std::string> env{"PATH=/usr/bin:/bin", "QM_LONG=" + std::string(5000, 'e')};
  for (int i = 0; i < 50; ++i) env.push_back("QM_V" + std::to_string(i) + "=" + std::to_string(i * 7));
  for (const auto& kind : kStartKinds) {
    const std::string arg = std::string(3000, 'a') + kind.name;
    auto cmd = Command::Create(Background(), "bash",
                               {"-c",
                                "echo \"${#1}:${1: -6}\"; pwd; echo \"${#QM_LONG}:$QM_V49\"; "
                                "cut -d' ' -f19 /proc/$$/stat; echo err >&2; exit 3",
                                "qm", arg});
    cmd->Dir = dir.Path().string();
    cmd->Env = env;
    std::string out, err;
    cmd->Stdout = [&](std::string_view s) { out += s; };
    cmd->Stderr = [&](std::string_view s) { err += s; };
    ASSERT_FALSE(startAs(*cmd, kind)) << kind.name;
    Error e = cmd->Wait();
    EXPECT_EQ(e.Message(), "exit status 3") << kind.name;
    const bool low = (kind.flags & kBelowNormalPriorityClass) != 0;
    // Relative to our own niceness, so the suite may run under nice.
    errno = 0;
    const int ours = ::getpriority(PRIO_PROCESS, 0);
    ASSERT_EQ(errno, 0);
    const int niceness = low ? std::min(ours + 10, 19) : ours;
    const std::string tail = arg.substr(arg.size() - 6);
    EXPECT_EQ(out, std::to_string(arg.size()) + ":" + tail + "\n" + dir.Path().string() + "\n5000:343\n" +
                       std::to_string(niceness) + "\n")
        << kind.name;
    EXPECT_EQ(err, "err\n") << kind.name;
  }
}

// The mask and ignored set of /proc/self/status, in hex.
struct signalSets {
  uint64_t blocked = 0, ignored = 0;
};
signalSets parseSignalSets(const std::string& status) {
  signalSets sets;
  std::istringstream in(status);
  std::string line;
  while (std::getline(in, line)) {
    if (line.starts_with("SigBlk:")) sets.blocked = std::stoull(line.substr(7), nullptr, 16);
    if (line.starts_with("SigIgn:")) sets.ignored = std::stoull(line.substr(7), nullptr, 16);
  }
  return sets;
}

TEST(Command, EveryKindOfStartRunsTheProgramWithNothingBlockedAndOnlyOurIgnoresButSigpipe) {
  struct sigaction ign = {};
  struct sigaction oldPipe = {};
  struct sigaction oldUsr2 = {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ign, &oldPipe);
  ::sigaction(SIGUSR2, &ign, &oldUsr2);
  sigset_t usr1, oldMask;
  sigemptyset(&usr1);
  sigaddset(&usr1, SIGUSR1);
  ::pthread_sigmask(SIG_BLOCK, &usr1, &oldMask);
  const uint64_t bit = 1;
  for (const auto& kind : kStartKinds) {
    auto cmd = Command::Create(Background(), "cat", {"/proc/self/status"});
    std::string out;
    cmd->Stdout = [&](std::string_view s) { out += s; };
    ASSERT_FALSE(startAs(*cmd, kind)) << kind.name;
    EXPECT_FALSE(cmd->Wait()) << kind.name;
    const signalSets sets = parseSignalSets(out);
    EXPECT_EQ(sets.blocked, 0u) << kind.name;
    EXPECT_EQ(sets.ignored & (bit << (SIGPIPE - 1)), 0u) << kind.name;
    EXPECT_NE(sets.ignored & (bit << (SIGUSR2 - 1)), 0u) << kind.name;
  }
  ::pthread_sigmask(SIG_SETMASK, &oldMask, nullptr);
  ::sigaction(SIGPIPE, &oldPipe, nullptr);
  ::sigaction(SIGUSR2, &oldUsr2, nullptr);
}

TEST(Command, AGatedStartLeavesTheProgramNoDescriptorASpawnDoesNot) {
  // What the plain start leaves is the reference: beside the three streams,
  // only what this process inherited open itself.
  std::string reference;
  for (const auto& kind : kStartKinds) {
    auto cmd = Command::Create(Background(), "ls", {"/proc/self/fd"});
    std::string out;
    cmd->Stdout = [&](std::string_view s) { out += s; };
    ASSERT_FALSE(startAs(*cmd, kind)) << kind.name;
    EXPECT_FALSE(cmd->Wait()) << kind.name;
    if (kind.flags == 0) {
      reference = out;
      EXPECT_THAT(out, ::testing::StartsWith("0\n1\n"));
    }
    EXPECT_EQ(out, reference) << kind.name;
  }
}

TEST(Command, AStartThatCannotRunItsProgramFailsAndLeavesNoChild) {
  qm::testing::TempDir dir;
  const auto garbage = dir.Path() / "garbage";
  std::ofstream(garbage) << "not a program, and no #! line\n";
  std::filesystem::permissions(garbage, std::filesystem::perms::owner_all);
  struct failure {
    std::string program, dir, want;
  };
  const failure failures[] = {
      {garbage.string(), "", "fork/exec " + garbage.string() + ": exec format error"},
      {"true", (dir.Path() / "gone").string(), "fork/exec /usr/bin/true: no such file or directory"},
  };
  for (const auto& f : failures) {
    for (const auto& kind : kStartKinds) {
      auto cmd = Command::Create(Background(), f.program, {});
      cmd->Dir = f.dir;
      Error e = startAs(*cmd, kind);
      EXPECT_EQ(e.Message(), f.want) << kind.name;
      if (cmd->Started()) {
        // Held at the gate, the failure shows at the resume; the child ends.
        EXPECT_EQ(cmd->Wait().Message(), "exit status 127") << kind.name;
      }
    }
  }
}

TEST(Command, AResumeOfAChildThatEndedBeforeItsGateReportsWhyAndSurvivesThePipe) {
  // The folder is checked before the gate, so the child ends without reading
  // it; the resume's write then meets a closed pipe, which must not end us.
  ASSERT_EQ(::signal(SIGPIPE, SIG_DFL), SIG_DFL) << "the test needs SIGPIPE's default action";
  qm::testing::TempDir dir;
  auto cmd = Command::Create(Background(), "true", {});
  cmd->Dir = (dir.Path() / "gone").string();
  cmd->CreationFlags = kCreateSuspended;
  ASSERT_TRUE(cmd->Start());
  siginfo_t info{};
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(cmd->Pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_EQ(ResumeSuspended(*cmd).Message(), "fork/exec /usr/bin/true: no such file or directory");
  EXPECT_EQ(cmd->Wait().Message(), "exit status 127");
}

#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
TEST(Command, AChildHeldAtItsGateCostsTheStarterNoPageFaults) {
  // A forked child would share every page copy-on-write, so each page the
  // starter writes while it waits would fault.
  constexpr size_t kBytes = 32u << 20;
  constexpr size_t kPages = kBytes / 4096;
  void* mem = ::mmap(nullptr, kBytes, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
  ASSERT_NE(mem, MAP_FAILED);
  ::madvise(mem, kBytes, MADV_NOHUGEPAGE);
  auto* bytes = static_cast<volatile char*>(mem);
  for (size_t i = 0; i < kBytes; i += 4096) bytes[i] = 1;
  auto minorFaults = [] {
    struct rusage use {};
    ::getrusage(RUSAGE_THREAD, &use);
    return use.ru_minflt;
  };
  auto cmd = Command::Create(Background(), "true", {});
  cmd->CreationFlags = kCreateSuspended;
  ASSERT_TRUE(cmd->Start());
  const long before = minorFaults();
  for (size_t i = 0; i < kBytes; i += 4096) bytes[i] = 2;
  const long faults = minorFaults() - before;
  EXPECT_FALSE(ResumeSuspended(*cmd));
  EXPECT_FALSE(cmd->Wait());
  ::munmap(mem, kBytes);
  EXPECT_LT(faults, static_cast<long>(kPages / 8)) << "of " << kPages << " pages written";
}
#endif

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

// The pid a command wrote to file, 0 until it is there.
pid_t pidIn(const std::filesystem::path& file) {
  std::ifstream in(file);
  pid_t pid = 0;
  in >> pid;
  return pid;
}

bool eventually(const std::function<bool()>& done) {
  for (int i = 0; i < 3000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  return done();
}

// A supervised command's child in a session of its own outlives the shell
// (the wait ends with the shell) until the command is killed.
TEST(Command, ASupervisedCommandsLeftoversLiveOnUntilItIsKilled) {
  qm::testing::TempDir tmp;
  const auto file = tmp.Path() / "pid";
  auto cmd =
      Command::Create(Background(), "bash", {"-c", "setsid sleep 60 > /dev/null 2>&1 & echo $! > " + file.string()});
  cmd->Supervised = true;
  cmd->DieWithParent = true;
  ASSERT_TRUE(cmd->Start());
  EXPECT_FALSE(cmd->Wait());
  const pid_t left = pidIn(file);
  ASSERT_GT(left, 0);
  EXPECT_FALSE(processEnded(left));
  EXPECT_TRUE(Is(cmd->Kill(), ErrProcessDone));
  EXPECT_TRUE(eventually([&] { return processEnded(left); })) << "the leftover outlived the kill";
}

// The program that ran a supervised command is SIGKILLed: what the command
// started in a group and a session of its own ends too.
TEST(Command, ASupervisedCommandsTreeEndsWithItsProgram) {
  qm::testing::TempDir tmp;
  const auto file = tmp.Path() / "pid";
  pid_t program = ::fork();
  ASSERT_GE(program, 0);
  if (program == 0) {
    auto cmd = Command::Create(Background(), "bash",
                               {"-c", "setsid sleep 60 > /dev/null 2>&1 & echo $! > " + file.string() + "; sleep 60"});
    cmd->Supervised = true;
    cmd->DieWithParent = true;
    if (!cmd->Start()) ::_exit(3);
    (void)cmd->Wait();
    ::_exit(0);
  }
  ASSERT_TRUE(eventually([&] { return pidIn(file) > 0; }));
  const pid_t left = pidIn(file);
  ::kill(program, SIGKILL);
  ::waitpid(program, nullptr, 0);
  EXPECT_TRUE(eventually([&] { return processEnded(left); })) << "the setsid child outlived its program";
}

}  // namespace
}  // namespace qm::platform
