// MCP server edits in the files that declare them: a home with a commented
// user file and a legacy config.json, a workspace with quillmot.toml and
// .mcp.json, all real files.
#include "config/edit/edit_plugins.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <map>

#include <nlohmann/json.hpp>

#include "config/activation.h"
#include "config/edit_load.h"
#include "config/load.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using qm::testing::WriteFile;

// userdb is the sole server here, which the install test relies on when it expects one entry after
// replacing it.
constexpr std::string_view kUserFile =
    "# my settings, by hand\n"
    "default_model = \"local/m\"\n"
    "\n"
    "[[providers]]\n"
    "name = \"local\"\n"
    "kind = \"openai\"\n"
    "base_url = \"http://127.0.0.1:9/v1\"\n"
    "models = [\"m\"]\n"
    "\n"
    "# the database server I use everywhere\n"
    "[[plugins]]\n"
    "name = \"userdb\"\n"
    "command = \"db-mcp\"\n";

// The first line is a comment that has to outlive an edit of lint.
constexpr std::string_view kProjectFile =
    "# team MCP servers: ask ops before changing\n"
    "[[plugins]]\n"
    "name = \"lint\"   # the linter bridge\n"
    "command = \"lint-mcp\"\n";

// "zComment" stands first here but sorts after "mcpServers", so a rewrite shows the sorting.
// "x-extra" is a field the edit does not set and must not lose.
constexpr std::string_view kMCPJSON = R"({
  "zComment": "kept",
  "mcpServers": {
    "web": {"type": "http", "url": "http://127.0.0.1:7/mcp", "x-extra": 1}
  }
})";

// The blank first item makes the unnamed command the second, hence "mcp-2". Together with "named"
// and "old" the file holds an unnamed server, a named one and a server object.
constexpr std::string_view kLegacy = R"({
  "apiKey": "",
  "mcp": ["", "npx legacy-anon", "named=npx named-server"],
  "mcpServers": {"old": {"command": "old-mcp"}}
})";

// Writes the four declaring files anew for each test, as gtest builds a fixture object per test.
// The helpers read from disk on each call, so what they return reflects the edits made so far.
class MCPEditTest : public testenv::ConfigEnvTest {
 protected:
  MCPEditTest() : ws_(dir() / "ws") {
    WriteFile(userConfigPath(), std::string(kUserFile), 0600);
    WriteFile((ws_ / "quillmot.toml").string(), std::string(kProjectFile));
    WriteFile((ws_ / ".mcp.json").string(), std::string(kMCPJSON));
    WriteFile(legacyConfigPath(), std::string(kLegacy));
  }
  std::string root() const { return ws_.string(); }
  // A marker instead of a failure, so that snapshots taken before and after also differ when a
  // file appears or vanishes.
  std::string read(const fs::path& p) const {
    auto r = fileutil::osfile::ReadFile(p);
    return r ? *r : "<missing>";
  }
  std::vector<fs::path> files() const {
    return {userConfigPath(), ws_ / "quillmot.toml", ws_ / ".mcp.json", legacyConfigPath()};
  }
  std::map<std::string, std::string> snapshot() const {
    std::map<std::string, std::string> out;
    for (const fs::path& p : files()) out[p.string()] = read(p);
    return out;
  }
  PluginEntry effective(const std::string& name) const {
    auto cfg = loadForRoot(root(), false);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    for (const PluginEntry& p : cfg->Plugins) {
      if (p.Name == name) return p;
    }
    ADD_FAILURE() << "no effective server " << name;
    return {};
  }

  fs::path ws_;
};

// Edits one server from .mcp.json, one from quillmot.toml and one from the legacy file, and looks
// at where each is saved and what else in that file survives.
TEST_F(MCPEditTest, EachServerIsUpdatedInTheFileThatDeclaresIt) {
  PluginEntry web = effective("web");
  EXPECT_EQ(web.Source.value, "project_mcp_json");
  EXPECT_EQ(MCPConfigPathForEntry(root(), web), (ws_ / ".mcp.json").string());
  web.URL = "http://127.0.0.1:8/mcp";
  PluginSourceWrite w = UpsertPluginInSourceForRoot(root(), web);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.path, (ws_ / ".mcp.json").string());
  const std::string json = read(ws_ / ".mcp.json");
  // Begins with "mcpServers", though the fixture has "zComment" in front: the file is rendered
  // again and not patched.
  EXPECT_TRUE(json.starts_with("{\n  \"mcpServers\": {\n    \"web\": {\n")) << json;
  EXPECT_LT(json.find("\"mcpServers\""), json.find("\"zComment\": \"kept\"")) << "keys sorted";
  EXPECT_NE(json.find("\"x-extra\": 1"), std::string::npos) << json;
  EXPECT_NE(json.find("\"url\": \"http://127.0.0.1:8/mcp\""), std::string::npos) << json;
  EXPECT_TRUE(json.ends_with("}\n"));

  PluginEntry lint = effective("lint");
  EXPECT_EQ(lint.Source.value, "project_config");
  lint.Args = {"--strict"};
  w = UpsertPluginInSourceForRoot(root(), lint);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.path, (ws_ / "quillmot.toml").string());
  const std::string project = read(ws_ / "quillmot.toml");
  EXPECT_TRUE(project.starts_with("# team MCP servers: ask ops before changing\n")) << project;
  EXPECT_NE(project.find("\"--strict\""), std::string::npos) << project;

  // A server of the legacy file is saved into the user file.
  const std::string legacyBefore = read(legacyConfigPath());
  PluginEntry old = effective("old");
  EXPECT_EQ(old.Source.value, "legacy_user_config");
  old.Args = {"--v2"};
  w = UpsertPluginInSourceForRoot(root(), old);
  ASSERT_FALSE(w.err) << w.err.Message();
  EXPECT_EQ(w.path, userConfigPath());
  const std::string user = read(userConfigPath());
  // The user file is the program's own rendered file: every setting kept.
  EXPECT_NE(user.find("default_model = \"local/m\""), std::string::npos) << user;
  EXPECT_NE(user.find("\"db-mcp\""), std::string::npos) << user;
  EXPECT_NE(user.find("\"old-mcp\""), std::string::npos) << user;
  EXPECT_EQ(read(legacyConfigPath()), legacyBefore);
  // Both files now declare "old"; the user's entry is the one in effect.
  EXPECT_EQ(effective("old").Source.value, "user_config");
}

// The steps build on one another: each works on the file the one before left behind, so their
// order fixes the arrays expected below.
TEST_F(MCPEditTest, RemovingALegacyServerDisablesItThere) {
  // Position 2 has no name of its own: its text leaves "mcp".
  PluginSourceRemoval anon = RemovePluginFromEffectiveSourceForRoot(root(), " mcp-2 ");
  ASSERT_FALSE(anon.err) << anon.err.Message();
  EXPECT_TRUE(anon.removed);
  EXPECT_EQ(anon.path, legacyConfigPath());
  ASSERT_TRUE(anon.entry);
  auto doc = nlohmann::json::parse(read(legacyConfigPath()));
  EXPECT_EQ(doc["mcp"], nlohmann::json({"", "named=npx named-server"}));
  // No name was listed, yet the key is now there: the plan writes "mcpDisabled" whenever it
  // changes the file.
  EXPECT_EQ(doc["mcpDisabled"], nlohmann::json::array());
  EXPECT_EQ(doc["apiKey"], "") << "other keys keep their values";
  EXPECT_TRUE(read(legacyConfigPath()).ends_with("}\n"));

  // A named one and a server object are listed as disabled.
  for (const std::string name : {"named", "old"}) {
    PluginSourceRemoval r = RemovePluginFromEffectiveSourceForRoot(root(), name);
    ASSERT_FALSE(r.err) << r.err.Message();
    EXPECT_TRUE(r.removed) << name;
  }
  doc = nlohmann::json::parse(read(legacyConfigPath()));
  EXPECT_EQ(doc["mcpDisabled"], nlohmann::json({"named", "old"}));
  EXPECT_EQ(doc["mcp"], nlohmann::json({"", "named=npx named-server"}));

  // Already disabled: nothing changes.
  const std::string before = read(legacyConfigPath());
  auto plan = planLegacyMCPDisable(legacyConfigPath(), "old");
  ASSERT_TRUE(plan);
  EXPECT_FALSE(plan->change);
  EXPECT_EQ(read(legacyConfigPath()), before);
  PluginSourceRemoval none = RemovePluginFromEffectiveSourceForRoot(root(), "nobody");
  EXPECT_FALSE(none.removed);
  EXPECT_FALSE(none.err);
  EXPECT_FALSE(none.entry);
}

TEST_F(MCPEditTest, AFailedLegacyWriteRestoresItsBytes) {
  const std::string before = read(legacyConfigPath());
  // Every attempt of the edit's move fails; the restore's succeeds.
  int calls = 0;
  fileutil::ScopedMoveSeams seams(
      [&](const fs::path& from, const fs::path& to) -> Result<> {
        // One first try plus kMoveRetries repeats fail, which uses up the edit's write; the next
        // call is the restore's and does a real rename.
        if (++calls <= fileutil::kMoveRetries + 1) return Fail(Error::New("disk says no"));
        return fileutil::SystemRename(from, to);
      },
      [](Duration) {});
  PluginSourceRemoval r = RemovePluginFromEffectiveSourceForRoot(root(), "named");
  EXPECT_FALSE(r.removed);
  ASSERT_TRUE(r.err);
  EXPECT_NE(r.err.Message().find("disk says no"), std::string::npos) << r.err.Message();
  EXPECT_EQ(read(legacyConfigPath()), before);
}

// Four installs run in turn: a name the workspace owns, an entry that fails validation, a store
// that cannot be written, and a good one. The first three must leave the files as they were, so
// one snapshot serves for them all.
TEST_F(MCPEditTest, InstallRefusesAWorkspaceNameAndRollsBackAFailedSwitch) {
  const auto before = snapshot();
  PluginEntry web;
  web.Name = "web";
  web.Command = "my-web";
  PluginSourceWrite refused = InstallUserPluginForRoot(root(), true, web);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(refused.err.Message(),
            "MCP server \"web\" is already configured by project_mcp_json; edit or remove that declaration before "
            "installing a global server with the same name");
  EXPECT_EQ(snapshot(), before);

  // Passes the name check, as nothing declares "x", and is refused by UpsertPlugin for its type
  // before anything is saved.
  PluginEntry ws;
  ws.Name = "x";
  ws.Type = "ws";
  ws.URL = "ws://127.0.0.1:1";
  PluginSourceWrite bad = InstallUserPluginForRoot(root(), true, ws);
  ASSERT_TRUE(bad.err);
  EXPECT_EQ(bad.err.Message(), R"(plugin "x": unknown type "ws" (want stdio|http|sse))");
  EXPECT_EQ(snapshot(), before);

  // The activation store cannot be written: the user file goes back byte for byte.
  const std::string store = DefaultActivationStore().Path();
  // A directory at the store's own path makes writing the store fail after the user file has been
  // saved.
  fs::create_directories(store);
  PluginEntry fresh;
  fresh.Name = "fresh";
  fresh.Command = "fresh-mcp";
  PluginSourceWrite failed = InstallUserPluginForRoot(root(), true, fresh);
  ASSERT_TRUE(failed.err);
  // The path is reported even though the file was put back, unlike the refusal of "web", which
  // gives none.
  EXPECT_EQ(failed.path, userConfigPath());
  EXPECT_EQ(snapshot(), before);
  // Must go before the last install, whose switch needs to write the store.
  fs::remove(store);

  // A user server of that name is replaced in its place and switched on.
  PluginEntry userdb;
  userdb.Name = "userdb";
  userdb.Command = "db-mcp";
  userdb.Args = {"--v2"};
  PluginSourceWrite ok = InstallUserPluginForRoot(root(), true, userdb);
  ASSERT_FALSE(ok.err) << ok.err.Message();
  auto cfg = loadForEditStrict(userConfigPath(), false);
  ASSERT_TRUE(cfg);
  // One entry shows both that userdb was replaced and not added twice, and that "fresh" is gone.
  ASSERT_EQ(cfg->Plugins.size(), 1u);
  EXPECT_EQ(cfg->Plugins[0].Args, (std::vector<std::string>{"--v2"}));
  auto on = DefaultActivationStore().ServerOverride(root(), kScopeGlobal, effective("userdb"));
  ASSERT_TRUE(on);
  ASSERT_TRUE(*on);
  EXPECT_TRUE((*on)->Enabled);
}

TEST_F(MCPEditTest, PackageServersAreManagedByTheirPackage) {
  const auto before = snapshot();
  PluginEntry pkg;
  pkg.Name = "pkg-server";
  pkg.Command = "pkg";
  // Source alone marks it as a package server; no package is set up, and none is needed since the
  // refusal comes before a file is opened.
  pkg.Source.value = "plugin_package";
  EXPECT_EQ(MCPConfigPathForEntry(root(), pkg), "");
  PluginSourceWrite w = UpsertPluginInSourceForRoot(root(), pkg);
  EXPECT_EQ(w.path, "");
  EXPECT_EQ(w.err.Message(), "MCP server \"pkg-server\" is managed by an installed plugin package");
  // The empty path does no harm: the source is tested before the file would be loaded.
  PluginSourceRemoval r = removePluginFromSourceForRootLocked("", pkg);
  EXPECT_EQ(r.err.Message(), "MCP server \"pkg-server\" is managed by an installed plugin package");
  EXPECT_EQ(snapshot(), before);
}

TEST_F(MCPEditTest, AFailedEditRestoresEveryEarlierFile) {
  const auto before = snapshot();
  std::vector<configSourceEdit> edits;
  for (const fs::path& p : {ws_ / "quillmot.toml", ws_ / ".mcp.json"}) {
    // p is captured by value because the function runs after the loop, in applyConfigSourceEdits.
    auto e = newConfigSourceEdit(p.string(), [p]() { return fileutil::AtomicWriteFile(p, "changed\n", 0644); });
    ASSERT_TRUE(e) << e.error().Message();
    edits.push_back(std::move(*e));
  }
  // Fails at index 2 without writing. The roll-back then goes 2, 1, 0, and the two files that now
  // hold "changed" get their bytes back.
  auto last = newConfigSourceEdit(legacyConfigPath(), [] { return Result<>(Fail(Error::New("third step failed"))); });
  ASSERT_TRUE(last);
  edits.push_back(std::move(*last));
  auto r = applyConfigSourceEdits(edits);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "third step failed");
  EXPECT_EQ(snapshot(), before);
}

// Two entries share the name "a", so a removal that took the last or both of them would show in
// what is left.
TEST(RemovePlugin, FirstExactName) {
  Config c;
  c.Plugins.resize(3);
  c.Plugins[0].Name = "a";
  c.Plugins[1].Name = "b";
  c.Plugins[2].Name = "a";
  EXPECT_FALSE(RemovePlugin(c, "A"));
  EXPECT_TRUE(RemovePlugin(c, "a"));
  ASSERT_EQ(c.Plugins.size(), 2u);
  EXPECT_EQ(c.Plugins[0].Name, "b");
  EXPECT_EQ(c.Plugins[1].Name, "a");
}

TEST(ClearPluginAuthentication, StripsCredentialsInMemory) {
  Config c;
  PluginEntry remote;
  remote.Name = "remote";
  remote.Type = "http";
  // Mixes what must go, the user information and api_key, with region, which must stay.
  remote.URL = "https://me:pw@mcp.example.com/x?api_key=abc&region=eu";
  remote.Headers = {{"Authorization", "Bearer abc"}, {"X-Region", "eu"}};
  remote.Env = {{"MCP_TOKEN", "t"}};
  PluginEntry plain;
  plain.Name = "plain";
  plain.Command = "plain-mcp";
  // A variable with an ordinary name, so nothing is to be stripped and removed stays false.
  plain.Env = {{"LOG_LEVEL", "debug"}};
  c.Plugins = {remote, plain};

  auto r = ClearPluginAuthentication(c, "remote");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_TRUE(r->removed);
  EXPECT_EQ(r->entry.Headers, (StringMap{{"X-Region", "eu"}}));
  EXPECT_TRUE(r->entry.Env.empty());
  EXPECT_EQ(r->entry.URL, "https://mcp.example.com/x?region=eu");
  EXPECT_EQ(c.Plugins[0].URL, r->entry.URL) << "the record itself changes";

  auto none = ClearPluginAuthentication(c, "plain");
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->removed);
  EXPECT_EQ(c.Plugins[1].Env, plain.Env);
  EXPECT_EQ(c.Plugins[1].Command, "plain-mcp");
  EXPECT_EQ(ClearPluginAuthentication(c, "Remote").error().Message(),
            R"(clear plugin authentication: no plugin "Remote")");
}

}  // namespace
}  // namespace qm::config

namespace qm::config {
namespace {

// Servers pasted or imported from another tool, saved into the user file.
class MCPJSONTest : public testenv::ConfigEnvTest {};

// The default command gives a valid stdio entry; a test passes its own to have it split or
// refused.
PluginEntry entry(std::string name, std::string_view source, std::string command = "srv") {
  PluginEntry e;
  e.Name = std::move(name);
  e.Command = std::move(command);
  e.Source.value = std::string(source);
  return e;
}

TEST_F(MCPJSONTest, ImportIntoTheUserFile) {
  const fs::path user = quillmotHome() / "config.toml";
  WriteFile(user, "[[plugins]]\nname = \"kept\"\ncommand = \"k\"\n", 0600);
  PluginEntry a = entry("a", "project_mcp_json", "npx -y a-server");
  PluginEntry again = entry("a", "", "uvx a2");
  // The first "a" is new, the second replaces it, and "kept" replaces the one on disk: 3 given, 1
  // added, 2 updated.
  auto r = importMCPEntries({a, again, entry("kept", "", "k2")});
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->given, 3);
  EXPECT_EQ(r->added, 1);
  EXPECT_EQ(r->updated, 2);
  auto back = loadForEditStrict(user.string(), false);
  ASSERT_TRUE(back) << back.error().Message();
  ASSERT_EQ(back->Plugins.size(), 2u);
  // "kept" holds its place at index 0 and "a" follows it, so a replacement does not move an entry.
  EXPECT_EQ(back->Plugins[0].Command, "k2");
  // The one-string command "uvx a2" comes back split into command and arguments.
  EXPECT_EQ(back->Plugins[1].Command, "uvx");
  EXPECT_EQ(back->Plugins[1].Args, (std::vector<std::string>{"a2"}));

  // A refused entry writes nothing.
  const std::string before = qm::testing::ReadFile(user);
  // "b" is valid and comes first, but the refusal of "c" returns before the save, so "b" is not
  // written either.
  EXPECT_EQ(importMCPEntries({entry("b", ""), entry("c", "", " ")}).error().Message(),
            "plugin \"c\": command is required for a stdio server");
  EXPECT_EQ(qm::testing::ReadFile(user), before);

  // Neither does a user file that does not parse.
  WriteFile(user, "[broken\n", 0600);
  // The import's load does not report the broken text, so the message starts with the save: SaveTo
  // is what refuses the file.
  auto broken = importMCPEntries({entry("b", "")});
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Message().starts_with("save config loaded from ")) << broken.error().Message();
  EXPECT_EQ(qm::testing::ReadFile(user), "[broken\n");
}

}  // namespace
}  // namespace qm::config
