// `quillmot serve` on a full disk: its state root is a small tmpfs in a
// mount namespace of the test's own (the machine's mounts stay as they are),
// held by a process the test starts, so that the server can be killed and
// started again over the same files, and the test fills and frees the space
// from inside that namespace. A turn whose save meets the full disk ends
// with that error, the next input is refused with the disk's words, and once
// space returns nothing acknowledged is gone, a kill included.
#include <signal.h>
#include <sys/wait.h>

#include <algorithm>
#include <cstdlib>
#include <string>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

using nlohmann::json;

class FullDiskServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (std::system("unshare -m true >/dev/null 2>&1") != 0) GTEST_SKIP() << "no mount namespace here";
    fs::create_directories(state_);
    writeHome("[permissions]\nmode = \"allow\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n");
    const std::string script = fmt::format(
        "mount -t tmpfs -o size=4m tmpfs '{}' && echo \\$\\$ > '{}' && while [ ! -e '{}' ]; do sleep 0.2; done",
        state_.string(), (tmp_.Path() / "holder.pid").string(), (tmp_.Path() / "stop").string());
    holder_ = std::jthread([script] { (void)std::system(("unshare -m sh -c \"" + script + "\"").c_str()); });
    ASSERT_TRUE(eventually([&] { return !readAll(tmp_.Path() / "holder.pid").empty(); }));
    holderPid_ = std::stoi(readAll(tmp_.Path() / "holder.pid"));
    launcher_ = {"nsenter", "-t", std::to_string(holderPid_), "-m", "--"};
    extraEnv_["QUILLMOT_STATE_HOME"] = state_.string();
    start();
  }
  void TearDown() override {
    ServeFixture::TearDown();
    std::ofstream(tmp_.Path() / "stop") << "";
  }
  // Runs a shell line inside the namespace that holds the tmpfs.
  int inside(const std::string& line) {
    return std::system(fmt::format("nsenter -t {} -m -- sh -c \"{}\"", holderPid_, line).c_str());
  }
  std::string sessionPath() { return bodyOf(call(port_, "GET", "/status")).value("sessionPath", ""); }
  // The steps the stream showed complete: each tool result's call id and
  // each message of the model.
  std::vector<std::string> shownSteps() {
    std::vector<std::string> out;
    for (const json& e : events()) {
      const std::string kind = e.value("kind", "");
      if (kind == "tool_result" && e.contains("tool")) out.push_back(e["tool"].value("id", ""));
      if (kind == "message") out.push_back(e.value("text", ""));
    }
    return out;
  }
  bool turnDoneWith(std::string_view part) {
    for (const json& e : events())
      if (e.value("kind", "") == "turn_done" && e.value("err", "").find(part) != std::string::npos) return true;
    return false;
  }

  fs::path state_ = tmp_.Path() / "state";
  std::jthread holder_;
  int holderPid_ = 0;
};

TEST_F(FullDiskServe, AFullDiskIsTheTurnsErrorAndRefusesInputAndLosesNothingAcknowledged) {
  provider_.Enqueue(ScriptedTurn().Text("first answer"));
  submit("first question", "first answer");
  const std::string session = sessionPath();
  ASSERT_FALSE(session.empty());

  // The second turn's tool waits until the disk is full; its answer then
  // cannot be saved.
  const fs::path go = tmp_.Path() / "go";
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("wait_1", "bash",
                                 {json({{"command", "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done"}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("second answer"));
  Reply sent;
  ASSERT_TRUE(eventually([&] {
    sent = call(port_, "POST", "/submit", json({{"input", "second question"}}).dump());
    return sent.status != 409;
  }));
  ASSERT_EQ(sent.status, 202) << sent.body;
  ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/events/replay").body.find("wait_1") != std::string::npos; }));
  (void)inside(fmt::format("head -c 8m /dev/zero > '{}/fill' 2>/dev/null", state_.string()));
  std::ofstream(go) << "";
  ASSERT_TRUE(eventually([&] { return turnDoneWith("no space left on device"); }))
      << call(port_, "GET", "/events/replay").body;

  // While full, an input is refused with the disk's own words, never taken.
  Reply r;
  ASSERT_TRUE(eventually([&] {
    r = call(port_, "POST", "/submit", json({{"input", "third question"}}).dump());
    return r.status != 409;
  }));
  EXPECT_EQ(r.status, 507) << r.body;
  EXPECT_NE(bodyOf(r).value("error", "").find("no space left on device"), std::string::npos) << r.body;

  // Space returns; a kill, a new start: what was acknowledged is all there.
  ASSERT_EQ(inside(fmt::format("rm -f '{}/fill'", state_.string())), 0);
  kill9();
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
  const std::string h = history().dump();
  for (const char* kept : {"first question", "first answer", "second question"}) {
    EXPECT_NE(h.find(kept), std::string::npos) << kept << " is lost: " << h;
  }
  provider_.Enqueue(ScriptedTurn().Text("fourth answer"));
  submit("fourth question", "fourth answer");
}

TEST_F(FullDiskServe, AStepShownCompleteIsKeptWhenTheDiskFillsMidTurn) {
  // One step saved before the disk fills, one that completes on the full
  // disk (its record larger than any room left in the log's last page), and
  // an answer after it.
  const fs::path go = tmp_.Path() / "go";
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("step_1", "bash", {json({{"command", "echo one"}}).dump()})
                        .StopReason("tool_use"));
  const std::string wait = "while [ ! -e '" + go.string() + "' ]; do sleep 0.05; done; printf '%020000d' 0";
  provider_.Enqueue(ScriptedTurn().ToolUse("wait_2", "bash", {json({{"command", wait}}).dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("the answer after the fill"));
  Reply sent = call(port_, "POST", "/submit", json({{"input", "run two commands"}}).dump());
  ASSERT_EQ(sent.status, 202) << sent.body;
  const std::string session = sessionPath();
  ASSERT_TRUE(eventually([&] { return call(port_, "GET", "/events/replay").body.find("wait_2") != std::string::npos; }));
  (void)inside(fmt::format("head -c 8m /dev/zero > '{}/fill' 2>/dev/null", state_.string()));
  std::ofstream(go) << "";
  // The turn ends with the disk's words and what to do about them.
  ASSERT_TRUE(eventually([&] { return turnDoneWith("no space left on device"); }))
      << call(port_, "GET", "/events/replay").body;
  EXPECT_TRUE(turnDoneWith("free some disk space"));
  const std::vector<std::string> shown = shownSteps();
  EXPECT_NE(std::find(shown.begin(), shown.end(), "step_1"), shown.end()) << "the saved step was not shown";
  EXPECT_EQ(std::find(shown.begin(), shown.end(), "wait_2"), shown.end()) << "a step that could not be saved was shown";

  // Space returns; a kill, a new start: every step shown complete is there.
  ASSERT_EQ(inside(fmt::format("rm -f '{}/fill'", state_.string())), 0);
  kill9();
  start();
  ASSERT_EQ(call(port_, "POST", "/resume", json({{"path", session}}).dump()).status, 204);
  const std::string h = history().dump();
  for (const std::string& step : shown) EXPECT_NE(h.find(step), std::string::npos) << step << " was shown, then lost: " << h;
  EXPECT_NE(h.find("run two commands"), std::string::npos) << h;
}

}  // namespace
}  // namespace qm::servetest
