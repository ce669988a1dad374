// install_source through the real program: `quillmot serve` in mode "ask" on
// the scripted model. The model plans a skill from a URL on a loopback server
// of ours, applies that plan once the user allows it over POST /approve,
// runs the skill, and uninstalls it; an MCP server from a `.mcp.json` is
// connected into the running session and its tools answer the next turn.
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

std::vector<std::string> installOfferedTools(const std::string& body) {
  std::vector<std::string> out;
  const json j = json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("tools")) return out;
  for (const auto& t : j["tools"]) out.push_back(t.contains("function") ? t["function"].value("name", "") : t.value("name", ""));
  return out;
}

bool installOffers(const std::string& body, const std::string& name) {
  const auto tools = installOfferedTools(body);
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

// A stdio server starts a program when applied: the plan is "high" and the
// user is asked before the apply; the server is saved in the user's file, its
// tools are offered on the next request and answer, and the uninstall takes
// the entry and the tools away again.
TEST_F(InstallSourceServe, AnMCPServerFromAFileIsAskedForConnectedAndRemoved) {
  if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
  const fs::path src = tmp_.Path() / "shared" / ".mcp.json";
  fs::create_directories(src.parent_path());
  const json servers = {{"mcpServers", {{"echoes", {{"command", "node"}, {"args", {QM_MCP_TEST_SERVER, "tools"}}}}}}};
  std::ofstream(src) << servers.dump();

  provider_.Enqueue(
      ScriptedTurn().ToolUse("p1", "install_source", {json({{"source", src.string()}}).dump()}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("planned").StopReason("end_turn"));
  EXPECT_TRUE(submitApproving("install the echo server", "planned").empty());
  const json plan = json::parse(toolResult("p1"), nullptr, false);
  ASSERT_EQ(plan.value("status", ""), "planned") << toolResult("p1");
  const std::string id = plan.value("planId", "");
  EXPECT_THAT(id, ::testing::MatchesRegex("^high:sha256:[0-9a-f]{32}$"));
  ASSERT_EQ(plan["actions"].size(), 1u) << plan.dump();
  EXPECT_EQ(plan["actions"][0].value("name", ""), "echoes");
  EXPECT_THAT(plan["actions"][0]["riskReasons"].dump(),
              ::testing::HasSubstr("starts a local program when applied: node "));

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("a1", "install_source",
                                 {json({{"source", src.string()}, {"apply", true}, {"planId", id}}).dump()})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("applied").StopReason("end_turn"));
  const auto asked = submitApproving("apply it", "applied");
  EXPECT_NE(std::find(asked.begin(), asked.end(), "install_source"), asked.end());
  const json done = json::parse(toolResult("a1"), nullptr, false);
  ASSERT_EQ(done.value("status", ""), "done") << toolResult("a1");
  EXPECT_EQ(done.value("next", ""), "Installed and verified.");
  const auto userFile = [&] {
    std::ifstream in(home_ / "config.toml");
    return std::string(std::istreambuf_iterator<char>(in), {});
  };
  EXPECT_NE(userFile().find("echoes"), std::string::npos) << userFile();

  // The running session offers the new server's tools at once, and they answer.
  provider_.Enqueue(
      ScriptedTurn().ToolUse("e1", "mcp__echoes__echo", {R"({"message":"from the install"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("echoed").StopReason("end_turn"));
  submitApproving("echo it", "echoed");
  EXPECT_EQ(toolResult("e1"), "Echo: from the install");
  const size_t before = provider_.Requests().size();
  ASSERT_GE(before, 2u);
  EXPECT_TRUE(installOffers(provider_.Requests()[before - 2].body, "mcp__echoes__echo"))
      << ::testing::PrintToString(installOfferedTools(provider_.Requests()[before - 2].body));

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("u1", "install_source", {R"({"op":"uninstall","name":"echoes"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("removed").StopReason("end_turn"));
  submitApproving("remove it", "removed");
  const json removed = json::parse(toolResult("u1"), nullptr, false);
  EXPECT_EQ(removed.value("status", ""), "done") << toolResult("u1");
  EXPECT_EQ(userFile().find("echoes"), std::string::npos) << userFile();
  // The request after the uninstall no longer offers the server's tools.
  const auto requests = provider_.Requests();
  EXPECT_FALSE(installOffers(requests.back().body, "mcp__echoes__echo"))
      << ::testing::PrintToString(installOfferedTools(requests.back().body));
}

}  // namespace
}  // namespace qm
