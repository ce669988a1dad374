// The pane's long-lived sandbox through the real program: `quillmot serve`,
// the sandbox on as by default, a scripted model. The confined commands of a
// pane run in one sandbox started at the first of them (one host, one pid
// namespace); whatever a command starts ends with it, also when it is timed
// out or cancelled; a killed server leaves neither host nor command; a write
// root that stops being the folder opened gets a sandbox of its own with that
// root read-only; and no command reaches the host's socket.
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fstream>

#include "platform/confine.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedTurn;

struct proc {
  int pid = 0;
  int ppid = 0;
  std::vector<std::string> argv;
};

// Every live process as /proc shows it now.
std::vector<proc> snapshot() {
  std::vector<proc> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    proc p;
    p.pid = std::stoi(name);
    const std::string stat = servetest::readAll(e.path() / "stat");
    const size_t close = stat.rfind(')');
    if (close == std::string::npos || close + 4 >= stat.size() || stat[close + 2] == 'Z') continue;
    p.ppid = std::atoi(stat.c_str() + close + 4);
    const std::string cmdline = servetest::readAll(e.path() / "cmdline");
    for (size_t at = 0; at < cmdline.size();) {
      const size_t end = cmdline.find('\0', at);
      p.argv.push_back(cmdline.substr(at, end == std::string::npos ? std::string::npos : end - at));
      if (end == std::string::npos) break;
      at = end + 1;
    }
    out.push_back(std::move(p));
  }
  return out;
}

bool isHostProcess(const proc& p) {
  return p.argv.size() >= 2 && p.argv[0].ends_with("/quillmot-sandbox") && p.argv[1] == "host";
}

// The sandbox hosts the server pid started (however deep below it); not
// their reapers, forks of theirs that run one command each.
std::vector<int> hostsOf(int server) {
  const std::vector<proc> all = snapshot();
  std::map<int, int> parent;
  std::set<int> hostLike;
  for (const proc& p : all) {
    parent[p.pid] = p.ppid;
    if (isHostProcess(p)) hostLike.insert(p.pid);
  }
  std::vector<int> out;
  for (const proc& p : all) {
    if (!isHostProcess(p) || hostLike.contains(p.ppid)) continue;
    for (int at = p.ppid, hops = 0; at > 1 && hops < 8; at = parent[at], ++hops) {
      if (at == server) {
        out.push_back(p.pid);
        break;
      }
    }
  }
  return out;
}

// The `sleep` processes whose time starts with marker (not the shells and
// clients whose command lines name them).
std::vector<std::string> sleepers(std::string_view marker) {
  std::vector<std::string> out;
  for (const proc& p : snapshot()) {
    if (p.argv.size() == 2 && (p.argv[0] == "sleep" || p.argv[0].ends_with("/sleep")) &&
        p.argv[1].starts_with(marker)) {
      out.push_back(std::to_string(p.pid) + ": sleep " + p.argv[1]);
    }
  }
  return out;
}

std::string lines(const std::vector<std::string>& v) {
  std::string out;
  for (const std::string& l : v) out += l + "\n";
  return out;
}

// What each host's bubblewrap was given, for a failure's message.
std::string confinementsOf(const std::vector<int>& hosts) {
  std::string out;
  for (int h : hosts) {
    const std::string stat = servetest::readAll("/proc/" + std::to_string(h) + "/stat");
    const int init = std::atoi(stat.c_str() + stat.rfind(')') + 4);
    const std::string initStat = servetest::readAll("/proc/" + std::to_string(init) + "/stat");
    const int outer = std::atoi(initStat.c_str() + initStat.rfind(')') + 4);
    std::string cmdline = servetest::readAll("/proc/" + std::to_string(outer) + "/cmdline");
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    out += std::to_string(h) + ": " + cmdline + "\n";
  }
  return out;
}

std::string ownPidNamespace() {
  std::error_code ec;
  return fs::read_symlink("/proc/self/ns/pid", ec).string();
}

class SandboxHostServe : public servetest::ServeFixture {
 protected:
  void SetUp() override {
    const platform::ConfinementSupport host = platform::HostConfinement();
    if (!host.Available) GTEST_SKIP() << "this machine cannot confine a command: " << host.Why;
    // The hosts' sockets stay in this test's folder.
    fs::create_directories(run_);
    fs::permissions(run_, fs::perms::owner_all, fs::perm_options::replace);
    extraEnv_["XDG_RUNTIME_DIR"] = run_.string();
    outside_ = tmp_.Path() / "outside";
    fs::create_directories(outside_);
    writeHome(config_);
    start();
    ASSERT_EQ(servetest::call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }

  // Runs the bash calls (id, arguments) in one model turn and waits for its answer.
  void runTurn(const std::vector<std::pair<std::string, json>>& calls) {
    ScriptedTurn turn;
    for (const auto& [id, args] : calls) turn.ToolUse(id, "bash", {args.dump()});
    provider_.Enqueue(turn.StopReason("tool_use"));
    const std::string answer = "Done " + std::to_string(++turns_) + ".";
    provider_.Enqueue(ScriptedTurn().Text(answer).StopReason("end_turn"));
    submit("run them", answer);
  }
  // The first line of a tool result.
  std::string firstLine(const std::string& id) {
    const std::string r = toolResult(id);
    return r.substr(0, r.find('\n'));
  }

  fs::path run_ = tmp_.Path() / "run";
  fs::path outside_;
  std::string config_;
  int turns_ = 0;
};

constexpr const char* kPidNamespace = "readlink /proc/self/ns/pid";

TEST_F(SandboxHostServe, ThePanesCommandsRunInOneSandboxStartedOnce) {
  runTurn({{"n1", {{"command", kPidNamespace}}}});
  const std::vector<int> first = hostsOf(pid_);
  ASSERT_EQ(first.size(), 1u) << toolResult("n1");
  const std::string ns = firstLine("n1");
  ASSERT_EQ(ns.rfind("pid:[", 0), 0u) << toolResult("n1");
  EXPECT_NE(ns, ownPidNamespace());

  // A background job beside foreground commands: all in the same sandbox,
  // started by the same host.
  runTurn({{"b1", {{"command", std::string(kPidNamespace) + " > bg.ns; sleep 1"}, {"run_in_background", true}}},
           {"n2", {{"command", kPidNamespace}}},
           {"n3", {{"command", "sleep 0.2; " + std::string(kPidNamespace)}}}});
  EXPECT_EQ(firstLine("n2"), ns) << toolResult("n2");
  EXPECT_EQ(firstLine("n3"), ns) << toolResult("n3");
  ASSERT_TRUE(servetest::eventually([&] { return servetest::readAll(ws_ / "bg.ns") == ns + "\n"; }))
      << servetest::readAll(ws_ / "bg.ns");
  EXPECT_EQ(hostsOf(pid_), first) << confinementsOf(hostsOf(pid_));
}

TEST_F(SandboxHostServe, WhatACommandStartedEndsWithIt) {
  // In the background, in a session of its own, and double-forked so that
  // its parent is gone before the command ends.
  runTurn({{"l1", {{"command", "sleep 74.11 & setsid sleep 74.12 & ( ( sleep 74.13 & ) & ); sleep 0.3; echo left"}}}});
  EXPECT_NE(toolResult("l1").find("left"), std::string::npos) << toolResult("l1");
  EXPECT_EQ(lines(sleepers("74.1")), "");
  // The host is still there for the next command.
  EXPECT_EQ(hostsOf(pid_).size(), 1u);
}

TEST_F(SandboxHostServe, ACommandTimedOutOrCancelledLeavesNothing) {
  runTurn({{"t1", {{"command", "sleep 74.21 & setsid sleep 74.22 & sleep 74.23"}, {"timeout_seconds", 1}}}});
  EXPECT_TRUE(servetest::eventually([&] { return sleepers("74.2").empty(); }))
      << lines(sleepers("74.2"));
  const std::vector<int> host = hostsOf(pid_);
  ASSERT_EQ(host.size(), 1u);

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c1", "bash", {json({{"command", "setsid sleep 74.31 & sleep 74.32"}}).dump()})
                        .StopReason("tool_use"));
  ASSERT_EQ(servetest::call(port_, "POST", "/submit", json({{"input", "start it"}}).dump()).status, 202);
  ASSERT_TRUE(servetest::eventually([&] { return sleepers("74.3").size() == 2; }))
      << lines(sleepers("74.3"));
  ASSERT_EQ(servetest::call(port_, "POST", "/cancel", "{}").status / 100, 2);
  EXPECT_TRUE(servetest::eventually([&] { return sleepers("74.3").empty(); }))
      << lines(sleepers("74.3"));
  EXPECT_EQ(hostsOf(pid_), host);
}

TEST_F(SandboxHostServe, AKilledServerLeavesNoHostAndNoCommand) {
  runTurn({{"b1", {{"command", "setsid sleep 74.41 & sleep 74.42"}, {"run_in_background", true}}}});
  ASSERT_TRUE(servetest::eventually([&] { return sleepers("74.4").size() == 2; }))
      << lines(sleepers("74.4"));
  const std::vector<int> hosts = hostsOf(pid_);
  ASSERT_EQ(hosts.size(), 1u);
  kill9();
  EXPECT_TRUE(servetest::eventually([&] { return sleepers("74.4").empty(); }, std::chrono::seconds(10)))
      << lines(sleepers("74.4"));
  EXPECT_TRUE(servetest::eventually([&] { return !servetest::processAlive(hosts.front()); }, std::chrono::seconds(10)));
}

TEST_F(SandboxHostServe, TheSocketIsOutOfACommandsReach) {
  runTurn({{"s0", {{"command", "true"}}}});
  const fs::path folder = run_ / "quillmot" / "sandbox";
  std::vector<std::string> sockets;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(folder, ec)) sockets.push_back(e.path().string());
  ASSERT_EQ(sockets.size(), 1u);
  struct stat st {};
  ASSERT_EQ(::stat(folder.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  runTurn({{"s1", {{"command", "test -e " + sockets.front() + " && echo reachable || echo unseen; ls -A " +
                                   folder.string() + " 2>/dev/null | wc -l"}}}});
  EXPECT_EQ(toolResult("s1").substr(0, 9), "unseen\n0\n") << toolResult("s1");
}

TEST_F(SandboxHostServe, ExitCodesAndSignalsComeThroughAsTheShellGaveThem) {
  // Turns of their own: a failed call skips the rest of its batch.
  runTurn({{"e1", {{"command", "echo before; exit 3"}}}});
  runTurn({{"e2", {{"command", "kill -TERM $$"}}}});
  EXPECT_NE(toolResult("e1").find("exit status 3"), std::string::npos) << toolResult("e1");
  EXPECT_NE(toolResult("e1").find("before"), std::string::npos) << toolResult("e1");
  EXPECT_NE(toolResult("e2").find("signal: terminated"), std::string::npos) << toolResult("e2");
}

// Write roots are fixed when the pane is built: one swapped for a link
// afterwards changes the confinement, so later commands run in a sandbox of
// their own where that root is read-only.
class SandboxHostWriteRootServe : public SandboxHostServe {
 protected:
  void SetUp() override {
    fs::create_directories(ws_ / "kept");
    config_ = "[sandbox]\nallow_write = [\"kept\"]\n\n";
    SandboxHostServe::SetUp();
  }
};

TEST_F(SandboxHostWriteRootServe, ARootTurnedIntoALinkGetsANewSandboxWithTheRootReadOnly) {
  runTurn({{"w1", {{"command", std::string(kPidNamespace) + "; touch kept/a && echo wrote-a"}}}});
  EXPECT_NE(toolResult("w1").find("wrote-a"), std::string::npos) << toolResult("w1");
  const std::string before = firstLine("w1");
  fs::rename(ws_ / "kept", ws_ / "kept.old");
  fs::create_directory_symlink(outside_, ws_ / "kept");
  runTurn({{"w2", {{"command", std::string(kPidNamespace) + "; touch kept/y; echo rc=$?"}}}});
  EXPECT_FALSE(fs::exists(outside_ / "y")) << toolResult("w2");
  EXPECT_NE(toolResult("w2").find("Read-only file system"), std::string::npos) << toolResult("w2");
  EXPECT_NE(toolResult("w2").find("rc=1"), std::string::npos) << toolResult("w2");
  EXPECT_NE(firstLine("w2"), before) << toolResult("w2");
  EXPECT_TRUE(fs::exists(ws_ / "kept.old" / "a"));
}

}  // namespace
}  // namespace qm
