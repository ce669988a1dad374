// What a tool row tells of its call, from the real `quillmot serve`: the
// time is the call's own run (not the wait for the user's approval), and the
// files a shell command wrote are the files the turn says it changed.
#include <chrono>
#include <filesystem>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "program_child_test.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace tool_rows {
namespace {

namespace fs = std::filesystem;
using qm::apptest::eventually;
using qm::testing::ScriptedTurn;
using qm::testing::WriteFile;

int64_t nowMillis() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

class ToolRows : public qm::apptest::ServedProgramTest {
 protected:
  void SetUp() override {
    makeFolders("ws");
    WriteFile(home_ / "config.toml", fmt::format("default_model = \"scripted/scripted-model\"\n\n[[providers]]\n"
                                                 "name = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\n"
                                                 "model = \"scripted-model\"\n",
                                                 provider_.OpenAIBaseURL()));
  }

  nlohmann::json frames() {
    auto replay = nlohmann::json::parse(http("GET", "/events/replay").body, nullptr, false);
    return replay.is_object() && replay.contains("frames") ? replay["frames"] : nlohmann::json::array();
  }
  // The first frame of a kind whose tool (or approval) has the id; null when none yet.
  nlohmann::json frame(std::string_view kind, std::string_view id) {
    for (const auto& f : frames()) {
      if (f.value("kind", "") != kind) continue;
      const auto& part = f.contains("tool") ? f["tool"] : f.value("approval", nlohmann::json::object());
      if (id.empty() || part.value("id", "") == id) return f;
    }
    return nullptr;
  }
  size_t turnsDone() {
    size_t n = 0;
    for (const auto& f : frames()) n += f.value("kind", "") == "turn_done";
    return n;
  }
};

// In "ask" mode a shell command waits for its card; answered a while later,
// the row's time starts when the command was let run. What the command
// wrote, made, appended to and removed (nested folders too) is listed on its
// result, relative to the workspace, as the turn's changed line reads it.
TEST_F(ToolRows, AnApprovedCommandsRowTimesItsRunAndListsTheFilesItWrote) {
  WriteFile(ws_ / "kept.txt", "one\n");
  WriteFile(ws_ / "gone.txt", "old\n");
  WriteFile(ws_ / "untouched.txt", "same\n");
  start();
  ASSERT_EQ(http("POST", "/tool-approval-mode", R"({"mode":"ask","default":false})").status, 204) << log();
  const std::string command =
      "printf 'new\\n' > made.txt && printf 'two\\n' >> kept.txt && mkdir -p deep/er && "
      "printf 'x\\n' > deep/er/nested.txt && rm gone.txt";
  provider_.Enqueue(
      ScriptedTurn().ToolUse("w1", "bash", {nlohmann::json{{"command", command}}.dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("written"));
  ASSERT_EQ(http("POST", "/submit", R"({"input":"write the files"})").status, 202) << log();

  nlohmann::json asked;
  ASSERT_TRUE(eventually([&] { return !(asked = frame("approval_request", "")).is_null(); })) << log();
  // The user reads the card for a while before allowing it.
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  const int64_t allowedAt = nowMillis();
  const std::string id = asked["approval"].value("id", "");
  ASSERT_EQ(
      http("POST", "/approve", nlohmann::json{{"id", id}, {"allow", true}, {"session", false}}.dump()).status / 100, 2)
      << log();
  ASSERT_TRUE(eventually([&] { return turnsDone() == 1; })) << frames().dump() << log();

  const nlohmann::json result = frame("tool_result", "w1");
  ASSERT_TRUE(result.is_object()) << frames().dump();
  const nlohmann::json& tool = result["tool"];
  EXPECT_EQ(tool.value("err", ""), "") << tool.dump();
  EXPECT_GE(tool.value("startedAt", int64_t{0}), allowedAt)
      << "the row's time began before the approval: " << tool.dump();
  EXPECT_EQ(tool.value("endedAt", int64_t{0}) - tool.value("startedAt", int64_t{0}),
            tool.value("durationMs", int64_t{-1}))
      << tool.dump();
  EXPECT_EQ(tool.value("changedFiles", nlohmann::json::array()),
            nlohmann::json({"deep/er/nested.txt", "gone.txt", "kept.txt", "made.txt"}))
      << tool.dump();
  EXPECT_FALSE(fs::exists(ws_ / "gone.txt"));
}

}  // namespace
}  // namespace tool_rows
