// An approval to start a workspace's MCP server covers what the user saw:
// editing the server in its file gives it a new launch identity, so it
// waits for the user again.
#include <gtest/gtest.h>

#include <filesystem>

#include "config/edit/edit_plugins.h"
#include "config/load.h"
#include "config/test_env.h"
#include "mcplaunch/mcplaunch.h"
#include "pluginspec/pluginspec.h"
#include "testing/temp_dir.h"

namespace qm::pluginspec {
namespace {

namespace fs = std::filesystem;

// Gives the tests a server entry as the loader produces it from the files on disk, so that its
// source label is the one a real load would set.
class EditTrustTest : public config::testenv::ConfigEnvTest {
 protected:
  config::PluginEntry effective(const std::string& root, const std::string& name) {
    auto cfg = config::loadForRoot(root, false);
    EXPECT_TRUE(cfg) << cfg.error().Message();
    for (const auto& p : cfg->Plugins) {
      if (p.Name == name) return p;
    }
    // A missing server is recorded as a failure without stopping the test, so the caller goes on
    // with an empty entry.
    ADD_FAILURE() << "no server " << name;
    return {};
  }
};

TEST_F(EditTrustTest, AnEditedWorkspaceServerNeedsApprovalAgain) {
  const fs::path ws = dir() / "ws";
  testing::WriteFile(ws / ".mcp.json", R"({"mcpServers": {"web": {"command": "web-mcp", "args": ["--port", "1"]}}})");
  Options o;
  o.LaunchManager = mcplaunch::ForWorkspace(dir().string(), ws.string());
  const Time now = std::chrono::system_clock::now();

  config::PluginEntry web = effective(ws.string(), "web");
  plugin::Spec approved = FromEntry(ws.string(), web, o);
  // The server comes from the workspace's own .mcp.json, so FromEntry marks it as needing
  // approval; without that the grant below would prove nothing.
  ASSERT_TRUE(approved.RequireLaunchApproval);
  // The approval is stored under name, source and launch digest together. The edit below keeps the
  // first two, so only the digest can tell the launches apart.
  ASSERT_TRUE(o.LaunchManager->Grant(approved.Name, approved.ConfigSource, plugin::LaunchIdentityDigest(approved), now));
  EXPECT_TRUE(plugin::ResolveStoredAuthorization(Background(), approved).Authorized);

  web.Args = {"--port", "2"};
  config::PluginSourceWrite w = config::UpsertPluginInSourceForRoot(ws.string(), web);
  ASSERT_FALSE(w.err) << w.err.Message();
  // The entry is loaded again from disk, so the check covers what the edit wrote and not the
  // changed copy in memory.
  plugin::Spec edited = FromEntry(ws.string(), effective(ws.string(), "web"), o);
  EXPECT_EQ(edited.Args, (std::vector<std::string>{"--port", "2"}));
  EXPECT_FALSE(plugin::ResolveStoredAuthorization(Background(), edited).Authorized)
      << "the approval of the old command line does not start the new one";
}

}  // namespace
}  // namespace qm::pluginspec
