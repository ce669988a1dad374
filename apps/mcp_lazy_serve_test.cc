// The real `quillmot serve` with a configured MCP server whose schema cache
// is warm: the first request offers the cached tools, the first call starts
// the server, a server slower than 5 s fails that call and serves the next,
// and use_capability reaches the server by its capability id.
#include <signal.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

std::vector<std::string> lazyOfferedTools(const std::string& body) {
  std::vector<std::string> out;
  auto j = nlohmann::json::parse(body, nullptr, false);
  if (!j.is_object() || !j.contains("tools")) return out;
  for (const auto& t : j["tools"]) out.push_back(t.contains("function") ? t["function"].value("name", "") : t.value("name", ""));
  return out;
}

bool lazyOffers(const std::string& body, const std::string& name) {
  const auto tools = lazyOfferedTools(body);
  return std::find(tools.begin(), tools.end(), name) != tools.end();
}

int lazyLines(const fs::path& p) {
  std::ifstream in(p);
  return static_cast<int>(std::count(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>(), '\n'));
}

class MCPLazyServe : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
  }
  // A home whose one server takes delay_ms to answer initialize; every start
  // of it adds a line to the start log.
  void configure(const std::string& name, int delay_ms) {
    name_ = name;
    fs::create_directories(ws_);
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n[desktop]\ndefault_tool_approval_mode = \"yolo\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n\n"
        "[[plugins]]\nname = \"{}\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n"
        "env = {{QM_MCP_START_LOG = \"{}\", QM_MCP_INIT_DELAY_MS = \"{}\"}}\n",
        provider_.OpenAIBaseURL(), name, QM_MCP_TEST_SERVER, startLog().string(), delay_ms);
  }
  fs::path startLog() const { return tmp_.Path() / "starts.log"; }
  fs::path cacheFile() const { return home_ / "cache" / "mcp" / (name_ + ".json"); }
  // A first run with no cache starts the server at once and writes its
  // entry; the run after it is the one under test.
  void warmAndRestart() {
    start();
    ASSERT_TRUE(eventually([&] { return fs::exists(cacheFile()); }, std::chrono::seconds(30)))
        << "no schema cache was written";
    stopServer();
    ASSERT_EQ(lazyLines(startLog()), 1);
    fs::remove(tmp_.Path() / "port");  // the next run writes its own
    start();
  }
  std::string name_;
};

TEST_F(MCPLazyServe, AWarmCacheOffersTheToolsAndTheFirstCallStartsTheServer) {
  configure("everything", 0);
  warmAndRestart();
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__everything__echo", {R"({"message":"cached"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("echoed"));
  const auto begun = std::chrono::steady_clock::now();
  submit("echo through the cached tool", "echoed");
  ASSERT_FALSE(provider_.Requests().empty());
  const auto first = provider_.Requests()[0].body;
  EXPECT_TRUE(lazyOffers(first, "mcp__everything__echo")) << ::testing::PrintToString(lazyOfferedTools(first));
  EXPECT_FALSE(lazyOffers(first, "mcp__everything__connect"));
  EXPECT_EQ(toolResult("c1"), "Echo: cached");
  EXPECT_LT(std::chrono::steady_clock::now() - begun, std::chrono::seconds(5));
  EXPECT_EQ(lazyLines(startLog()), 2) << "nothing started before the call";
  ASSERT_TRUE(eventually([&] {
    const std::string replay = call(port_, "GET", "/events/replay").body;
    return replay.find("mcp_surface_ready") != std::string::npos &&
           replay.find("everything: connected") != std::string::npos;
  }));

  provider_.Enqueue(ScriptedTurn()
                        .ToolUse("c2", "use_capability", {R"({"action":"call","capability_id":"mcp-server:everything"})"})
                        .StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("listed"));
  submit("list the server's tools", "listed");
  EXPECT_TRUE(toolResult("c2").starts_with("connected MCP server \"everything\"; 13 tools:\n")) << toolResult("c2");
  EXPECT_EQ(lazyLines(startLog()), 2);
}

TEST_F(MCPLazyServe, AServerSlowerThanFiveSecondsFailsTheFirstCallAndServesALaterTurn) {
  configure("slow", 7000);
  warmAndRestart();
  provider_.Enqueue(ScriptedTurn().ToolUse("c1", "mcp__slow__echo", {R"({"message":"early"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("too early"));
  submit("call the slow server", "too early");
  EXPECT_NE(toolResult("c1").find("MCP server \"slow\" is still initializing after 5s; startup continues in "
                                  "background (limit 30s) — retry this tool on a later turn"),
            std::string::npos)
      << toolResult("c1");
  std::this_thread::sleep_for(std::chrono::seconds(3));
  provider_.Enqueue(ScriptedTurn().ToolUse("c2", "mcp__slow__echo", {R"({"message":"later"})"}).StopReason("tool_use"));
  provider_.Enqueue(ScriptedTurn().Text("served"));
  submit("call it again", "served");
  EXPECT_EQ(toolResult("c2"), "Echo: later");
  EXPECT_EQ(lazyLines(startLog()), 2) << "one start per run, none for the second call";
}

// A cache file that cannot serve, damaged or past its size cap, leaves the
// server behind its connect tool as a missing one would, but a warning names
// the file; the server's start then writes the file anew.
TEST_F(MCPLazyServe, AnUnusableCacheFileIsNamedInAWarning) {
  configure("everything", 0);
  struct Case {
    std::string content;
    std::string says;
  } cases[] = {
      {"{\"version\": 2, \"tools\": [", "is damaged and was not used"},
      {std::string((16 << 20) + 1, ' '), "is larger than 16 MiB and was not read"},
  };
  for (const Case& c : cases) {
    fs::create_directories(cacheFile().parent_path());
    std::ofstream(cacheFile(), std::ios::binary | std::ios::trunc) << c.content;
    fs::remove(tmp_.Path() / "port");
    start();
    const std::string want = "MCP schema cache " + cacheFile().string() + " " + c.says;
    EXPECT_TRUE(eventually([&] {
      for (const nlohmann::json& e : events()) {
        if (e.value("kind", "") == "notice" && e.value("text", "").starts_with(want)) return true;
      }
      return false;
    })) << want << "\n" << call(port_, "GET", "/events/replay").body.substr(0, 3000);
    EXPECT_TRUE(eventually([&] {
      auto written = nlohmann::json::parse(readAll(cacheFile()), nullptr, false);
      return written.is_object() && written.value("version", 0) == 2;
    })) << "the start did not write the cache anew";
    stopServer();
  }
}

}  // namespace
}  // namespace qm::servetest
