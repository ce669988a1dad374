// The launch approvals of the MCP servers a workspace declares: the first
// use of such a server in a session asks the user through the session's
// approval round trip (tool "mcp_launch", naming the server, what it runs
// and the workspace). Allowed once, the start goes ahead; for the session,
// this exact launch passes until the session ends; persistently, the grant
// is kept in the launch authorisation store for this launch's digest, so a
// changed command asks again. Only a human answers: no tool approval mode
// or hook allows it.
#pragma once

#include <memory>
#include <string>

#include "plugin/launch_approval.h"

namespace qm::control {

class ApprovalCentre;
class SessionCore;

inline constexpr std::string_view kMCPLaunchApprovalTool = "mcp_launch";

class mcpLaunchApprover final : public plugin::LaunchApprover {
 public:
  // Asks through approvals, tells the outcome through core, while owner lives.
  mcpLaunchApprover(std::weak_ptr<void> owner, ApprovalCentre& approvals, SessionCore& core)
      : owner_(std::move(owner)), approvals_(approvals), core_(core) {}
  Error ApproveLaunch(const Context& ctx, const plugin::Spec& spec) override;

 private:
  const std::weak_ptr<void> owner_;
  ApprovalCentre& approvals_;
  SessionCore& core_;
};

// What the approval card shows: the server and what starting it runs or reaches.
std::string mcpLaunchSubject(const plugin::Spec& spec);

}  // namespace qm::control
