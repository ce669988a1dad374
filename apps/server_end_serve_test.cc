// How `quillmot serve` ends and hands over: a client that answers
// "turn_done" at once finds the session free; an interrupt, a hang-up or a
// termination request stops the running turn as Stop does, saves it with
// the reason and gives every lease back before a clean exit.
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class ServerEnd : public ServeFixture {
 protected:
  void SetUp() override {
    ServeFixture::SetUp();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  }
  std::vector<std::string> filesEndingWith(std::string_view suffix) {
    std::vector<std::string> out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(home_, ec), end; !ec && it != end; it.increment(ec)) {
      if (it->path().filename().string().ends_with(suffix)) out.push_back(it->path().string());
    }
    return out;
  }
};

// Each submit goes out the moment the previous turn's "turn_done" arrives:
// none is refused as busy.
TEST_F(ServerEnd, ASubmitSentOnTurnDoneIsNeverRefused) {
  eventStream stream(port_);
  ASSERT_TRUE(eventually([&] { return stream.count(": connected") == 1; }));
  constexpr int kTurns = 200;
  for (int i = 0; i < kTurns; ++i) provider_.Enqueue(ScriptedTurn().Text("answer " + std::to_string(i)));
  std::vector<std::string> refused;
  for (int i = 0; i < kTurns; ++i) {
    auto r = call(port_, "POST", "/submit", json({{"input", "question " + std::to_string(i)}}).dump());
    if (r.status != 202) refused.push_back(std::to_string(i) + ": " + std::to_string(r.status) + " " + r.body);
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
    while (stream.count("\"turn_done\"") < static_cast<size_t>(i + 1) && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    ASSERT_EQ(stream.count("\"turn_done\""), static_cast<size_t>(i + 1)) << "turn " << i << " never ended";
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
}

// An interrupt (Ctrl-C), a hang-up (a closed terminal) or a termination
// request during a turn: the turn ends on the stream as a stopped one with
// the reason, the session keeps it with the reason, no lease is left and the
// exit is clean; the next start resumes it.
TEST_F(ServerEnd, AShutdownRequestDuringATurnStopsItAsStopDoesAndExitsCleanly) {
  for (int sig : {SIGINT, SIGHUP, SIGTERM}) {
    SCOPED_TRACE(sig == SIGINT ? "SIGINT" : sig == SIGHUP ? "SIGHUP" : "SIGTERM");
    eventStream stream(port_);
    ASSERT_TRUE(eventually([&] { return stream.count(": connected") == 1; }));
    provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {R"({"command":"sleep 30"})"}).StopReason("tool_use"));
    ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "wait a while"}}).dump()).status, 202);
    ASSERT_TRUE(eventually([&] { return stream.count("\"tool_dispatch\"") > 0; }));
    const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
    ASSERT_TRUE(session.ends_with(".jsonl")) << session;
    ASSERT_FALSE(filesEndingWith(".lease.json").empty()) << "the running server holds no lease";

    const auto asked = std::chrono::steady_clock::now();
    ASSERT_EQ(::kill(pid_, sig), 0);
    EXPECT_EQ(waitExit(std::chrono::seconds(30)), 0);
    EXPECT_LT(std::chrono::steady_clock::now() - asked, std::chrono::seconds(15));
    bool stopped = false;
    std::string err;
    for (const auto& f : stream.frames()) {
      if (f.value("kind", "") != "turn_done") continue;
      stopped = f.value("cancelled", false);
      err = f.value("err", "");
    }
    EXPECT_TRUE(stopped) << "no stopped turn_done on the stream";
    // Told live as the resumed session tells it, not as what the stop cut.
    EXPECT_EQ(err, "stopped: the server was stopped");
    EXPECT_EQ(filesEndingWith(".lease.json"), std::vector<std::string>{});
    EXPECT_NE(readAll(session).find("the server was stopped"), std::string::npos) << readAll(session);

    fs::remove(tmp_.Path() / "port");
    start();
    ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
    const json h = history();
    ASSERT_FALSE(h.empty());
    std::vector<std::string> users;
    for (const auto& m : h)
      if (m.value("role", "") == "user") users.push_back(m.value("content", ""));
    EXPECT_EQ(users, std::vector<std::string>{"wait a while"});
    EXPECT_EQ(h.back().value("interrupted", ""), "the server was stopped") << h.back().dump();
    ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
    ASSERT_TRUE(eventually([&] { return call(port_, "POST", "/new", "{}").status / 100 == 2; }));
  }
}

// The processes whose command line holds marker: their ids and whether each
// leads its process group.
std::vector<std::pair<int, bool>> processesWith(std::string_view marker) {
  std::vector<std::pair<int, bool>> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    const int pid = std::stoi(name);
    // A process may go while it is read.
    std::string cmdline, stat;
    try {
      cmdline = readAll(e.path() / "cmdline");
      stat = readAll(e.path() / "stat");
    } catch (const std::exception&) {
      continue;
    }
    if (cmdline.find(marker) == std::string::npos || !processAlive(pid)) continue;
    const size_t close = stat.rfind(')');
    int group = 0;
    if (close != std::string::npos) std::sscanf(stat.c_str() + close + 2, "%*c %*d %d", &group);
    out.emplace_back(pid, group == pid);
  }
  return out;
}

// SIGKILL of the server in the middle of a bash call: the shell dies with the
// server; what it left running in its group is ended by the next start before
// it can write; the resumed session tells the model that the command was
// stopped when the server ended.
TEST_F(ServerEnd, ToolProcessesDoNotOutliveAKilledServer) {
  constexpr std::string_view kMarker = "60.123";
  const std::string command = "(sleep 7.321; echo late > late.txt) & sleep 60.123";
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {json({{"command", command}}).dump()}).StopReason("tool_use"));
  ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "run the slow one"}}).dump()).status, 202);
  ASSERT_TRUE(eventually([&] { return processesWith(kMarker).size() >= 2; })) << "the command never ran";
  const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
  ASSERT_FALSE(session.empty());
  auto leaders = [&] {
    int n = 0;
    for (const auto& [pid, leads] : processesWith(kMarker)) n += leads;
    return n;
  };
  ASSERT_GE(leaders(), 1);

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  const auto killed = std::chrono::steady_clock::now();
  EXPECT_TRUE(eventually([&] { return leaders() == 0; }, std::chrono::seconds(3))) << "the shell outlived the server";

  fs::remove(tmp_.Path() / "port");
  start();
  EXPECT_TRUE(eventually([&] { return processesWith(kMarker).empty(); }, std::chrono::seconds(5)))
      << processesWith(kMarker).size() << " processes of the killed server's tool remain";
  std::this_thread::sleep_until(killed + std::chrono::seconds(9));
  EXPECT_FALSE(fs::exists(ws_ / "late.txt")) << "a process the tool left behind went on after the server ended";

  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  provider_.Enqueue(ScriptedTurn().Text("picked up"));
  submit("go on", "picked up");
  const auto requests = provider_.Requests();
  ASSERT_FALSE(requests.empty());
  const std::string& last = requests.back().body;
  EXPECT_NE(last.find("the command `(sleep 7.321; echo late"), std::string::npos) << readAll(session);
  EXPECT_NE(last.find("was stopped when the server ended"), std::string::npos) << last;
  // The call that the end cut off is not told as one that completed.
  EXPECT_NE(last.find("interrupted_tools: bash"), std::string::npos) << last;
}

// A tool's processes get none of the server's own descriptors: once the
// server is killed, its event stream ends and its port is free at once,
// although what a command left in the background is still running until the
// next start ends it.
TEST_F(ServerEnd, AKilledServersConnectionsAndPortCloseWithItWhileItsToolsRun) {
  constexpr std::string_view kMarker = "60.321";
  eventStream stream(port_);
  ASSERT_TRUE(eventually([&] { return stream.count(": connected") == 1; }));
  const std::string command = "ls -l /proc/$$/fd > fds.txt; (sleep 7.321) & sleep 60.321";
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {json({{"command", command}}).dump()}).StopReason("tool_use"));
  ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "run the slow one"}}).dump()).status, 202);
  ASSERT_TRUE(eventually([&] { return processesWith(kMarker).size() >= 1 && fs::exists(ws_ / "fds.txt"); }))
      << "the command never ran";
  EXPECT_EQ(readAll(ws_ / "fds.txt").find("socket:"), std::string::npos) << readAll(ws_ / "fds.txt");

  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  EXPECT_TRUE(eventually([&] { return stream.ended(); }, std::chrono::seconds(3)))
      << "the event stream stayed open after the server was killed";
  const int probe = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(probe, 0);
  const int on = 1;
  ::setsockopt(probe, SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(port_));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  EXPECT_EQ(::bind(probe, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0)
      << "the killed server's port is still taken: " << std::strerror(errno);
  ::close(probe);

  // The next start ends what the command left.
  fs::remove(tmp_.Path() / "port");
  start();
  EXPECT_TRUE(eventually([&] { return processesWith("7.321").empty(); }, std::chrono::seconds(5)));
}

// An input answered 202 is on disk, also when the turn takes its time to
// add it to the session (a prompt hook that runs for seconds first): a kill
// right after the answer loses nothing acknowledged.
TEST_F(ServerEnd, AnAcknowledgedInputSurvivesAKillWhileASlowPromptHookRuns) {
  qm::testing::WriteFile(home_ / "settings.json", R"({"hooks":{"UserPromptSubmit":[{"command":"sleep 3"}]}})");
  restart();
  ASSERT_EQ(call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204);
  provider_.Enqueue(ScriptedTurn().Text("answered after the hook"));
  ASSERT_EQ(call(port_, "POST", "/submit", json({{"input", "keep this input"}}).dump()).status, 202);
  const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
  ::kill(pid_, SIGKILL);
  ::waitpid(pid_, nullptr, 0);
  pid_ = -1;
  ASSERT_FALSE(session.empty());
  fs::remove(tmp_.Path() / "port");
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
  EXPECT_NE(history().dump().find("keep this input"), std::string::npos) << history().dump();
}

// A killed server leaves its session's lease files: right after the next
// start, while that start's own tidying of the folder looks at those files,
// a resume of the session is admitted (never told another process holds it).
TEST_F(ServerEnd, AResumeRightAfterAStartIsNotRefusedByItsOwnTidying) {
  provider_.Enqueue(ScriptedTurn().Text("the first answer"));
  submit("first", "the first answer");
  const std::string session = bodyOf(call(port_, "GET", "/status")).value("sessionPath", "");
  ASSERT_TRUE(fs::is_regular_file(session)) << session;
  std::vector<std::string> refused;
  for (int round = 0; round < 100; ++round) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
    fs::remove(tmp_.Path() / "port");
    start();
    auto r = call(port_, "POST", "/resume", json({{"path", session}}).dump());
    if (r.status != 204) refused.push_back(std::to_string(round) + ": " + std::to_string(r.status) + " " + r.body);
  }
  EXPECT_EQ(refused, std::vector<std::string>{});
}

}  // namespace
}  // namespace qm::servetest
