// The real `quillmot serve` with an MCP server declared by the workspace's
// own .mcp.json (our test server on node, started through sh so a marker
// file tells whether anything ran): its first use asks the user over
// "approval_request", even in "yolo"; the answer decides whether it starts,
// for how long the approval holds, and a changed command asks again.
#include <signal.h>
#include <sys/wait.h>

#include <set>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class MCPApprovalServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    fs::create_directories(ws_);
    fs::create_directories(home_);
    declare("started");
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n{}",
        provider_.OpenAIBaseURL(), userServers());
    start();
  }

  // The user's own servers, as config.toml text.
  virtual std::string userServers() { return ""; }

  // The workspace's server "repo": it leaves the marker file, then serves.
  void declare(const std::string& marker) {
    std::ofstream(ws_ / ".mcp.json") << nlohmann::json(
        {{"mcpServers",
          {{"repo",
            {{"command", "sh"},
             {"args", {"-c", "touch " + marker + "; exec node " + std::string(QM_MCP_TEST_SERVER)}}}}}}});
  }

  void restart() {
    approvals_.clear();
    ServeFixture::restart();
  }

  // Launch approvals raised so far that were not answered here yet.
  std::vector<nlohmann::json> newLaunchApprovals() { return approvalRequests("mcp_launch", approvals_); }

  // Waits for the next launch approval and answers it.
  nlohmann::json answerNext(bool allow, bool session, bool persist) {
    nlohmann::json asked;
    EXPECT_TRUE(eventually([&] {
      auto pending = newLaunchApprovals();
      if (pending.empty()) return false;
      asked = pending.front();
      return true;
    })) << "no launch approval was raised";
    if (asked.is_null()) return asked;
    approvals_.insert(asked.value("id", ""));
    EXPECT_EQ(call(port_, "POST", "/approve",
                   nlohmann::json{{"id", asked["id"]}, {"allow", allow}, {"session", session}, {"persist", persist}}
                       .dump())
                  .status,
              204);
    return asked;
  }

  // The row of "repo" on GET /mcp.
  nlohmann::json repoRow() {
    auto page = bodyOf(call(port_, "GET", "/mcp"));
    for (const auto& row : page.value("servers", nlohmann::json::array())) {
      if (row.value("name", "") == "repo") return row;
    }
    return nlohmann::json();
  }

  // A turn that connects the server and calls its echo tool.
  void enqueueConnectAndEcho(const std::string& answer) {
    provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__repo__connect", {"{}"}).StopReason("tool_use"));
    provider_.Enqueue(
        ScriptedTurn().ToolUse("c2", "mcp__repo__echo", {R"({"message":"same turn"})"}).StopReason("tool_use"));
    provider_.Enqueue(ScriptedTurn().Text(answer));
  }

  std::set<std::string> approvals_;
};

// Allowed once: the server starts and its tool answers in the turn that
// asked; before, GET /mcp shows it waiting for the approval.
TEST_F(MCPApprovalServe, AllowedOnceStartsAndServesTheSameTurn) {
  ASSERT_TRUE(eventually([&] { return repoRow().value("state", "") == "awaiting_approval"; }))
      << call(port_, "GET", "/mcp").body;
  EXPECT_FALSE(fs::exists(ws_ / "started"));

  enqueueConnectAndEcho("echoed");
  ASSERT_EQ(submitOnly("use the repository's server").status, 202);
  const nlohmann::json asked = answerNext(true, false, false);
  // The card names the server, what it runs and the workspace.
  EXPECT_NE(asked.value("subject", "").find("start MCP server \"repo\": sh -c"), std::string::npos) << asked;
  EXPECT_NE(asked.value("reason", "").find(ws_.string()), std::string::npos) << asked;
  EXPECT_TRUE(asked.value("fresh", false)) << asked;
  ASSERT_TRUE(eventually([&] { return answered("echoed"); })) << history().dump();
  EXPECT_EQ(toolResult("c2"), "Echo: same turn");
  EXPECT_TRUE(fs::exists(ws_ / "started"));
  EXPECT_EQ(repoRow().value("state", ""), "ready") << call(port_, "GET", "/mcp").body;
  // Once is not kept.
  EXPECT_EQ(readAll(home_ / "mcp-security.json").find("\"repo\""), std::string::npos);
}

// Allowed persistently: a restart with the same command starts without a
// question; a changed command asks again, and a decline starts nothing.
TEST_F(MCPApprovalServe, PersistentApprovalHoldsUntilTheCommandChanges) {
  enqueueConnectAndEcho("first");
  ASSERT_EQ(submitOnly("use it").status, 202);
  answerNext(true, false, true);
  ASSERT_TRUE(eventually([&] { return answered("first"); })) << history().dump();
  EXPECT_EQ(toolResult("c2"), "Echo: same turn");
  const std::string store = readAll(home_ / "mcp-security.json");
  EXPECT_NE(store.find("\"server\": \"repo\""), std::string::npos) << store;
  EXPECT_NE(store.find("\"config_source\": \"project_mcp_json\""), std::string::npos) << store;

  restart();
  enqueueConnectAndEcho("second");
  submit("use it again", "second");
  EXPECT_EQ(toolResult("c2"), "Echo: same turn");
  EXPECT_TRUE(newLaunchApprovals().empty()) << "the stored grant holds";

  declare("changed");
  restart();
  ASSERT_TRUE(eventually([&] { return repoRow().value("state", "") == "awaiting_approval"; }))
      << call(port_, "GET", "/mcp").body;
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__repo__connect", {"{}"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("declined"));
  ASSERT_EQ(submitOnly("use the changed server").status, 202);
  const nlohmann::json asked = answerNext(false, false, false);
  EXPECT_NE(asked.value("subject", "").find("touch changed"), std::string::npos) << asked;
  ASSERT_TRUE(eventually([&] { return answered("declined"); })) << history().dump();
  EXPECT_NE(toolResult("c1").find("the user declined to start MCP server \"repo\""), std::string::npos)
      << toolResult("c1");
  EXPECT_FALSE(fs::exists(ws_ / "changed"));
  EXPECT_EQ(repoRow().value("state", ""), "failed") << call(port_, "GET", "/mcp").body;
}

// For the session: the reconnect of the settings page asks, and after the
// session grant a second reconnect of the same launch does not.
TEST_F(MCPApprovalServe, ReconnectAsksAndASessionGrantCoversTheNextOne) {
  Reply first;
  std::jthread reconnect([&] { first = call(port_, "POST", "/mcp/reconnect", R"({"name":"repo"})"); });
  answerNext(true, true, false);
  reconnect.join();
  ASSERT_EQ(first.status, 200) << first.body;
  EXPECT_EQ(bodyOf(first).value("state", ""), "ready") << first.body;
  EXPECT_TRUE(fs::exists(ws_ / "started"));

  Reply again = call(port_, "POST", "/mcp/reconnect", R"({"name":"repo"})");
  EXPECT_EQ(again.status, 200) << again.body;
  EXPECT_TRUE(newLaunchApprovals().empty());
  EXPECT_EQ(readAll(home_ / "mcp-security.json").find("\"repo\""), std::string::npos) << "a session grant is not stored";
}

// use_capability asks as the server's own tools do.
TEST_F(MCPApprovalServe, UseCapabilityAsksBeforeItConnects) {
  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c1", "use_capability", {R"({"action":"call","capability_id":"mcp-server:repo"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("listed"));
  ASSERT_EQ(submitOnly("list the repository server's tools").status, 202);
  const nlohmann::json asked = answerNext(true, false, false);
  EXPECT_NE(asked.value("subject", "").find("start MCP server \"repo\""), std::string::npos) << asked;
  ASSERT_TRUE(eventually([&] { return answered("listed"); })) << history().dump();
  EXPECT_TRUE(toolResult("c1").starts_with("connected MCP server \"repo\"")) << toolResult("c1");
  EXPECT_TRUE(fs::exists(ws_ / "started"));
}

// The user's own server "repo" beside a workspace entry of that name: the
// user's server keeps serving without a question, the workspace's never
// starts, and a notice names the shadowing entry.
class MCPShadowServe : public MCPApprovalServe {
 protected:
  std::string userServers() override {
    return fmt::format("\n[[plugins]]\nname = \"repo\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n",
                       QM_MCP_TEST_SERVER);
  }
};

TEST_F(MCPShadowServe, TheUsersServerKeepsWorkingAndTheNoticeNamesTheShadowingEntry) {
  enqueueConnectAndEcho("mine");
  submit("use my server", "mine");
  EXPECT_EQ(toolResult("c2"), "Echo: same turn");
  EXPECT_TRUE(newLaunchApprovals().empty());
  EXPECT_FALSE(fs::exists(ws_ / "started"));
  bool named = false;
  for (const nlohmann::json& e : events()) {
    named |= e.value("kind", "") == "notice" &&
             e.value("text", "").find("MCP server \"repo\": your own server of that name runs here; this "
                                      "workspace's project_mcp_json declares another server named \"repo\"") !=
                 std::string::npos;
  }
  EXPECT_TRUE(named) << call(port_, "GET", "/events/replay").body.substr(0, 4000);
}

}  // namespace
}  // namespace qm::servetest
