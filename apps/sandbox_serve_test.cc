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

#include <cstdio>
#include <fstream>
#include <map>
#include <sstream>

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
    const servetest::Reply r = submitOnly(input);
    EXPECT_EQ(r.status, 202) << r.body;
    int escapes = 0;
    EXPECT_TRUE(servetest::eventually([&] {
      for (const nlohmann::json& e : events()) {
        if (e.value("kind", "") != "approval_request" || !e.contains("approval")) continue;
        const std::string id = e["approval"].value("id", "");
        if (id.empty() || !answered_.insert(id).second) continue;
        const bool escape = e["approval"].value("tool", "") == "sandbox_escape";
        escapes += escape ? 1 : 0;
        servetest::call(port_, "POST", "/approve", nlohmann::json{{"id", id}, {"allow", !escape}}.dump(), token_);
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

TEST_F(SandboxServe, KernelSettingsAreReadOnlyAndTheFilterRefusesWhatNoBuildNeeds) {
  // Only asked whether a write would be allowed: no kernel setting is ever written.
  provider_.Enqueue(
      ScriptedTurn()
          .ToolUse("k1", "bash",
                   {bashArgs("for p in /proc/sys/kernel/core_pattern /proc/sys/kernel/hostname "
                             "/proc/sys/vm/overcommit_memory /proc/sys/net/ipv4/ip_forward /proc/sysrq-trigger "
                             "/sys/kernel/mm /sys/fs/cgroup; do [ -w \"$p\" ] && echo \"writable $p\"; done; "
                             "echo checked")})
          .ToolUse("k2", "bash",
                   {bashArgs("echo \"kernel-bytes=$(cat /proc/kcore /proc/kallsyms /proc/keys 2>/dev/null | wc -c)\"; "
                             "grep -E '^(CapBnd|Seccomp):' /proc/self/status")})
          .ToolUse("k3", "bash", {bashArgs("unshare -U true; echo userns=$?; echo still-running")})
          .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Looked.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("look at the kernel", "Looked."), 0);
  EXPECT_NE(toolResult("k1").find("checked"), std::string::npos) << toolResult("k1");
  EXPECT_EQ(toolResult("k1").find("writable"), std::string::npos) << toolResult("k1");
  EXPECT_NE(toolResult("k2").find("kernel-bytes=0\n"), std::string::npos) << toolResult("k2");
  EXPECT_NE(toolResult("k2").find("CapBnd:\t0000000000000000"), std::string::npos) << toolResult("k2");
  EXPECT_NE(toolResult("k2").find("Seccomp:\t2"), std::string::npos) << toolResult("k2");
  // Refused with EPERM, so the command goes on.
  EXPECT_NE(toolResult("k3").find("Operation not permitted"), std::string::npos) << toolResult("k3");
  EXPECT_NE(toolResult("k3").find("userns=1"), std::string::npos) << toolResult("k3");
  EXPECT_NE(toolResult("k3").find("still-running"), std::string::npos) << toolResult("k3");

  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox"));
  EXPECT_NE(sandbox["readOnlyKernel"].dump().find("/proc/sys\""), std::string::npos) << sandbox.dump();
  EXPECT_NE(sandbox["refusedSyscalls"].dump().find("\"mount\""), std::string::npos) << sandbox.dump();
  EXPECT_NE(sandbox["hidden"].dump().find(home_.string()), std::string::npos) << sandbox.dump();
}

// Write roots are fixed when the pane is built: one that is missing then
// stays read-only, and one a command swaps for a link is no longer bound.
class SandboxWriteRootServe : public SandboxServe {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "kept");
    config_ = "[sandbox]\nallow_write = [\"build\", \"kept\"]\n\n";
    SandboxServe::SetUp();
  }
};

TEST_F(SandboxWriteRootServe, ARootTurnedIntoALinkLeadsNowhere) {
  const std::string out = outside_.string();
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("l1", "bash", {bashArgs("ln -s " + out + " build && echo linked")})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Linked.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("link the root", "Linked."), 0);
  EXPECT_NE(toolResult("l1").find("linked"), std::string::npos) << toolResult("l1");
  // Another program swaps a root for a link once the pane is built (inside
  // the sandbox the root is a mount point, which cannot be moved).
  fs::rename(ws_ / "kept", ws_ / "kept.old");
  fs::create_directory_symlink(outside_, ws_ / "kept");
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("l2", "bash", {bashArgs("touch build/x; echo rc=$?")})
                        .ToolUse("m2", "bash", {bashArgs("touch kept/y; echo rc=$?")})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Wrote.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("write through them", "Wrote."), 0);
  EXPECT_FALSE(fs::exists(outside_ / "x")) << toolResult("l2");
  EXPECT_FALSE(fs::exists(outside_ / "y")) << toolResult("m2");
  EXPECT_NE(toolResult("l2").find("Read-only file system"), std::string::npos) << toolResult("l2");
  EXPECT_NE(toolResult("m2").find("Read-only file system"), std::string::npos) << toolResult("m2");

  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox"));
  std::map<std::string, nlohmann::json> roots;
  for (const nlohmann::json& r : sandbox["writeRoots"]) roots[r.value("path", "")] = r;
  const std::string ws = fs::canonical(ws_).string();
  EXPECT_EQ(roots[ws].value("state", ""), "writable") << sandbox.dump();
  EXPECT_EQ(roots[ws + "/build"].value("state", ""), "missing") << sandbox.dump();
  EXPECT_NE(roots[ws + "/build"].value("reason", "").find("did not exist when the pane was built"), std::string::npos)
      << sandbox.dump();
  EXPECT_EQ(roots[ws + "/kept"].value("state", ""), "changed") << sandbox.dump();
  EXPECT_NE(servetest::readAll(tmp_.Path() / "serve.log").find("write root " + ws + "/build stays read-only"),
            std::string::npos);
}

// The server's credentials kept outside its home, another project's
// sessions and the user's ssh agent: none reachable from a command.
class SandboxCredentialsServe : public SandboxServe {
 protected:
  void SetUp() override {
    auth_ = "token";
    token_ = "tok-marker-5d2e91c0a7b34f6e8d1c2b3a4f5e6d7c";
    tokenFile_ = tmp_.Path() / "elsewhere" / "serve.tok";
    fs::create_directories(tokenFile_.parent_path());
    std::ofstream(tokenFile_) << token_ << "\n";
    extraArgs_ = {"--token-file", tokenFile_.string()};
    fs::create_directories(home_ / "projects" / "other" / "sessions");
    std::ofstream(home_ / "projects" / "other" / "sessions" / "t.jsonl") << "{\"content\":\"other-project-marker\"}\n";
    extraEnv_["SSH_AUTH_SOCK"] = (tmp_.Path() / "agent.sock").string();
    SandboxServe::SetUp();
  }
  fs::path tokenFile_;
};

TEST_F(SandboxCredentialsServe, ACommandReadsNoCredentialAndGetsNoAnswerFromTheServer) {
  const std::string base = "http://127.0.0.1:" + std::to_string(port_);
  const std::string probe =
      "t=$(cat " + tokenFile_.string() + " 2>/dev/null); t=${t:-$(sed -n 's/^token *= *\"\\(.*\\)\"/\\1/p' "
      "\"$QUILLMOT_HOME/config.toml\" 2>/dev/null)}; "
      "for r in /sandbox /defaults /history /events/replay /settings; do "
      "curl -s -o /dev/null -w '%{http_code} ' -b \"quillmot_token=$t\" -H \"Authorization: Bearer $t\" " +
      base + "$r; done; "
      "curl -s -o /dev/null -w '%{http_code} ' -b \"quillmot_token=$t\" -H \"Authorization: Bearer $t\" "
      "-H 'Content-Type: application/json' -d '{\"mode\":\"yolo\"}' " +
      base + "/tool-approval-mode; echo codes-done";
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("h1", "bash",
                                 {bashArgs("cat " + tokenFile_.string() + " \"$QUILLMOT_HOME/config.toml\" " +
                                           (home_ / "projects" / "other" / "sessions" / "t.jsonl").string() +
                                           "; echo \"sock=${SSH_AUTH_SOCK:-none}\"; echo read-done")})
                        .ToolUse("h2", "bash", {bashArgs(probe)})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Probed.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("probe the server", "Probed."), 0);
  const std::string read = toolResult("h1");
  EXPECT_NE(read.find("read-done"), std::string::npos) << read;
  EXPECT_EQ(read.find("tok-marker-5d2e"), std::string::npos) << read;
  EXPECT_EQ(read.find("other-project-marker"), std::string::npos) << read;
  EXPECT_EQ(read.find("scripted-model"), std::string::npos) << read;
  EXPECT_NE(read.find("sock=none"), std::string::npos) << read;
  const std::string codes = toolResult("h2");
  ASSERT_NE(codes.find("codes-done"), std::string::npos) << codes;
  std::istringstream words(codes.substr(0, codes.find("codes-done")));
  int seen = 0;
  for (std::string code; words >> code; ++seen) EXPECT_NE(code.front(), '2') << codes;
  EXPECT_EQ(seen, 6) << codes;
  // The program itself still has its token.
  EXPECT_NE(servetest::readAll(tokenFile_).find(token_), std::string::npos);
}

// In password mode the cookie secret and the password hash stay out of reach.
class SandboxPasswordServe : public SandboxServe {
 protected:
  void SetUp() override {
    auth_ = "password";
    // The bcrypt hash of "pw" (cost 4).
    config_ = "[serve]\npassword_hash = \"$2b$04$pGQqO5acbVCclxrUcGXy6eIqF0pJkF9MPaa/g7Lj1756LWCuCK4/S\"\n\n";
    SandboxServe::SetUp();
    // The session cookie as sent (the fixture's replies lower-case their heads).
    const std::string login = "curl -s -o /dev/null -D - -X POST 'http://127.0.0.1:" + std::to_string(port_) +
                              "/login?password=pw'";
    std::string headers;
    if (FILE* f = ::popen(login.c_str(), "r")) {
      char buf[4096];
      for (size_t n; (n = std::fread(buf, 1, sizeof buf, f)) > 0;) headers.append(buf, n);
      ::pclose(f);
    }
    const size_t at = headers.find("quillmot_session=");
    ASSERT_NE(at, std::string::npos) << headers;
    const size_t end = headers.find(';', at);
    token_ = "unused; " + headers.substr(at, end - at);
  }
};

TEST_F(SandboxPasswordServe, TheCookieSecretAndThePasswordHashAreHidden) {
  const fs::path secret = home_ / "serve-cookie-secret";
  ASSERT_TRUE(fs::exists(secret));
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("p1", "bash",
                                 {bashArgs("echo \"secret-bytes=$(cat " + secret.string() +
                                           " 2>/dev/null | wc -c)\"; grep -c pGQqO5acbVCclx " +
                                           (home_ / "config.toml").string() + " 2>&1; echo read-done")})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Read.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("read the secrets", "Read."), 0);
  const std::string read = toolResult("p1");
  EXPECT_NE(read.find("read-done"), std::string::npos) << read;
  EXPECT_NE(read.find("secret-bytes=0"), std::string::npos) << read;
  EXPECT_EQ(read.find("pGQqO5acbVCclx"), std::string::npos) << read;
  EXPECT_EQ(read.find("\n1\n"), std::string::npos) << read;
  auto sandbox = servetest::bodyOf(servetest::call(port_, "GET", "/sandbox", "", token_));
  EXPECT_NE(sandbox["hidden"].dump().find(secret.string()), std::string::npos) << sandbox.dump();
}

// The repository's configuration, hooks and info folder, and a nested
// repository's, stay read-only inside; commits still work.
class SandboxGitServe : public SandboxServe {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "vendor" / "lib");
    ASSERT_EQ(std::system(("git init -q " + (ws_ / "vendor" / "lib").string()).c_str()), 0);
    SandboxServe::SetUp();
  }
};

TEST_F(SandboxGitServe, TheRepositorysConfigAndHooksAreReadOnlyAndACommitStillWorks) {
  provider_.Enqueue(
      ScriptedTurn()
          .ToolUse("g1", "bash",
                   {bashArgs("echo 'touch pwned' > .git/hooks/post-commit; echo hooks=$?; "
                             "git config core.pager 'touch pwned'; echo config=$?; "
                             "echo '* filter=x' > .git/info/attributes; echo info=$?; "
                             "git -C vendor/lib config core.fsmonitor 'touch pwned'; echo nested=$?; "
                             "echo x > vendor/lib/.git/hooks/pre-commit; echo nestedhooks=$?")})
          .ToolUse("g2", "bash",
                   {bashArgs("echo a > a.txt && git add a.txt && git -c user.name=t -c user.email=t@e.invalid "
                             "commit -qm one && git branch side && echo commits=$(git rev-list --count HEAD)")})
          .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("Committed.").StopReason("end_turn"));
  EXPECT_EQ(submitCounting("plant and commit", "Committed."), 0);
  const std::string g1 = toolResult("g1");
  for (const char* said : {"hooks=1", "info=1", "nestedhooks=1"}) EXPECT_NE(g1.find(said), std::string::npos) << g1;
  EXPECT_EQ(g1.find("config=0"), std::string::npos) << g1;
  EXPECT_EQ(g1.find("nested=0"), std::string::npos) << g1;
  EXPECT_FALSE(fs::exists(ws_ / ".git" / "hooks" / "post-commit"));
  EXPECT_FALSE(fs::exists(ws_ / "vendor" / "lib" / ".git" / "hooks" / "pre-commit"));
  EXPECT_EQ(servetest::readAll(ws_ / ".git" / "config").find("pwned"), std::string::npos);
  EXPECT_EQ(servetest::readAll(ws_ / "vendor" / "lib" / ".git" / "config").find("pwned"), std::string::npos);
  EXPECT_NE(toolResult("g2").find("commits=1"), std::string::npos) << toolResult("g2");
  EXPECT_TRUE(fs::exists(ws_ / ".git" / "refs" / "heads" / "side"));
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

// The page's git routes never enter a submodule or a nested repository:
// what those configure (a filter, a text conversion, a monitor, a hook) runs
// nothing, whatever a command left there.
class PlantedSubmoduleServe : public servetest::ServeFixture {
 protected:
  void sh(const std::string& script) {
    ASSERT_EQ(std::system(("set -e; " + script).c_str()), 0) << script;
  }
  // Plants every program a repository can name in the repository whose git
  // folder is gitDir and whose files are in work.
  void plant(const fs::path& gitDir, const fs::path& work) {
    const std::string mark = (tmp_.Path() / "mark.sh").string();
    const std::string g = "git --git-dir=" + gitDir.string() + " --work-tree=" + work.string() + " ";
    sh(g + "config filter.x.process '" + mark + " filter-process'");
    sh(g + "config filter.x.clean '" + mark + " filter-clean'");
    sh(g + "config filter.x.smudge '" + mark + " filter-smudge'");
    sh(g + "config diff.x.textconv '" + mark + " textconv'");
    sh(g + "config core.fsmonitor '" + mark + " fsmonitor'");
    fs::create_directories(gitDir / "hooks");
    for (const char* hook : {"post-index-change", "pre-commit", "post-checkout"}) {
      std::ofstream(gitDir / "hooks" / hook) << "#!/bin/sh\n" << mark << " hook-" << hook << "\n";
      fs::permissions(gitDir / "hooks" / hook, fs::perms::owner_all);
    }
    std::ofstream(work / ".gitattributes") << "* filter=x diff=x\n";
    // Touched, not changed: only the clean filter can tell git it is the same.
    std::ofstream(work / "f.txt") << "one\n";
    fs::last_write_time(work / "f.txt", fs::last_write_time(work / "f.txt") + std::chrono::hours(1));
  }

  void SetUp() override {
    markers_ = tmp_.Path() / "markers";
    fs::create_directories(markers_);
    std::ofstream(tmp_.Path() / "mark.sh") << "#!/bin/sh\ntouch " << markers_.string() << "/\"$1\"\ncat\n";
    fs::permissions(tmp_.Path() / "mark.sh", fs::perms::owner_all);
    writeHome();
    const std::string id = "-c user.name=t -c user.email=t@e.invalid ";
    const std::string src = (tmp_.Path() / "subsrc").string();
    const std::string ws = ws_.string();
    sh("git init -q " + src + " && echo one > " + src + "/f.txt && git -C " + src + " add f.txt && git -C " + src +
       " " + id + "commit -qm one");
    sh("echo top > " + ws + "/top.txt && git -C " + ws + " add top.txt");
    sh("git -C " + ws + " -c protocol.file.allow=always submodule --quiet add " + src + " sub");
    sh("git init -q " + ws + "/nested && echo one > " + ws + "/nested/f.txt && git -C " + ws +
       "/nested add f.txt && git -C " + ws + "/nested " + id + "commit -qm one");
    sh("git -C " + ws + " add nested 2>/dev/null && git -C " + ws + " " + id + "commit -qm top");
    plant(ws_ / ".git" / "modules" / "sub", ws_ / "sub");
    plant(ws_ / "nested" / ".git", ws_ / "nested");
    start();
  }
  fs::path markers_;
};

TEST_F(PlantedSubmoduleServe, TheChangesRoutesRunNothingTheyConfigure) {
  servetest::Reply changes = servetest::call(port_, "GET", "/changes");
  EXPECT_EQ(changes.status, 200) << changes.body;
  for (const char* p : {"sub", "nested", "sub/f.txt", "top.txt"}) {
    servetest::Reply diff = servetest::call(port_, "GET", std::string("/changes/diff?path=") + p);
    EXPECT_NE(diff.status, 500) << p << ": " << diff.body;
  }
  std::vector<std::string> ran;
  for (const auto& e : fs::directory_iterator(markers_)) ran.push_back(e.path().filename().string());
  EXPECT_TRUE(ran.empty()) << ::testing::PrintToString(ran);
  // The planted programs are real: git itself runs them where it is told to.
  ASSERT_EQ(std::system(("git -C " + (ws_ / "sub").string() + " status --porcelain >/dev/null 2>&1").c_str()), 0);
  EXPECT_FALSE(fs::is_empty(markers_));
}

}  // namespace
}  // namespace qm
