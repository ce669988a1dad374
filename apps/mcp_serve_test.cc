// The real `quillmot serve` with a configured MCP server (our test server on
// node): the first request offers the server's connect tool, the model
// connects it, a later turn calls its tools and gets the server's answers
// (and the configured tool time-out), and SIGTERM leaves no server process
// behind, grandchildren included.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <set>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

// Live processes whose environment names this home: the servers and all they started.
std::vector<int> mcpProcessesOfHome(const std::string& home) {
  std::vector<int> out;
  const std::string needle = "QUILLMOT_HOME=" + home;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc", ec)) {
    const std::string pid = e.path().filename().string();
    if (pid.empty() || !std::all_of(pid.begin(), pid.end(), ::isdigit)) continue;
    if (!processAlive(std::stoi(pid))) continue;
    const std::string env = readAll(e.path() / "environ");
    for (size_t at = 0; (at = env.find(needle, at)) != std::string::npos; ++at) {
      const size_t end = at + needle.size();
      if ((at == 0 || env[at - 1] == '\0') && (end == env.size() || env[end] == '\0')) {
        out.push_back(std::stoi(pid));
        break;
      }
    }
  }
  return out;
}

std::vector<std::string> mcpOfferedTools(const std::string& body) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("tools")) return out;
  for (const auto& t : j["tools"]) {
    if (t.contains("function")) {
      out.push_back(t["function"].value("name", ""));
    } else {
      out.push_back(t.value("name", ""));
    }
  }
  return out;
}

bool mcpOffers(const std::string& body, const std::string& name) {
  const auto tools = mcpOfferedTools(body);
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

class MCPServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    fs::create_directories(ws_);
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n\n"
        "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n"
        "tool_timeout_seconds = {{grep = 1}}\n",
        provider_.OpenAIBaseURL(), QM_MCP_TEST_SERVER);
    start();
  }
};

TEST_F(MCPServe, ConfiguredServerReachesTheModelAndLeavesNothingBehind) {
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__everything__connect", {"{}"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("connecting"));
  submit("connect the server", "connecting");
  // The first request offered the server: its connect tool, or its live
  // tools when it was quicker than the request.
  const auto first = provider_.Requests()[0].body;
  EXPECT_TRUE(mcpOffers(first, "mcp__everything__connect") || mcpOffers(first, "mcp__everything__echo"))
      << ::testing::PrintToString(mcpOfferedTools(first));
  const std::string connected = toolResult("c1");
  // A server that came up between the request and the call answers its
  // connect call as already connected.
  EXPECT_TRUE(connected ==
                  "MCP server \"everything\" is connected; its real tools are now available on the next turn" ||
              connected == "MCP server \"everything\" is connected; its real tools are now available" ||
              connected.find("is initializing on first use") != std::string::npos)
      << connected;
  // The host announced the connection on the event stream.
  ASSERT_TRUE(eventually([&] {
    return call(port_, "GET", "/events/replay").body.find("everything: connected") != std::string::npos;
  })) << call(port_, "GET", "/events/replay").body.substr(0, 4000);

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c2", "mcp__everything__echo", {R"({"message":"hi there"})"})
                        .ToolUse("c3", "mcp__everything__spawn", {"{}"})
                        .ToolUse("c4", "mcp__everything__grep", {"{}"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("done"));
  submit("echo it", "done");
  const auto requests = provider_.Requests();
  ASSERT_GE(requests.size(), 4u);
  EXPECT_TRUE(mcpOffers(requests[2].body, "mcp__everything__echo"))
      << ::testing::PrintToString(mcpOfferedTools(requests[2].body));
  EXPECT_FALSE(mcpOffers(requests[2].body, "mcp__everything__connect"));
  EXPECT_EQ(toolResult("c2"), "Echo: hi there");
  // tool_timeout_seconds = {grep = 1} reached the call.
  EXPECT_NE(toolResult("c4").find("MCP tool \"everything.grep\" timed out after 1s; increase tool_timeout_seconds"),
            std::string::npos)
      << toolResult("c4");
  const int grandchild = std::atoi(toolResult("c3").c_str());
  ASSERT_GT(grandchild, 0) << toolResult("c3");
  EXPECT_TRUE(processAlive(grandchild));
  EXPECT_FALSE(mcpProcessesOfHome(home_.string()).empty());

  stopServer();
  EXPECT_TRUE(eventually([&] { return mcpProcessesOfHome(home_.string()).empty(); }, std::chrono::seconds(10)))
      << "left: " << mcpProcessesOfHome(home_.string()).size();
  EXPECT_FALSE(processAlive(grandchild));
}

// The slash command's notices so far, in order.
std::vector<std::string> mcpNotices(int port) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(call(port, "GET", "/events/replay").body, nullptr, false);
  std::function<void(const nlohmann::json&)> walk = [&](const nlohmann::json& v) {
    if (v.is_object()) {
      if (v.value("kind", "") == "notice" && v.contains("text") && v["text"].is_string()) out.push_back(v["text"]);
      for (const auto& [k, child] : v.items()) walk(child);
    } else if (v.is_array()) {
      for (const auto& child : v) walk(child);
    }
  };
  if (!j.is_discarded()) walk(j);
  return out;
}

bool mcpNoticed(int port, std::string_view prefix) {
  for (const std::string& n : mcpNotices(port)) {
    if (n.starts_with(prefix)) return true;
  }
  return false;
}

// "/mcp connect" in the running session connects the configured server at
// once, without a turn; the next turn is offered its live tools and calls one.
TEST_F(MCPServe, SlashMCPConnectBringsTheServersToolsToTheNextTurn) {
  Reply r = submitWhenIdle(port_, "/mcp connect everything");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return mcpNoticed(port_, "connected everything — 13 tools"); }))
      << ::testing::PrintToString(mcpNotices(port_));
  EXPECT_TRUE(provider_.Requests().empty()) << "the command is no turn";

  r = submitWhenIdle(port_, "/mcp connect nobody");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return mcpNoticed(port_, "mcp connect: "); }));
  EXPECT_TRUE(mcpNoticed(port_, "mcp connect: no configured MCP server named \"nobody\""))
      << ::testing::PrintToString(mcpNotices(port_));

  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__everything__echo", {R"({"message":"now"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("echoed"));
  submit("echo it", "echoed");
  const auto requests = provider_.Requests();
  ASSERT_FALSE(requests.empty());
  EXPECT_TRUE(mcpOffers(requests[0].body, "mcp__everything__echo"))
      << ::testing::PrintToString(mcpOfferedTools(requests[0].body));
  EXPECT_FALSE(mcpOffers(requests[0].body, "mcp__everything__connect")) << "the server is live, not on demand";
  EXPECT_EQ(toolResult("c1"), "Echo: now");
}

// A server of the workspace's own .mcp.json is never started on the
// repository's word: not by the build, nor by a turn that calls its connect
// tool or the slash command while the user declines its launch.
class MCPServeWorkspace : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    fs::create_directories(ws_);
    fs::create_directories(home_);
    std::ofstream(ws_ / ".mcp.json") << nlohmann::json(
        {{"mcpServers",
          {{"repo",
            {{"command", "sh"}, {"args", {"-c", std::string("touch started; exec node ") + QM_MCP_TEST_SERVER}}}}}}});
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n",
        provider_.OpenAIBaseURL());
    start();
  }

  // Declines every launch approval raised so far; how many it declined.
  int declineLaunches() {
    int n = 0;
    for (const nlohmann::json& e : events()) {
      if (e.value("kind", "") != "approval_request" || !e.contains("approval")) continue;
      const std::string id = e["approval"].value("id", "");
      if (e["approval"].value("tool", "") != "mcp_launch" || !declined_.insert(id).second) continue;
      call(port_, "POST", "/approve", nlohmann::json{{"id", id}, {"allow", false}, {"session", false}}.dump());
      ++n;
    }
    return n;
  }

  std::set<std::string> declined_;
};

TEST_F(MCPServeWorkspace, AnUntrustedServerNeverStarts) {
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__repo__connect", {"{}"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("refused"));
  Reply r = submitWhenIdle(port_, "connect the repository's server");
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return declineLaunches() == 1; }));
  ASSERT_TRUE(eventually([&] {
    auto h = history();
    return !h.empty() && h.back().value("content", "") == "refused";
  }));
  EXPECT_NE(toolResult("c1").find("the user declined to start MCP server \"repo\""), std::string::npos)
      << toolResult("c1");
  EXPECT_FALSE(fs::exists(ws_ / "started"));

  // Nor by the slash command, which asks again.
  std::jthread command([&] { r = submitWhenIdle(port_, "/mcp connect repo"); });
  ASSERT_TRUE(eventually([&] { return declineLaunches() == 1; }));
  command.join();
  ASSERT_EQ(r.status, 202) << r.body;
  ASSERT_TRUE(eventually([&] { return mcpNoticed(port_, "mcp connect: "); }))
      << ::testing::PrintToString(mcpNotices(port_));
  EXPECT_TRUE(mcpNoticed(port_, "mcp connect: the user declined to start MCP server \"repo\""))
      << ::testing::PrintToString(mcpNotices(port_));
  EXPECT_FALSE(mcpNoticed(port_, "connected repo"));
  EXPECT_FALSE(fs::exists(ws_ / "started"));
}

}  // namespace
}  // namespace qm::servetest
