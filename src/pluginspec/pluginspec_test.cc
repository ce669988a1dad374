/*
 * Checks how entries become launch records, without starting a server. The first two tests go
 * through FromEntry and cover authorisation by source label, timeouts, package owners and state
 * folders. The last calls ApplyKnownOverride directly on hand-made records, so that the
 * adjustments show up without the folder and approval rules for project entries.
 */
#include "pluginspec/pluginspec.h"

#include <gtest/gtest.h>

#include "mcp/workspace_fingerprint.h"
#include "plugin/startup_stats.h"

namespace qm::pluginspec {
namespace {

using namespace std::chrono_literals;

// The type stays empty, which counts as stdio, and the name and command match no known server, so
// no adjustment interferes with the rows that use it.
config::PluginEntry entry(std::string name, std::string source) {
  config::PluginEntry e;
  e.Name = std::move(name);
  e.Command = "node";
  e.Args = {"s.js"};
  e.Source.value = std::move(source);
  return e;
}

TEST(FromEntry, SourcesDecideAuthorisationAndWorkspaceFilesNeedApproval) {
  struct Row {
    std::string source;
    bool authorized, approval;
    std::string label;  // ConfigSource of the record
    bool dirIsRoot;
  };
  Options o;
  // The fallback only labels the record: the row with an empty source below reports
  // "workspace_config" and is still not authorised.
  o.ConfigSource = "workspace_config";
  for (const Row& r : std::vector<Row>{{"user_config", true, false, "user_config", false},
                                       {"plugin_package", true, false, "plugin_package", false},
                                       {"legacy_user_config", true, false, "legacy_user_config", false},
                                       {"project_config", false, true, "project_config", true},
                                       {"project_mcp_json", false, true, "project_mcp_json", true},
                                       {"", false, false, "workspace_config", false},
                                       {"User_Config", false, false, "User_Config", false}}) {
    // The padded root tells two paths apart: WorkspaceRoot is stored trimmed, while the folder of
    // a project entry takes the root exactly as passed.
    plugin::Spec s = FromEntry(" /ws ", entry("srv", r.source), o);
    EXPECT_EQ(s.Authorized, r.authorized) << r.source;
    EXPECT_EQ(s.RequireLaunchApproval, r.approval) << r.source;
    EXPECT_EQ(s.ConfigSource, r.label) << r.source;
    EXPECT_EQ(s.WorkspaceRoot, "/ws");
    EXPECT_EQ(s.Dir, r.dirIsRoot ? " /ws " : "") << r.source;
    EXPECT_EQ(s.ProcessMode, "host");
    // No state home is set in these options, so isolation stops after the process mode.
    EXPECT_EQ(s.StateDir, "");
  }
}

TEST(FromEntry, TimeoutsOwnersAndStateFolder) {
  config::PluginEntry e = entry("Files", "user_config");
  e.StartupTimeoutSeconds = 0;
  e.CallTimeoutSeconds = 15;
  // Only the first limit survives, with its name trimmed; the second has a blank name and the
  // third no positive limit.
  e.ToolTimeoutSeconds = {{" read ", 20}, {"  ", 5}, {"slow", 0}};
  e.Env = {{"A", "1"}};
  Options o;
  o.DefaultStartupTimeout = 30s;
  o.DefaultCallTimeout = 300s;
  o.StateHome = "/home/u/.quillmot";
  o.PackageOwners = {{"Files", "  pkg  "}};
  o.LaunchManager = mcplaunch::ForWorkspace("/home/u/.quillmot", "/ws");
  plugin::Spec s = FromEntry("/ws", e, o);
  // Zero seconds in the entry leaves the server's own value unset, and resolving it then falls
  // back to the default of 30 s.
  EXPECT_EQ(s.StartupTimeout, Duration(0));
  EXPECT_EQ(s.ResolvedStartupTimeout(), Duration(30s));
  EXPECT_EQ(s.CallTimeout, Duration(15s));
  EXPECT_EQ(s.DefaultCallTimeout, Duration(300s));
  ASSERT_TRUE(s.ToolTimeouts);
  EXPECT_EQ(*s.ToolTimeouts, (std::map<std::string, Duration>{{"read", 20s}}));
  EXPECT_EQ(s.Package, "pkg");
  EXPECT_EQ(s.LaunchManager, o.LaunchManager);
  EXPECT_EQ(s.Env, (std::map<std::string, std::string>{{"A", "1"}}));
  EXPECT_EQ(s.StateDir, "/home/u/.quillmot/mcp-state/" + mcp::WorkspaceFingerprint("/ws").substr(0, 16) + "/" +
                            plugin::slug("Files"));
  // An empty workspace has no fingerprint, which selects the shared "global" folder.
  EXPECT_EQ(MCPStateDir("/h", "", "x"), "/h/mcp-state/global/x");

  // With every limit dropped the result is no map at all, which differs from an empty one.
  e.ToolTimeoutSeconds = {{" ", 20}, {"x", -1}};
  EXPECT_FALSE(FromEntry("/ws", e, o).ToolTimeouts);
  EXPECT_TRUE(ForRootWithOptions({}, "/ws", o).empty());
  // The second record must be "b", which shows that the order of the entries is kept.
  EXPECT_EQ(ForRootWithOptions({entry("a", ""), entry("b", "")}, "/ws", o).at(1).Name, "b");
}

// Each row isolates one way of being recognised: by name, by the last part of a Windows path, by
// an argument, or by a registry name. The "codebase-memory-mcpx" row guards against matching a
// mere prefix. The http and sse rows get low priority but no folder, since they are not stdio
// servers.
TEST(KnownOverrides, CodeGraphAndCodebaseMemoryRunLowInTheWorkspace) {
  struct Row {
    std::string name, type, command;
    std::vector<std::string> args;
    bool low;
    std::string dir;
  };
  for (const Row& r : std::vector<Row>{{" CodeGraph ", "", "codegraph", {}, true, "/ws"},
                                       {"codegraph", "http", "", {}, true, ""},
                                       {"mem", "", R"(C:\tools\codebase-memory-mcp.exe)", {}, true, "/ws"},
                                       {"mem", "stdio", "npx", {"-y", "codebase-memory-mcp@1.2.0"}, true, "/ws"},
                                       {"mem", "", "npx", {"-y", "codebase-memory-mcpx"}, false, ""},
                                       {"io.github.someone1/codebase-memory-mcp", "sse", "", {}, true, ""},
                                       {"other", "", "node", {"x.js"}, false, ""}}) {
    plugin::Spec s;
    s.Name = r.name;
    s.Type = r.type;
    s.Command = r.command;
    s.Args = r.args;
    // The root is padded here too, but the adjustments trim it, hence "/ws" in the rows.
    plugin::Spec got = ApplyKnownOverride(" /ws ", s);
    EXPECT_EQ(got.LowPriority, r.low) << r.name << " " << r.command;
    EXPECT_EQ(got.Dir, r.dir) << r.name << " " << r.command;
  }
  plugin::Spec cg;
  cg.Name = "codegraph";
  EXPECT_EQ(ApplyKnownOverride("/ws", cg).Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "5000");
  // Values set beforehand must outlast the adjustment, both the idle timeout and the folder.
  cg.Env["CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"] = "60000";
  cg.Dir = "/elsewhere";
  plugin::Spec kept = ApplyKnownOverride("/ws", cg);
  EXPECT_EQ(kept.Env.at("CODEGRAPH_DAEMON_IDLE_TIMEOUT_MS"), "60000");
  EXPECT_EQ(kept.Dir, "/elsewhere");
}

}  // namespace
}  // namespace qm::pluginspec
