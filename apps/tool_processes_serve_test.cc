// Every process a tool command starts ends with `quillmot serve`, sandbox on
// or off, whenever the server is killed: a command's children in its group
// (`sleep 300; echo`, `&`, `nohup`) and those that left it (`setsid`), a
// background job killed while it is still starting (bubblewrap half set up
// included). Nothing waits for the next start to end them.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <string>
#include <vector>

#include "platform/confine.h"
#include "serve_fixture_test.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::ScriptedTurn;

// The live processes whose command line holds marker, with their command lines.
std::vector<std::string> processesWith(std::string_view marker) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string name = e.path().filename().string();
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::string cmdline = servetest::readAll(e.path() / "cmdline");
    if (cmdline.find(marker) == std::string::npos || !servetest::processAlive(std::stoi(name))) continue;
    for (char& c : cmdline) c = c == '\0' ? ' ' : c;
    out.push_back(name + ": " + cmdline);
  }
  return out;
}

std::string joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l + "\n";
  return out;
}

struct Mode {
  const char* name;
  const char* config;  // before the provider table
  bool confined;
};
void PrintTo(const Mode& m, std::ostream* os) { *os << "sandbox " << m.name; }

class ToolProcessesServe : public servetest::ServeFixture, public ::testing::WithParamInterface<Mode> {
 protected:
  void SetUp() override {
    if (GetParam().confined) {
      const platform::ConfinementSupport host = platform::HostConfinement();
      if (!host.Available) GTEST_SKIP() << "this machine cannot confine a command: " << host.Why;
    }
    writeHome(GetParam().config);
    start();
    yolo();
  }
  void yolo() { ASSERT_EQ(servetest::call(port_, "POST", "/tool-approval-mode", R"({"mode":"yolo"})").status, 204); }
  // Starts the server again on the same home (the killed one is gone).
  void again() {
    start();
    yolo();
  }
  // Whether every process of marker has gone by itself, the server staying down.
  ::testing::AssertionResult allGone(std::string_view marker) {
    if (servetest::eventually([&] { return processesWith(marker).empty(); }, std::chrono::seconds(10))) {
      return ::testing::AssertionSuccess();
    }
    return ::testing::AssertionFailure() << "left running after the server was killed:\n"
                                         << joined(processesWith(marker));
  }
};

// A foreground command whose children stay in its group, leave it for a
// session of their own, or are put in the background with nohup: the
// SIGKILLed server takes every one of them along.
TEST_P(ToolProcessesServe, AKilledServerTakesACommandsChildrenAlongSetsidOnesToo) {
  const std::string marker = "71.4";
  const std::string command =
      "(sleep 71.41; echo late > late.txt) & nohup sleep 71.42 > /dev/null 2>&1 & "
      "setsid sleep 71.43 & sleep 71.44";
  provider_.Enqueue(ScriptedTurn().ToolUse("t1", "bash", {json({{"command", command}}).dump()}).StopReason("tool_use"));
  ASSERT_EQ(servetest::call(port_, "POST", "/submit", json({{"input", "run them"}}).dump()).status, 202);
  ASSERT_TRUE(servetest::eventually([&] {
    const std::string all = joined(processesWith(marker));
    return all.find("sleep 71.41") != std::string::npos && all.find("sleep 71.43") != std::string::npos &&
           all.find("sleep 71.44") != std::string::npos;
  })) << "the command never ran:\n"
      << joined(processesWith(marker));
  kill9();
  EXPECT_TRUE(allGone(marker));
}

// The server killed while a background job is starting, at a different
// moment of the start each round (as soon as its run is dispatched, as soon as
// its first process shows, once its setsid child runs): nothing is left.
TEST_P(ToolProcessesServe, AServerKilledAtABackgroundJobsStartLeavesNoProcess) {
  enum class At { Dispatch, FirstProcess, SetsidChild };
  for (At at : {At::Dispatch, At::FirstProcess, At::SetsidChild, At::Dispatch, At::FirstProcess}) {
    const std::string marker = "72." + std::to_string(static_cast<int>(at)) + std::to_string(pid_ % 1000);
    SCOPED_TRACE(marker);
    const std::string command = "setsid sleep " + marker + "1 & sleep " + marker + "2";
    provider_.Enqueue(ScriptedTurn()
                          .ToolUse("b1", "bash", {json({{"command", command}, {"run_in_background", true}}).dump()})
                          .StopReason("tool_use"));
    servetest::eventStream stream(port_);
    ASSERT_TRUE(servetest::eventually([&] { return stream.count(": connected") == 1; }));
    ASSERT_EQ(servetest::call(port_, "POST", "/submit", json({{"input", "start it"}}).dump()).status, 202);
    switch (at) {
      case At::Dispatch:
        ASSERT_TRUE(servetest::eventually([&] { return stream.count("\"tool_dispatch\"") > 0; }));
        break;
      case At::FirstProcess:
        ASSERT_TRUE(servetest::eventually([&] { return !processesWith(marker).empty(); }, std::chrono::seconds(60)));
        break;
      case At::SetsidChild:
        ASSERT_TRUE(servetest::eventually(
            [&] { return joined(processesWith(marker)).find("sleep " + marker + "1") != std::string::npos; }));
        break;
    }
    kill9();
    EXPECT_TRUE(allGone(marker));
    again();
  }
}

INSTANTIATE_TEST_SUITE_P(Sandbox, ToolProcessesServe,
                         ::testing::Values(Mode{"off", "[sandbox]\nbash = \"off\"\n\n", false}, Mode{"on", "", true}),
                         [](const ::testing::TestParamInfo<Mode>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace qm
