// install_source through the real program: `quillmot serve` in mode "ask" on
// the scripted model. The model plans a skill from a URL on a loopback server
// of ours, applies that plan once the user allows it over POST /approve,
// runs the skill, and uninstalls it.
#include <gmock/gmock.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>

#include "serve_approving_test.h"
#include "testing/http_server.h"

namespace qm {
namespace {

namespace fs = std::filesystem;
using servetest::call;
using servetest::eventually;
using testing::ScriptedTurn;
using json = nlohmann::json;

constexpr std::string_view kDemo = "---\nname: demo\ndescription: Greets.\n---\nSay hello to the user.\n";

class InstallSourceServe : public servetest::ApprovingServeFixture {
 protected:
  // Mode "ask": every call that writes is put to the user.
  void SetUp() override {
    writeHome("[desktop]\ndefault_tool_approval_mode = \"ask\"\n\n");
    start();
  }
};

TEST_F(InstallSourceServe, TheModelPlansAppliesRunsAndUninstallsASkillFromAURL) {
  qm::testing::HTTPTestServer origin;
  origin.Handle("GET", "/demo/SKILL.md", [](const auto&, auto& w) { w.Body(std::string(kDemo)); });
  const std::string url = origin.URL() + "/demo/SKILL.md";

  provider_.Enqueue(ScriptedTurn().ToolUse("p1", "install_source", {json({{"source", url}}).dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("planned").StopReason("end_turn"));
  // The plan reads nothing but the source: nobody is asked.
  EXPECT_TRUE(submitApproving("install the demo skill", "planned").empty());
  const json plan = json::parse(toolResult("p1"), nullptr, false);
  ASSERT_EQ(plan.value("status", ""), "planned") << toolResult("p1");
  const std::string id = plan.value("planId", "");
  EXPECT_THAT(id, ::testing::MatchesRegex("^low:sha256:[0-9a-f]{32}$"));
  EXPECT_FALSE(fs::exists(ws_ / ".quillmot" / "skills" / "demo"));

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("a1", "install_source", {json({{"source", url}, {"apply", true}, {"planId", id}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().ToolUse("r1", "run_skill", {R"({"name":"demo"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("applied").StopReason("end_turn"));
  const auto asked = submitApproving("apply it", "applied");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "install_source"), asked.end());
  const json done = json::parse(toolResult("a1"), nullptr, false);
  EXPECT_EQ(done.value("status", ""), "done") << toolResult("a1");
  EXPECT_EQ(done.value("next", ""), "Installed and verified.");
  const fs::path installed = ws_ / ".quillmot" / "skills" / "demo" / "SKILL.md";
  std::ifstream in(installed);
  EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), kDemo);
  EXPECT_NE(toolResult("r1").find("Say hello to the user."), std::string::npos) << toolResult("r1");

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("u1", "install_source", {R"({"op":"uninstall","name":"demo"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("removed").StopReason("end_turn"));
  submitApproving("remove it", "removed");
  const json removed = json::parse(toolResult("u1"), nullptr, false);
  EXPECT_EQ(removed.value("status", ""), "done") << toolResult("u1");
  EXPECT_FALSE(fs::exists(installed.parent_path()));
}

}  // namespace
}  // namespace qm
