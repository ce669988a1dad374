/*
 * Tests loading, merging, editing and pasting MCP JSON, and reading the older configuration. Most
 * cases write a small document into a temporary workspace, call one function and compare entries
 * or the exact bytes of the file. The merge and paste tests need no files. Several inputs pack
 * many rules into one document, so a changed rule may show up as a difference in one long expected
 * value.
 */
#include "config/mcp_json.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/edit_load.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Tests work on .mcp.json in the "ws" directory; the file is absent until a test writes it, which
// the missing-file checks rely on.
class MCPJSONTest : public testenv::ConfigEnvTest {
 protected:
  std::string file() const { return (dir() / "ws" / ".mcp.json").string(); }
};

// The default command makes the entry valid as a stdio server; remote entries pass an empty
// command and set Type and URL themselves.
PluginEntry entry(std::string name, std::string_view source, std::string command = "srv") {
  PluginEntry e;
  e.Name = std::move(name);
  e.Command = std::move(command);
  e.Source.value = std::string(source);
  return e;
}

TEST_F(MCPJSONTest, LoadReadsServersSortedAndNormalised) {
  auto none = loadMCPJSON(file());
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->empty());
  // Three ways to declare nothing: no key, a null map and a null document. All must load without
  // an error.
  for (const char* body : {"{}", R"({"mcpServers":null})", "null"}) {
    WriteFile(file(), body);
    auto r = loadMCPJSON(file());
    ASSERT_TRUE(r) << body;
    EXPECT_TRUE(r->empty()) << body;
  }
  // One document covers several rules: the key is in another case, "other" and "extra" are
  // unknown, alpha's command is a padded command line, and the servers are out of order.
  WriteFile(file(), R"({"other":1,"MCPServers":{
    "zeta":{"type":"http","url":"https://z","headers":{"A":"b"},"auto_start":false},
    "alpha":{"command":" npx -y @scope/pkg ","env":{"K":"V"},"tool_timeout_seconds":{"t":5},"extra":true}}})");
  auto r = loadMCPJSON(file());
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(r->size(), 2u);
  // Alpha comes first although the file lists it second.
  const PluginEntry& a = (*r)[0];
  EXPECT_EQ(a.Name, "alpha");
  EXPECT_EQ(a.Command, "npx");
  EXPECT_EQ(a.Args, (std::vector<std::string>{"-y", "@scope/pkg"}));
  EXPECT_EQ(a.Env.at("K"), "V");
  EXPECT_EQ(a.ToolTimeoutSeconds.at("t"), 5);
  EXPECT_EQ(a.Source.value, "project_mcp_json");
  EXPECT_EQ((*r)[1].AutoStart, false);
  EXPECT_EQ((*r)[1].Type, "http");
  auto one = LoadMCPJSONPlugin(file(), "zeta");
  ASSERT_TRUE(one && *one);
  EXPECT_EQ((*one)->URL, "https://z");
  // The lookup succeeds but finds nothing, because names are case-sensitive.
  EXPECT_FALSE(*LoadMCPJSONPlugin(file(), "ZETA"));

  // A wrong top-level kind, broken syntax and a wrongly typed field; each error must name the
  // file.
  for (const char* bad : {"[1]", "{", R"({"mcpServers":{"a":{"args":"x"}}})"}) {
    WriteFile(file(), bad);
    auto e = loadMCPJSON(file());
    ASSERT_FALSE(e) << bad;
    EXPECT_TRUE(e.error().Message().starts_with("mcp config " + file() + ": ")) << e.error().Message();
  }
}

// Each row merges one incoming "srv" into a list that may already hold it, and checks which source
// owns the name afterwards.
TEST(MCPJSONMergeTest, Precedence) {
  struct Case {
    std::string configured;  // source of the entry already in the list, "" for none
    std::string incoming;
    std::string want;  // source that holds the name afterwards
  };
  const Case cases[] = {
      {"", "project_mcp_json", "project_mcp_json"},
      {"user_config", "project_mcp_json", "project_mcp_json"},
      {"legacy_user_config", "project_mcp_json", "project_mcp_json"},
      {"plugin_package", "project_mcp_json", "project_mcp_json"},
      {"project_config", "project_mcp_json", "project_config"},
      {"project_mcp_json", "project_mcp_json", "project_mcp_json"},
      {"", "legacy_user_config", "legacy_user_config"},
      {"user_config", "legacy_user_config", "user_config"},
      {"project_mcp_json", "legacy_user_config", "project_mcp_json"},
      {"user_config", "plugin_package", "user_config"},
  };
  for (const Case& c : cases) {
    Config cfg;
    // The neighbours "first" and "last" make a change of position visible.
    cfg.Plugins.push_back(entry("first", "user_config"));
    if (!c.configured.empty()) cfg.Plugins.push_back(entry("srv", c.configured, "old"));
    cfg.Plugins.push_back(entry("last", "user_config"));
    mergeMCPJSON(cfg, {entry("srv", c.incoming, "new")});
    const std::string where = c.configured + " <- " + c.incoming;
    ASSERT_EQ(cfg.Plugins.size(), 3u) << where;
    // A replacement keeps the place of the entry it replaces; a new name goes last.
    const PluginEntry& got = c.configured.empty() ? cfg.Plugins[2] : cfg.Plugins[1];
    EXPECT_EQ(got.Name, "srv") << where;
    EXPECT_EQ(got.Source.value, c.want) << where;
    // The source alone cannot show who won when both sides are project_mcp_json, so the command
    // tells them apart: "new" is expected only where the incoming source took the name from a
    // different one or from nobody.
    EXPECT_EQ(got.Command, c.want == c.incoming && c.want != c.configured ? "new" : "old") << where;
  }
}

// Rewrites a remote server as stdio and back, then covers creation, emptied tools and file
// permissions.
TEST_F(MCPJSONTest, UpsertKeepsUnknownKeysAndSortsEverything) {
  WriteFile(file(), R"({"zz":{"keep":  [1,2]},"mcpServers":{"web":{"type":"sse","url":"https://w",
    "headers":{"H":"v"},"note":"mine","startup_timeout_seconds":9,"trusted_read_only_tools":["x"],
    "tools":{"read":{"approval_mode":"auto"},"write":{"approval_mode":"ask","x":1},"raw":true}},
    "other":{"command":"keep-me"}},"$schema":"s"})");
  // Given as one command line, to show that an upsert splits it before writing.
  PluginEntry e = entry("web", "", "node server.js --port 1");
  e.AutoStart = false;
  auto created = UpsertMCPJSONPlugin(file(), e);
  ASSERT_TRUE(created) << created.error().Message();
  EXPECT_FALSE(*created);
  // The type, url and headers go with the switch to stdio, startup_timeout_seconds goes because
  // the entry has 0, and the trust list is stripped. "read" held only approval_mode and vanishes,
  // while "write" keeps x. The note and the other server stay.
  EXPECT_EQ(ReadFile(file()),
            "{\n"
            "  \"$schema\": \"s\",\n"
            "  \"mcpServers\": {\n"
            "    \"other\": {\n      \"command\": \"keep-me\"\n    },\n"
            "    \"web\": {\n"
            "      \"args\": [\n        \"server.js\",\n        \"--port\",\n        \"1\"\n      ],\n"
            "      \"auto_start\": false,\n"
            "      \"command\": \"node\",\n"
            "      \"note\": \"mine\",\n"
            "      \"tools\": {\n        \"raw\": true,\n        \"write\": {\n          \"x\": 1\n        }\n      }\n"
            "    }\n"
            "  },\n"
            "  \"zz\": {\n    \"keep\": [\n      1,\n      2\n    ]\n  }\n"
            "}\n");

  // Back to remote: command and args go; auto_start unset disappears.
  PluginEntry remote = entry("web", "", "");
  // Padding and upper case are deliberate: the stored type must come back as "http" and the URL
  // trimmed.
  remote.Type = " HTTP ";
  remote.URL = " https://h ";
  remote.CallTimeoutSeconds = 4;
  // The zero for "a" means "not set", so only "b" is read back.
  remote.ToolTimeoutSeconds = {{"a", 0}, {"b", 2}};
  auto upserted = UpsertMCPJSONPlugin(file(), remote);
  ASSERT_TRUE(upserted) << upserted.error().Message();
  auto back = LoadMCPJSONPlugin(file(), "web");
  ASSERT_TRUE(back && *back);
  EXPECT_EQ((*back)->Type, "http");
  EXPECT_EQ((*back)->URL, "https://h");
  EXPECT_EQ((*back)->Command, "");
  EXPECT_EQ((*back)->AutoStart, std::nullopt);
  EXPECT_EQ((*back)->ToolTimeoutSeconds, (std::map<std::string, int64_t>{{"b", 2}}));

  auto added = UpsertMCPJSONPlugin(file(), entry("new", ""));
  ASSERT_TRUE(added);
  EXPECT_TRUE(*added);
  // Validation fails before the file is read or written.
  EXPECT_EQ(UpsertMCPJSONPlugin(file(), entry("", "")).error().Message(), "plugin: name is required");
  EXPECT_TRUE(ReadFile(file()).find("\"zz\"") != std::string::npos);
  // The only tool object left empty takes "tools" with it.
  WriteFile(file(), R"({"mcpServers":{"s":{"command":"x","tools":{"t":{"approval_mode":"auto"}}}}})");
  ASSERT_TRUE(UpsertMCPJSONPlugin(file(), entry("s", "", "x")));
  EXPECT_EQ(ReadFile(file()), "{\n  \"mcpServers\": {\n    \"s\": {\n      \"command\": \"x\"\n    }\n  }\n}\n");
  // After all these writes no temporary file may be left beside the target.
  for (const auto& left : fs::directory_iterator(dir() / "ws")) EXPECT_EQ(left.path().filename(), ".mcp.json");
  EXPECT_EQ(testing::FileMode(file()), 0644u);
  // The mode becomes 0640, which differs from the default for new files, so the next check proves
  // the old bits were carried over.
  fs::permissions(file(), fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
  ASSERT_TRUE(UpsertMCPJSONPlugin(file(), entry("s", "", "y")));
  EXPECT_EQ(testing::FileMode(file()), 0640u);
}

TEST_F(MCPJSONTest, WriteRefusalsAndRemoval) {
  // Removing from a missing file reports false and must not create the file.
  auto gone = RemoveMCPJSONPlugin(file(), "x");
  ASSERT_TRUE(gone);
  EXPECT_FALSE(*gone);
  EXPECT_FALSE(fs::exists(file()));

  // One refusal for each depth: the server map, the server object and its tools.
  const std::pair<std::string, std::string> refusals[] = {
      {R"({"mcpServers":[1]})", "mcp config " + file() + ": mcpServers must be an object"},
      {R"({"mcpServers":{"s":null}})", "mcp config " + file() + ": server \"s\" is not an object"},
      {R"({"mcpServers":{"s":{"command":"x","tools":[]}}})",
       "mcp config " + file() + ": server \"s\": tools must be an object"},
  };
  for (const auto& [body, want] : refusals) {
    WriteFile(file(), body);
    auto r = UpsertMCPJSONPlugin(file(), entry("s", ""));
    ASSERT_FALSE(r) << body;
    EXPECT_EQ(r.error().Message(), want);
    EXPECT_EQ(ReadFile(file()), body);  // left as it was
  }
  // The unrelated key "k" and server "b" must survive the removal of "a".
  WriteFile(file(), R"({"mcpServers":{"a":{"command":"x"},"b":{"command":"y"}},"k":1})");
  auto removed = RemoveMCPJSONPlugin(file(), "a");
  ASSERT_TRUE(removed);
  EXPECT_TRUE(*removed);
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"k\": 1,\n  \"mcpServers\": {\n    \"b\": {\n      \"command\": \"y\"\n    }\n  }\n}\n");
}

TEST(MCPJSONPasteTest, BareMapsAndNothingFound) {
  auto wrapped = ParseMCPServersJSON(R"({"mcpServers":{"b":{"command":"x"},"a":{"url":"https://a"}}})");
  ASSERT_TRUE(wrapped);
  ASSERT_EQ(wrapped->size(), 2u);
  EXPECT_EQ((*wrapped)[0].Name, "a");
  // Pasted servers carry no origin, unlike those loaded from the project file.
  EXPECT_EQ((*wrapped)[0].Source.value, "");
  // In a bare map "junk" has neither a command nor a URL, so it is dropped without failing the
  // paste.
  auto bare = ParseMCPServersJSON(R"({"fs":{"command":"npx fs-server"},"junk":{"env":{}}})");
  ASSERT_TRUE(bare);
  ASSERT_EQ(bare->size(), 1u);
  EXPECT_EQ((*bare)[0].Args, (std::vector<std::string>{"fs-server"}));
  EXPECT_EQ(ParseMCPServersJSON(R"({"a":{"env":{}}})").error().Message(), "no MCP server found in this JSON");
  // An empty wrapper falls through to the bare reading, which finds no usable server either.
  EXPECT_EQ(ParseMCPServersJSON(R"({"mcpServers":{}})").error().Message(), "no MCP server found in this JSON");
  EXPECT_FALSE(ParseMCPServersJSON("{"));
}

TEST_F(MCPJSONTest, LegacyConfiguration) {
  const std::string legacy = legacyConfigPath();
  ASSERT_EQ(legacy, (home() / ".quillmot" / "config.json").string());
  // Each line tries one rule: "off" is disabled in the map and in the list, "dup" repeats a name
  // from the map, "bad=" has no body, and the second and seventh lines have no name.
  WriteFile(legacy, R"({"mcpServers":{"dup":{"command":"from-map"},"off":{"command":"x"}},
    "mcp":["tools=npx -y @scope/tools --flag","https://sse.example/mcp","off=uvx off",
           "dup=uvx dup","stream=streamable+HTTPS://s.example/mcp","bad=","/opt/my tool/run --x"],
    "mcpEnv":{"tools":{"TOKEN":"t"}},"mcpDisabled":["off"]})");
  std::vector<PluginEntry> got = loadLegacyMCP(legacy);
  std::vector<std::string> names;
  for (const PluginEntry& e : got) {
    names.push_back(e.Name);
    EXPECT_EQ(e.Source.value, "legacy_user_config");
  }
  // Map servers come first, then the surviving lines in list order. The skipped lines still count,
  // which is why the last name is mcp-7.
  EXPECT_EQ(names, (std::vector<std::string>{"dup", "tools", "mcp-2", "stream", "mcp-7"}));
  EXPECT_EQ(got[0].Command, "from-map");
  EXPECT_EQ(got[1].Command, "npx");
  EXPECT_EQ(got[1].Args, (std::vector<std::string>{"-y", "@scope/tools", "--flag"}));
  EXPECT_EQ(got[1].Env.at("TOKEN"), "t");
  EXPECT_EQ(got[2].Type, "sse");
  EXPECT_EQ(got[2].URL, "https://sse.example/mcp");
  EXPECT_EQ(got[3].Type, "http");
  // Only the "streamable+" prefix is cut; the scheme keeps the case it was written in.
  EXPECT_EQ(got[3].URL, "HTTPS://s.example/mcp");
  EXPECT_EQ(got[4].Command, "/opt/my tool/run --x");  // a path with spaces stays whole
  EXPECT_TRUE(got[4].Args.empty());

  // A section of the wrong type gives an empty list, not an error.
  WriteFile(legacy, R"({"mcp":"not a list"})");
  EXPECT_TRUE(loadLegacyMCP(legacy).empty());
  EXPECT_TRUE(loadLegacyMCP("").empty());
  // With this variable set there is no legacy path, and loadLegacyMCP returns no entries for an
  // empty one.
  env().Set("QUILLMOT_HOME", (dir() / "qh").string());
  fs::create_directories(dir() / "qh");
  EXPECT_EQ(legacyConfigPath(), "");
}

}  // namespace
}  // namespace qm::config
