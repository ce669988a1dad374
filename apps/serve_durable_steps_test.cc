// What a turn completed before `quillmot serve` was killed: the model's
// answers and the results of the calls that ran are on disk as each step
// ends, so the resumed session holds them and the note the model gets about
// the interrupted turn names the calls that ran.
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_child_test.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using qm::apptest::eventually;
using qm::apptest::Reply;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

class ServeDurableSteps : public qm::apptest::ServedProgramTest {
 protected:
  void SetUp() override {
    makeFolders("ws");
    // Commands run without asking, as a headless user's settings let them.
    WriteFile(home_ / "config.toml",
              fmt::format("default_model = \"scripted/scripted-model\"\n\n[permissions]\nmode = \"allow\"\n\n"
                          "[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n[[providers]]\nname = \"scripted\"\n"
                          "kind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
                          provider_.OpenAIBaseURL()));
  }
  void start() { ServedProgramTest::start({"--token-file", (tmp_.Path() / "token").string()}); }
  void kill() {
    ::kill(cmd_->Pid(), SIGKILL);
    (void)cmd_->Wait();
    cmd_.reset();
  }
  std::string sessionPath() {
    return nlohmann::json::parse(http("GET", "/status").body, nullptr, false).value("sessionPath", "");
  }
  nlohmann::json history() { return nlohmann::json::parse(http("GET", "/history").body, nullptr, false); }
  size_t chatRequests() {
    size_t n = 0;
    for (const auto& r : provider_.Requests()) n += r.path.ends_with("/chat/completions");
    return n;
  }
  // The note about an interrupted turn in what the model was last sent.
  std::string lastRecoveryNote() {
    std::string body;
    for (const auto& r : provider_.Requests()) {
      if (r.path.ends_with("/chat/completions")) body = r.body;
    }
    const size_t from = body.find("interrupted-turn-recovery");
    return from == std::string::npos ? "(none)" : body.substr(from, 400);
  }
};

// Killed one second into a turn's second call, after the first call had
// written its file and returned: the resumed history holds the answer with
// the first call and that call's result, and the next turn's note to the
// model lists the first call as completed and the second as interrupted.
TEST_F(ServeDurableSteps, AKillDuringTheSecondCallKeepsTheFirstCallAndItsAnswer) {
  start();
  provider_.Enqueue(ScriptedTurn()
                        .Text("I will write the file first.")
                        .ToolUse("call_1", "bash", {R"({"command":"echo hi > out.txt"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().ToolUse("call_2", "bash", {R"({"command":"sleep 3"})"}).StopReason("tool_use"));
  Reply submitted = http("POST", "/submit", nlohmann::json{{"input", "write out.txt, then wait"}}.dump());
  ASSERT_EQ(submitted.status, 202) << submitted.body << log();
  // The first call's result shown and the second call asked for: the second runs.
  ASSERT_TRUE(eventually([&] {
    return http("GET", "/events/replay").body.find(R"("kind":"tool_result","tool":{"id":"call_1")") !=
               std::string::npos &&
           chatRequests() >= 2;
  })) << log();
  const std::string session = sessionPath();
  ASSERT_FALSE(session.empty()) << log();
  std::this_thread::sleep_for(std::chrono::seconds(1));
  kill();
  ASSERT_TRUE(fs::exists(ws_ / "out.txt")) << "the first call ran";

  start();
  ASSERT_EQ(http("POST", "/resume", nlohmann::json{{"path", session}}.dump()).status, 204) << log();
  const nlohmann::json h = history();
  ASSERT_TRUE(h.is_array()) << h.dump();
  bool answer = false, result = false;
  for (const auto& m : h) {
    if (m.value("role", "") == "assistant" && m.value("content", "") == "I will write the file first." &&
        m.contains("toolCalls") && !m["toolCalls"].empty() && m["toolCalls"][0].value("id", "") == "call_1") {
      answer = true;
    }
    if (m.value("role", "") == "tool" && m.value("toolCallId", "") == "call_1") result = true;
  }
  EXPECT_TRUE(answer) << "the answer with its first call survives: " << h.dump(1);
  EXPECT_TRUE(result) << "the first call's result survives: " << h.dump(1);

  provider_.Enqueue(ScriptedTurn().Text("carrying on"));
  const size_t before = chatRequests();
  ASSERT_EQ(http("POST", "/submit", nlohmann::json{{"input", "go on"}}.dump()).status, 202) << log();
  ASSERT_TRUE(eventually([&] { return chatRequests() > before; })) << log();
  const std::string note = lastRecoveryNote();
  EXPECT_NE(note.find(R"(completed_tools:\n- bash\ninterrupted_tools: bash\n)"), std::string::npos) << note;
}

}  // namespace
