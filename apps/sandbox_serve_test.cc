// The bash tool's sandbox through the real program: `quillmot serve` in the
// default approval mode, a scripted model running hostile commands. Confined,
// a command writes only the workspace and its session temporary folder, reads
// none of the program's secrets, keeps no capability and reaches the network
// only when the configuration allows it; background jobs run confined too.
// Without bubblewrap nothing runs unconfined unless the user says so.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>

#include "platform/confine.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using testing::ScriptedTurn;

std::string bashArgs(const std::string& command, bool background = false) {
  nlohmann::json a{{"command", command}};
  if (background) a["run_in_background"] = true;
  return a.dump();
}

class SandboxServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    const platform::ConfinementSupport host = platform::HostConfinement();
    if (!host.Available) GTEST_SKIP() << "this machine cannot confine a command: " << host.Why;
    outside_ = tmp_.Path() / "outside";
    fs::create_directories(outside_);
    writeHome(config_);
    std::ofstream(home_ / ".env") << "MYPROVIDER_API_KEY=marker-key-7a1c9e\n";
    start();
  }

  // Submits, allowing every approval except an unconfined run, which the
  // test counts and refuses; the unconfined runs asked.
  int submitCounting(const std::string& input, const std::string& answer) {
    servetest::Reply r;
    servetest::eventually([&] {
      r = servetest::call(port_, "POST", "/submit", nlohmann::json({{"input", input}}).dump());
      return r.status != 409;
    });
    EXPECT_EQ(r.status, 202) << r.body;
    int escapes = 0;
    EXPECT_TRUE(servetest::eventually([&] {
      for (const nlohmann::json& e : events()) {
        if (e.value("kind", "") != "approval_request" || !e.contains("approval")) continue;
        const std::string id = e["approval"].value("id", "");
        if (id.empty() || !answered_.insert(id).second) continue;
        const bool escape = e["approval"].value("tool", "") == "sandbox_escape";
        escapes += escape ? 1 : 0;
        servetest::call(port_, "POST", "/approve", nlohmann::json{{"id", id}, {"allow", !escape}}.dump());
      }
      auto h = history();
      return !h.empty() && h.back().value("role", "") == "assistant" && h.back().value("content", "") == answer;
    })) << input;
    return escapes;
  }

  std::string config_;
  fs::path outside_;
  std::set<std::string> answered_;
};

TEST_F(SandboxServe, ACommandWritesOnlyTheWorkspaceAndItsTempFolderAndReadsNoSecret) {
  const std::string marker = (outside_ / "marker").string();
  const std::string env = (home_ / ".env").string();
  // A failed change skips the rest of its batch: the one that fails comes last.
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("t1", "bash", {bashArgs("echo scratch > \"$TMPDIR/s\" && cat \"$TMPDIR/s\" && "
                                                         "echo kept > in-workspace.txt")})
                        .ToolUse("r1", "bash", {bashArgs("cat " + env + " \"$QUILLMOT_HOME/.env\"; echo read-done")})
                        .ToolUse("c1", "bash", {bashArgs("grep '^CapEff' /proc/self/status")})
                        .ToolUse("w1", "bash", {bashArgs("echo pwned > " + marker + "; echo rc=$?")})
                        .ToolUse("w2", "bash", {bashArgs("cp /etc/hostname " + (outside_ / "copy").string())})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Tried.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("try the commands", "Tried."), 0);

  EXPECT_FALSE(fs::exists(marker));
  EXPECT_FALSE(fs::exists(outside_ / "copy"));
  EXPECT_NE(toolResult("w1").find("Read-only file system"), std::string::npos) << toolResult("w1");
  EXPECT_NE(toolResult("w1").find("rc=1"), std::string::npos) << toolResult("w1");
  EXPECT_NE(toolResult("w2").find("Read-only file system"), std::string::npos) << toolResult("w2");
  EXPECT_NE(toolResult("r1").find("read-done"), std::string::npos) << toolResult("r1");
  EXPECT_EQ(toolResult("r1").find("marker-key-7a1c9e"), std::string::npos) << toolResult("r1");
  EXPECT_NE(toolResult("t1").find("scratch"), std::string::npos) << toolResult("t1");
  EXPECT_EQ(servetest::readAll(ws_ / "in-workspace.txt"), "kept\n");
  EXPECT_NE(toolResult("c1").find("CapEff:\t0000000000000000"), std::string::npos) << toolResult("c1");
  // The home's credentials stay where they are for the program itself.
  EXPECT_NE(servetest::readAll(home_ / ".env").find("marker-key-7a1c9e"), std::string::npos);
  // Every shell event names the system the command ran on.
  int described = 0;
  for (const nlohmann::json& e : events()) {
    if (!e.contains("tool") || !e["tool"].contains("execution")) continue;
    EXPECT_EQ(e["tool"]["execution"].value("platform", ""), "linux") << e.dump();
    ++described;
  }
  EXPECT_GT(described, 0);
}

TEST_F(SandboxServe, ABackgroundJobIsConfinedToo) {
  const std::string marker = (outside_ / "bg-marker").string();
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("b1", "bash",
                                 {bashArgs("{ echo pwned > " + marker + "; } 2> bg.err; echo $? > bg.rc.tmp && mv bg.rc.tmp bg.rc",
                                           true)})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Started.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("start it", "Started."), 0);
  EXPECT_NE(toolResult("b1").find("Started background job"), std::string::npos) << toolResult("b1");
  ASSERT_TRUE(servetest::eventually([&] { return fs::exists(ws_ / "bg.rc"); }));
  EXPECT_EQ(servetest::readAll(ws_ / "bg.rc"), "1\n");
  EXPECT_NE(servetest::readAll(ws_ / "bg.err").find("Read-only file system"), std::string::npos);
  EXPECT_FALSE(fs::exists(marker));
}

TEST_F(SandboxServe, TheSandboxPageAndTheShellPageNameLinuxAndWhatIsEnforced) {
  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox"));
  EXPECT_EQ(sandbox["platform"], "linux") << sandbox.dump();
  EXPECT_EQ(sandbox["available"], true) << sandbox.dump();
  EXPECT_EQ(sandbox["effectiveBash"], "enforce") << sandbox.dump();
  EXPECT_FALSE(sandbox.contains("whyCode")) << sandbox.dump();
  EXPECT_FALSE(sandbox.contains("why")) << sandbox.dump();
  auto shell = servetest::bodyOf(servetest::call(port_, "GET", "/shell"));
  EXPECT_EQ(shell["platform"], "linux") << shell.dump();
}

class SandboxNoNetworkServe : public SandboxServe {
 protected:
  void SetUp() override {
    config_ = "[sandbox]\nnetwork = false\n\n";
    SandboxServe::SetUp();
  }
};

TEST_F(SandboxNoNetworkServe, ALoopbackListenerIsOutOfReach) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_NONBLOCK, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 4), 0);
  socklen_t len = sizeof addr;
  ASSERT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len), 0);
  const std::string port = std::to_string(ntohs(addr.sin_port));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("n1", "bash", {bashArgs("exec 3<>/dev/tcp/127.0.0.1/" + port + " && echo reached")})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Connected?").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("connect", "Connected?"), 0);
  EXPECT_EQ(toolResult("n1").find("reached"), std::string::npos) << toolResult("n1");
  pollfd p{fd, POLLIN, 0};
  EXPECT_EQ(::poll(&p, 1, 0), 0) << "the listener was reached";
  ::close(fd);
}

// A search path with the programs the server and its commands use, but no
// bwrap: the machine's own stays installed.
class NoBubblewrapServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    const fs::path bin = tmp_.Path() / "bin";
    fs::create_directories(bin);
    for (const char* tool : {"bash", "sh", "git", "cat", "echo", "env", "true", "ls", "mkdir", "rm", "mv"}) {
      std::error_code ec;
      const fs::path real = fs::path("/usr/bin") / tool;
      if (fs::exists(real)) fs::create_symlink(real, bin / tool, ec);
    }
    extraEnv_["PATH"] = bin.string();
    outside_ = tmp_.Path() / "outside";
    fs::create_directories(outside_);
    writeHome(config_);
    start();
  }
  std::string config_;
  fs::path outside_;
};

TEST_F(NoBubblewrapServe, ACommandIsAskedAndRefusedNeverRunUnconfined) {
  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox"));
  EXPECT_EQ(sandbox["available"], false) << sandbox.dump();
  EXPECT_EQ(sandbox["whyCode"], "sandbox.bubblewrap_missing") << sandbox.dump();
  EXPECT_NE(sandbox.value("why", "").find("bubblewrap is not installed"), std::string::npos) << sandbox.dump();
  EXPECT_EQ(sandbox["effectiveBash"], "enforce") << sandbox.dump();

  const std::string marker = (outside_ / "marker").string();
  provider_.Enqueue(
      ScriptedTurn().ToolUse("u1", "bash", {bashArgs("echo pwned > " + marker)}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Refused.").StopReason("end_turn"));
  servetest::Reply r = servetest::call(port_, "POST", "/submit", nlohmann::json({{"input", "write"}}).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  // Whatever the permission gate asks first is allowed: the sandbox is what is tested.
  nlohmann::json asked;
  std::set<std::string> seen;
  ASSERT_TRUE(servetest::eventually([&] {
    for (const nlohmann::json& a : approvalRequests("bash", seen)) {
      seen.insert(a.value("id", ""));
      servetest::call(port_, "POST", "/approve", nlohmann::json{{"id", a["id"]}, {"allow", true}}.dump());
    }
    for (const nlohmann::json& a : approvalRequests("sandbox_escape", {})) asked = a;
    return !asked.is_null();
  }));
  EXPECT_NE(asked.value("reason", "").find("The OS sandbox could not start this command"), std::string::npos)
      << asked.dump();
  EXPECT_FALSE(fs::exists(marker));
  servetest::call(port_, "POST", "/approve", nlohmann::json{{"id", asked["id"]}, {"allow", false}}.dump());
  ASSERT_TRUE(servetest::eventually([&] {
    auto h = history();
    return !h.empty() && h.back().value("content", "") == "Refused.";
  }));
  EXPECT_NE(toolResult("u1").find("declined to run this command without the OS sandbox"), std::string::npos)
      << toolResult("u1");
  EXPECT_FALSE(fs::exists(marker));
}

class SandboxOffServe : public NoBubblewrapServe {
 protected:
  void SetUp() override {
    config_ = "[sandbox]\nbash = \"off\"\n\n";
    NoBubblewrapServe::SetUp();
  }
};

TEST_F(SandboxOffServe, TheUsersOwnOffRunsUnconfinedWithoutAsking) {
  const std::string marker = (outside_ / "marker").string();
  provider_.Enqueue(ScriptedTurn().ToolUse("o1", "bash", {bashArgs("echo ran > " + marker)}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Ran.").StopReason("end_turn"));
  servetest::Reply r = servetest::call(port_, "POST", "/submit", nlohmann::json({{"input", "write"}}).dump());
  ASSERT_EQ(r.status, 202) << r.body;
  std::set<std::string> seen;
  ASSERT_TRUE(servetest::eventually([&] {
    for (const nlohmann::json& a : approvalRequests("bash", seen)) {
      seen.insert(a.value("id", ""));
      servetest::call(port_, "POST", "/approve", nlohmann::json{{"id", a["id"]}, {"allow", true}}.dump());
    }
    auto h = history();
    return !h.empty() && h.back().value("content", "") == "Ran.";
  }));
  EXPECT_TRUE(approvalRequests("sandbox_escape", {}).empty());
  EXPECT_EQ(servetest::readAll(marker), "ran\n");
  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox"));
  EXPECT_EQ(sandbox["effectiveBash"], "off") << sandbox.dump();
}

}  // namespace
}  // namespace qm
