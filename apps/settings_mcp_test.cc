// The MCP servers page of the real `quillmot serve` with our node MCP test
// server: a warm schema cache leaves the server unstarted but catalogued
// ("standby"), with its remembered tools shortened for display; a reconnect
// starts it ("ready"); a server configured after the build is "idle", one
// whose start is held back is listed once as "connecting", and one that
// cannot start is listed once as "failed".
#include <signal.h>
#include <sys/wait.h>

#include <filesystem>
#include <fstream>
#include <future>
#include <string>

#include "config/activation.h"
#include "inprocess_serve_test.h"
#include "serve_fixture_test.h"

namespace qm::servetest {
namespace {

class ServedMCPPage : public ServeFixture {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    fs::create_directories(home_);
    std::ofstream(home_ / "config.toml") << fmt::format(
        "default_model = \"scripted/scripted-model\"\n\n"
        "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\nmodel = \"scripted-model\"\n\n"
        "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n",
        provider_.OpenAIBaseURL(), QM_MCP_TEST_SERVER);
    // A first run with no cache starts the server and writes its entry.
    start();
    const fs::path cache = home_ / "cache" / "mcp" / "everything.json";
    ASSERT_TRUE(eventually([&] { return fs::exists(cache); })) << "no schema cache was written";
    ::kill(pid_, SIGTERM);
    int status = 0;
    ::waitpid(pid_, &status, 0);
    pid_ = -1;
    // The remembered description of the first tool: 241 clusters.
    auto entry = nlohmann::json::parse(readAll(cache));
    ASSERT_TRUE(entry["tools"].is_array() && !entry["tools"].empty()) << entry.dump();
    std::string long_text;
    for (int i = 0; i < 241; ++i) long_text += "e\u0301";
    entry["tools"][0]["description"] = long_text;
    std::ofstream(cache) << entry.dump();
    fs::remove(tmp_.Path() / "port");
    start();
  }
  nlohmann::json servers() { return bodyOf(call(port_, "GET", "/mcp"))["servers"]; }
};

TEST_F(ServedMCPPage, ACatalogedServerIsOnStandbyAndAReconnectMakesItReady) {
  auto rows = servers();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  const auto& row = rows[0];
  EXPECT_EQ(row["name"], "everything");
  EXPECT_EQ(row["state"], "standby") << row.dump();
  EXPECT_EQ(row["enabled"], true);
  EXPECT_EQ(row["remembered"], true);
  EXPECT_GT(row["tools"].get<int>(), 5);
  std::string shown = row["toolList"][0]["description"];
  std::string want;
  for (int i = 0; i < 240; ++i) want += "e\u0301";
  EXPECT_EQ(shown, want + "…");

  auto ready = call(port_, "POST", "/mcp/reconnect", R"({"name":"everything"})");
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(bodyOf(ready)["state"], "ready");
  rows = servers();
  ASSERT_EQ(rows.size(), 1u) << rows.dump();
  EXPECT_EQ(rows[0]["state"], "ready");
  EXPECT_GT(rows[0]["tools"].get<int>(), 5);
}

// The page keeps its answer between polls; each thing it reads, changed by
// another program or by the pane itself, shows in the very next answer.
TEST_F(ServedMCPPage, EachInputOfThePageIsSeenByTheNextRequest) {
  auto rowNamed = [&](std::string_view name) {
    for (const auto& row : servers()) {
      if (row["name"] == name) return row;
    }
    return nlohmann::json();
  };
  ASSERT_EQ(rowNamed("everything")["state"], "standby");

  // The remembered schema, rewritten in place.
  const fs::path cache = home_ / "cache" / "mcp" / "everything.json";
  auto entry = nlohmann::json::parse(readAll(cache));
  entry["instructions"] = "fresh instructions";
  std::ofstream(cache) << entry.dump();
  EXPECT_EQ(rowNamed("everything")["description"], "fresh instructions");

  // The activation store, written by another program.
  config::PluginEntry everything;
  everything.Name = "everything";
  everything.Source.value = std::string(config::MCPConfigSource::UserConfig);
  const config::ActivationStore store = config::NewActivationStore(home_.string());
  ASSERT_TRUE(store.SetServerEnabled(ws_.string(), "global", everything, false));
  EXPECT_EQ(rowNamed("everything")["state"], "disabled");
  ASSERT_TRUE(store.ClearServer(ws_.string(), "global", everything));
  EXPECT_EQ(rowNamed("everything")["state"], "standby");

  // The workspace's .mcp.json, and the user file replaced by one of the same size.
  std::ofstream(ws_ / ".mcp.json") << R"({"mcpServers":{"docs":{"command":"docs-server"}}})";
  EXPECT_EQ(rowNamed("docs")["source"], "project_mcp_json") << rowNamed("docs").dump();
  const std::string user = readAll(home_ / "config.toml");
  const std::string from = "name = \"everything\"";
  std::string renamed = user;
  renamed.replace(renamed.find(from), from.size(), "name = \"everythinG\"");
  ASSERT_EQ(renamed.size(), user.size());
  std::ofstream(home_ / "config.toml.new") << renamed;
  fs::rename(home_ / "config.toml.new", home_ / "config.toml");
  EXPECT_EQ(rowNamed("everything"), nlohmann::json());
  EXPECT_EQ(rowNamed("everythinG")["state"], "idle");
  std::ofstream(home_ / "config.toml.new") << user;
  fs::rename(home_ / "config.toml.new", home_ / "config.toml");

  // The live host: a connect shows at once.
  ASSERT_EQ(call(port_, "POST", "/mcp/reconnect", R"({"name":"everything"})").status, 200);
  EXPECT_EQ(rowNamed("everything")["state"], "ready");
}

TEST_F(ServedMCPPage, AServerWhoseStartIsUnderWayIsListedOnceAsConnecting) {
  // "slow" starts our server only once the gate file exists.
  const fs::path gate = tmp_.Path() / "gate";
  std::ofstream(home_ / "config.toml", std::ios::app) << fmt::format(
      "\n[[plugins]]\nname = \"slow\"\ncommand = \"sh\"\n"
      "args = [\"-c\", \"while [ ! -e '{}' ]; do sleep 0.02; done; exec node '{}' tools\"]\n",
      gate.string(), QM_MCP_TEST_SERVER);
  auto rowsNamed = [&](std::string_view name) {
    std::vector<nlohmann::json> out;
    for (const auto& row : servers()) {
      if (row["name"] == name) out.push_back(row);
    }
    return out;
  };
  auto reconnect = std::async(std::launch::async, [&] { return call(port_, "POST", "/mcp/reconnect", R"({"name":"slow"})"); });
  std::vector<nlohmann::json> slow;
  EXPECT_TRUE(eventually([&] {
    slow = rowsNamed("slow");
    return !slow.empty() && slow[0]["state"] == "connecting";
  })) << nlohmann::json(slow).dump();
  ASSERT_EQ(slow.size(), 1u) << nlohmann::json(slow).dump();
  EXPECT_EQ(slow[0]["enabled"], true);
  EXPECT_FALSE(slow[0].value("source", "").empty()) << slow[0].dump();
  std::ofstream(gate) << "";
  auto ready = reconnect.get();
  ASSERT_EQ(ready.status, 200) << ready.body;
  slow = rowsNamed("slow");
  ASSERT_EQ(slow.size(), 1u);
  EXPECT_EQ(slow[0]["state"], "ready") << slow[0].dump();
  EXPECT_EQ(slow[0]["transport"], "stdio");
  EXPECT_GT(slow[0]["tools"].get<int>(), 5);
  EXPECT_EQ(slow[0]["toolList"].size(), slow[0]["tools"].get<size_t>());
}

TEST_F(ServedMCPPage, AServerThatCannotStartIsListedOnceAsFailed) {
  // Installing, switching and removing need a grant this server does not hold.
  EXPECT_EQ(call(port_, "POST", "/mcp/install", R"({"server":{"name":"x","command":"x"}})").status, 403);
  std::ofstream(home_ / "config.toml", std::ios::app)
      << "\n[[plugins]]\nname = \"broken\"\ncommand = \"" << (tmp_.Path() / "no-such-program").string() << "\"\n";
  // Configured after the runtime was built: enabled, never started, nothing catalogued.
  nlohmann::json idle;
  for (const auto& row : servers()) {
    if (row["name"] == "broken") idle = row;
  }
  EXPECT_EQ(idle["state"], "idle") << idle.dump();
  auto failed = call(port_, "POST", "/mcp/reconnect", R"({"name":"broken"})");
  EXPECT_EQ(failed.status, 502) << failed.body;
  EXPECT_EQ(bodyOf(failed)["state"], "failed");
  int seen = 0;
  for (const auto& row : servers()) {
    if (row["name"] != "broken") continue;
    ++seen;
    EXPECT_EQ(row["state"], "failed") << row.dump();
    EXPECT_FALSE(row.value("error", "").empty()) << row.dump();
  }
  EXPECT_EQ(seen, 1);
  const std::string config = readAll(home_ / "config.toml");
  for (const char* route : {"/mcp/remove", "/mcp/enabled"}) {
    auto refused = call(port_, "POST", route, R"({"name":"broken","enabled":false})");
    EXPECT_EQ(refused.status, 403) << route << refused.body;
    EXPECT_EQ(bodyOf(refused)["code"], "mcp.editing_disabled") << route;
  }
  EXPECT_EQ(readAll(home_ / "config.toml"), config);
}

// A pane with the grant the desktop gives every pane: the switches and the
// removal take effect on the running servers and in the files.
class GrantedMCPPage : public InProcessServe {
 protected:
  void SetUp() override {
    if (!qm::testing::HaveProgram("node")) GTEST_SKIP() << "node is needed";
    ws_ = dir() / "ws";
    fs::create_directories(ws_);
    ASSERT_EQ(std::system(("git init -q " + ws_.string()).c_str()), 0);
    qm::testing::WriteFile(quillmotHome() / "config.toml",
                           fmt::format("default_model = \"scripted/scripted-model\"\n\n"
                                       "[[providers]]\nname = \"scripted\"\nkind = \"openai\"\nbase_url = \"{}\"\n"
                                       "model = \"scripted-model\"\n\n"
                                       "[[plugins]]\nname = \"everything\"\ncommand = \"node\"\nargs = [\"{}\", \"tools\"]\n",
                                       provider_.OpenAIBaseURL(), QM_MCP_TEST_SERVER),
                           0600);
    openGrantedPane(ws_, nullptr);
  }
  nlohmann::json row(std::string_view name) {
    const nlohmann::json page = bodyOf(call(port_, "GET", "/mcp"));
    for (const auto& r : page["servers"]) {
      if (r["name"] == name) return r;
    }
    return nlohmann::json();
  }

  qm::testing::ScriptedProviderServer provider_;
  fs::path ws_;
};

TEST_F(GrantedMCPPage, ASwitchDisconnectsTheServerAndARemovalTakesItOutOfTheFile) {
  auto ready = post("/mcp/reconnect", R"({"name":"everything"})");
  ASSERT_EQ(ready.status, 200) << ready.body;
  EXPECT_EQ(row("everything")["state"], "ready");

  // Switched off for this project: disconnected and listed as such.
  auto off = post("/mcp/enabled", R"({"name":"everything","enabled":false,"scope":"project"})");
  ASSERT_EQ(off.status, 200) << off.body;
  EXPECT_EQ(bodyOf(off), nlohmann::json({{"name", "everything"}, {"enabled", false}, {"scope", "project"}}));
  EXPECT_EQ(row("everything")["state"], "disabled");
  EXPECT_EQ(row("everything")["localOverride"], true);
  auto cleared = post("/mcp/enabled", R"({"name":"everything","clear":true,"scope":"project"})");
  ASSERT_EQ(cleared.status, 200) << cleared.body;
  EXPECT_EQ(bodyOf(cleared), nlohmann::json({{"name", "everything"}, {"enabled", true}, {"cleared", true}}));
  auto global = post("/mcp/enabled", R"({"name":"everything","enabled":false,"scope":"global"})");
  ASSERT_EQ(global.status, 200) << global.body;
  EXPECT_EQ(row("everything")["state"], "disabled");

  // Another remembered project is switched in its own files only.
  const fs::path other = dir() / "other";
  fs::create_directories(other);
  ASSERT_EQ(std::system(("git init -q " + other.string()).c_str()), 0);
  qm::testing::WriteFile(quillmotHome() / "serve-workspaces.json", nlohmann::json::array({other.string()}).dump());
  auto noServer = post("/mcp/enabled", nlohmann::json({{"name", "x"}, {"enabled", true}, {"root", other.string()}}).dump());
  EXPECT_EQ(noServer.status, 400);
  EXPECT_EQ(noServer.body, "no configured MCP server named \"x\"\n");

  auto removed = post("/mcp/remove", R"({"name":"everything"})");
  ASSERT_EQ(removed.status, 200) << removed.body;
  EXPECT_EQ(bodyOf(removed)["stillConfigured"], false);
  EXPECT_EQ(readAll(quillmotHome() / "config.toml").find("everything"), std::string::npos);
  EXPECT_TRUE(row("everything").is_null());
  auto again = post("/mcp/remove", R"({"name":"everything"})");
  EXPECT_EQ(again.status, 400);
  EXPECT_EQ(bodyOf(again)["code"], "mcp.remove_failed");
}

}  // namespace
}  // namespace qm::servetest
