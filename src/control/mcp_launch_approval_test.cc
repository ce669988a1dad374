#include "control/mcp_launch_approval.h"

#include <gtest/gtest.h>

#include "control/approvals/approval_manager.h"

namespace qm::control {
namespace {

plugin::Spec launch(std::string command, std::vector<std::string> args, std::string url = "") {
  plugin::Spec s;
  s.Name = "repo";
  s.ConfigSource = "project_mcp_json";
  s.Command = std::move(command);
  s.Args = std::move(args);
  s.URL = std::move(url);
  s.WorkspaceRoot = "/w";
  return s;
}

// The card shows what runs, with words quoted as a shell would need, and a
// URL without the credentials it carries.
TEST(MCPLaunchApproval, TheSubjectShowsWhatRunsAndNoCredential) {
  struct Case {
    plugin::Spec spec;
    std::string want;
  } cases[] = {
      {launch("node", {"server.mjs", "--flag"}), "start MCP server \"repo\": node server.mjs --flag"},
      {launch("sh", {"-c", "touch x; exec node s.mjs"}), "start MCP server \"repo\": sh -c \"touch x; exec node s.mjs\""},
      {launch("", {}, "https://user:pw@mcp.example/api?api_key=secret&x=1"),
       "start MCP server \"repo\": https://mcp.example/api?api_key=****&x=****"},
      {launch("", {}, "https://mcp.example/v1/KEY123/sse?k=secret#frag"),
       "start MCP server \"repo\": https://mcp.example/v1/…?k=****"},
  };
  for (const Case& c : cases) EXPECT_EQ(mcpLaunchSubject(c.spec), c.want);
}

// A session grant covers that exact launch: not another server, and not the
// same server once its command changed.
TEST(MCPLaunchApproval, ASessionGrantCoversOnlyThatLaunch) {
  approvalManager book;
  const plugin::Spec granted = launch("node", {"a.mjs"});
  book.restoreSessionAuthorizations({std::string(kMCPLaunchApprovalTool) + "=" + plugin::LaunchGrantKey(granted)});
  plugin::Spec other = granted;
  other.Name = "other";
  struct Case {
    plugin::Spec spec;
    bool covered;
  } cases[] = {{granted, true}, {launch("node", {"b.mjs"}), false}, {other, false}};
  for (const Case& c : cases) {
    EXPECT_EQ(book.preApprovedForDecisionOptions(kMCPLaunchApprovalTool, plugin::LaunchGrantKey(c.spec), "",
                                                 HumanDecision::Fresh),
              c.covered)
        << plugin::LaunchGrantKey(c.spec);
  }
  // No tool approval mode lets a launch pass without the user.
  (void)book.setMode("yolo");
  EXPECT_FALSE(book.preApproved(kMCPLaunchApprovalTool, plugin::LaunchGrantKey(other), ""));
}

}  // namespace
}  // namespace qm::control
