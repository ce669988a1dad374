// The side sources of a load: the project's .mcp.json, the older JSON
// configuration and installed plugin packages, after the TOML layers.
#include <filesystem>

#include <gtest/gtest.h>

#include "config/load.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testing::WriteFile;

// Sets up names that collide on purpose: "shared" is in the user file, .mcp.json and the older
// JSON, "proj" in the project's TOML and .mcp.json, "fresh" in .mcp.json and the package. The
// order and the winners checked below depend on these overlaps.
class LoadSourcesTest : public testenv::ConfigEnvTest {
 protected:
  fs::path ws() const { return dir() / "ws"; }
  void SetUp() override {
    fs::create_directories(ws());
    WriteFile(quillmotHome() / "config.toml",
              "[[plugins]]\nname = \"fs\"\ncommand = \"npx -y fs-server\"\ntier = \"eager\"\n"
              "[[plugins]]\nname = \"shared\"\ncommand = \"user-shared\"\n");
    WriteFile(ws() / "quillmot.toml", "[[plugins]]\nname = \"proj\"\ncommand = \"toml-proj\"\n");
    WriteFile(ws() / ".mcp.json", R"({"mcpServers":{"shared":{"command":"json-shared"},"proj":{"command":"json-proj"},)"
                                  R"("fresh":{"type":"http","url":"https://fresh"}}})");
    WriteFile(home() / ".quillmot" / "config.json",
              R"({"mcpServers":{"shared":{"command":"legacy-shared"}},"mcp":["old=uvx old-server"]})");
    const fs::path pkg = quillmotHome() / "plugins" / "pk";
    WriteFile(pkg / "quillmot-plugin.json", R"({"apiVersion":"quillmot.dev/plugin/v2","name":"pk","mcpServers":{)"
                                            R"("fresh":{"command":"pk-fresh"},"pk-srv":{"command":"bin/srv"}}})");
    WriteFile(quillmotHome() / "plugin-packages.json",
              R"({"plugins":[{"name":"pk","root":"plugins/pk","enabled":true}]})");
  }
  // A failed load is recorded as a test failure and yields an empty Config, so the error is never
  // dereferenced as a value.
  Config load() {
    auto c = loadForRoot(ws().string(), false);
    EXPECT_TRUE(c) << c.error().Message();
    return c ? *c : Config{};
  }
  static std::vector<std::string> summary(const Config& c) {
    std::vector<std::string> out;
    for (const PluginEntry& p : c.Plugins) out.push_back(p.Name + "=" + p.Source.value + ":" + p.Command + p.URL);
    return out;
  }
};

TEST_F(LoadSourcesTest, EverySourceInItsPlace) {
  const Config c = load();
  EXPECT_TRUE(c.LoadWarnings().empty()) << c.LoadWarnings().front();
  // A winning source replaces an entry in its place, so "shared" stays second though .mcp.json now
  // supplies it. The project's TOML beats .mcp.json for "proj", and the older JSON and the package
  // add just the names still free.
  EXPECT_EQ(summary(c), (std::vector<std::string>{
                            "fs=user_config:npx",
                            "shared=project_mcp_json:json-shared",
                            "proj=project_config:toml-proj",
                            "fresh=project_mcp_json:https://fresh",
                            "old=legacy_user_config:uvx",
                            "pk-srv=plugin_package:" + (quillmotHome() / "plugins" / "pk" / "bin" / "srv").string(),
                        }));
  // The one-string command is split at load: its first word becomes Command, the rest Args.
  EXPECT_EQ(c.Plugins[0].Args, (std::vector<std::string>{"-y", "fs-server"}));
  EXPECT_EQ(c.Plugins[0].Tier, "");
  EXPECT_EQ(c.PluginPackageOwner("pk-srv"), "pk");
  // The package declares "fresh" too, but lost the name to .mcp.json, so it does not own it.
  EXPECT_FALSE(c.PluginPackageOwner("fresh"));
  EXPECT_EQ(c.Plugins[5].Env.at("CLAUDE_PROJECT_DIR"), ws().string());
}

TEST_F(LoadSourcesTest, BrokenMCPJSONIsIgnoredWithOneWarning) {
  // This parses as JSON but is an array, not an object.
  WriteFile(ws() / ".mcp.json", "[1]");
  const Config c = load();
  ASSERT_EQ(c.LoadWarnings().size(), 1u);
  const std::string path = (ws() / ".mcp.json").string();
  EXPECT_TRUE(c.LoadWarnings()[0].starts_with("project .mcp.json is invalid (mcp config " + path + ": "))
      << c.LoadWarnings()[0];
  EXPECT_TRUE(c.LoadWarnings()[0].ends_with("); MCP servers from that file are ignored"));
  // With .mcp.json gone the user's entry stands; the older JSON's "shared" does not replace it.
  EXPECT_EQ(summary(c)[1], "shared=user_config:user-shared");
}

TEST_F(LoadSourcesTest, MigratedLegacyServersAreNotReadAgain) {
  // The marker's presence in the state directory makes the load skip the older JSON, which takes
  // "old" away and leaves five of the six plugins.
  WriteFile(fs::path(storageRootDir("state")) / "mcp-global-migration-v1", "");
  const Config c = load();
  for (const PluginEntry& p : c.Plugins) EXPECT_NE(p.Name, "old");
  EXPECT_EQ(c.Plugins.size(), 5u);
}

}  // namespace
}  // namespace qm::config
