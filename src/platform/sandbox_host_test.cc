// The long-lived sandbox from this process's side: a confined command is the
// helper's client, run as an ordinary child; what it ends with (an exit code,
// a signal, a program not found) is what the command ended with, signals sent
// to it reach the command, and the host's socket is nobody else's.
#include "platform/sandbox_host.h"

#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/confine.h"
#include "platform/posix/sandbox_wire.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using ::testing::HasSubstr;

struct ran {
  std::optional<ExitError> exit;
  std::string output;
};

ran runArgv(const std::vector<std::string>& argv) {
  auto cmd = Command::Create(Background(), argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  ran r;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&r](std::string_view b) { r.output.append(b); };
  (void)cmd->Run();
  r.exit = cmd->ExitState();
  return r;
}

class SandboxHost : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HostConfinement().Available) GTEST_SKIP() << "no sandbox on this machine: " << HostConfinement().Why;
    if (SandboxHelperPath().empty()) GTEST_SKIP() << "the sandbox helper was not built";
    c_.WriteRoots = {std::filesystem::canonical(tmp_.Path()).string()};
  }
  std::vector<std::string> confined(const std::string& script) {
    auto argv = ConfineArgv(c_, {"/bin/bash", "-c", script});
    EXPECT_TRUE(argv) << argv.error().Message();
    return argv ? *argv : std::vector<std::string>{"false"};
  }
  testing::TempDir tmp_;
  Confinement c_;
};

TEST_F(SandboxHost, ACommandEndsAsItWouldUnconfined) {
  const std::vector<std::string> scripts = {"exit 0", "exit 3", "echo out; echo err >&2; exit 255", "kill -TERM $$",
                                            "kill -KILL $$", "kill -INT $$"};
  for (const std::string& script : scripts) {
    const ran inside = runArgv(confined(script));
    const ran bare = runArgv({"/bin/bash", "-c", script});
    ASSERT_TRUE(inside.exit && bare.exit) << script;
    EXPECT_EQ(inside.exit->code, bare.exit->code) << script << ": " << inside.output;
    EXPECT_EQ(inside.exit->signal, bare.exit->signal) << script << ": " << inside.output;
    EXPECT_EQ(inside.output, bare.output) << script;
  }
  // Both ran in the host, not a bubblewrap each.
  EXPECT_EQ(confined("true").front(), SandboxHelperPath());
}

TEST_F(SandboxHost, AProgramNotFoundInsideSaysSoWithTheShellsStatus) {
  auto argv = ConfineArgv(c_, {"/nonexistent/program", "x"});
  ASSERT_TRUE(argv) << argv.error().Message();
  const ran r = runArgv(*argv);
  ASSERT_TRUE(r.exit);
  EXPECT_EQ(r.exit->code, 127);
  EXPECT_THAT(r.output, HasSubstr("/nonexistent/program: No such file or directory"));
}

TEST_F(SandboxHost, SignalsToTheClientReachTheCommand) {
  const std::string ready = (tmp_.Path() / "ready").string();
  auto argv = confined("trap 'echo got-term; exit 7' TERM; touch " + ready + "; while :; do sleep 0.05; done");
  auto cmd = Command::Create(Background(), argv.front(), std::vector<std::string>(argv.begin() + 1, argv.end()));
  std::string out;
  cmd->CombinedOutput = true;
  cmd->Stdout = [&out](std::string_view b) { out.append(b); };
  ASSERT_TRUE(cmd->Start());
  for (int i = 0; i < 400 && !std::filesystem::exists(ready); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  ASSERT_TRUE(std::filesystem::exists(ready));
  ::kill(cmd->Pid(), SIGTERM);
  (void)cmd->Wait();
  ASSERT_TRUE(cmd->ExitState());
  EXPECT_EQ(cmd->ExitState()->code, 7) << out;
  EXPECT_THAT(out, HasSubstr("got-term"));
}

TEST_F(SandboxHost, ACommandWhoseHostIsGoneRunsUnderABubblewrapOfItsOwn) {
  const std::vector<std::string> argv = confined("echo ran; readlink /proc/self/ns/pid");
  ASSERT_EQ(argv.front(), SandboxHelperPath());
  const ran warm = runArgv(argv);
  // The host ends (as it does once idle for long) after the vector was made.
  const std::vector<int> before = SandboxHostPids();
  for (int pid : before) ::kill(pid, SIGKILL);
  for (int i = 0; i < 200 && !SandboxHostPids().empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_TRUE(SandboxHostPids().empty());
  const ran late = runArgv(argv);
  ASSERT_TRUE(late.exit);
  EXPECT_EQ(late.exit->code, 0) << late.output;
  EXPECT_THAT(late.output, HasSubstr("ran\npid:["));
  // Confined all the same, in a namespace of its own.
  EXPECT_NE(late.output, warm.output);
  // The next launch starts a host again.
  EXPECT_EQ(confined("true").front(), SandboxHelperPath());
  EXPECT_EQ(SandboxHostPids().size(), 1u);
}

TEST_F(SandboxHost, TheSocketIsRefusedToAnotherUserAndUnseenInside) {
  const std::vector<std::string> argv = confined("true");
  ASSERT_GE(argv.size(), 3u);
  const std::string socket = argv[2];
  ASSERT_EQ(socket.rfind(SandboxHostFolder() + "/", 0), 0u) << socket;
  // Inside, the folder of the sockets is empty.
  const ran inside = runArgv(confined("ls -A " + SandboxHostFolder() + " | wc -l; test -e " + socket + " || echo unseen"));
  EXPECT_EQ(inside.output, "0\nunseen\n");
  if (::geteuid() != 0) return;
  // Another user cannot connect at all (run as nobody in a child of this test).
  const pid_t child = ::fork();
  if (child == 0) {
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(3);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", socket.c_str());
    ::_exit(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 ? 1 : 0);
  }
  int status = 0;
  ::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
}

TEST(SandboxWire, EachSideTakesOnlyItsOwnPeer) {
  namespace wire = sandboxwire;
  struct Case {
    uid_t uid;
    pid_t pid;
    bool host;  // the host's check, else the client's
    bool accepted;
  };
  const uid_t me = 1000;
  const pid_t server = 4242;
  const Case cases[] = {
      {me, 0, true, true},           // a client outside the sandbox
      {me, 17, true, false},         // one of the sandbox's own commands
      {65534, 0, true, false},       // another user (unmapped inside)
      {0, 0, true, false},           // root when we are not
      {me, server, false, true},     // the server's listener
      {me, server + 1, false, false},  // someone else's listener at that path
      {0, server, false, false},     // another user's
      {me, 0, false, false},         // a listener in another namespace
  };
  for (const Case& c : cases) {
    const bool got = c.host ? wire::HostAcceptsPeer(c.uid, c.pid, me) : wire::ClientAcceptsHost(c.uid, c.pid, me, server);
    EXPECT_EQ(got, c.accepted) << (c.host ? "host" : "client") << " uid " << c.uid << " pid " << c.pid;
  }
}

}  // namespace
}  // namespace qm::platform
