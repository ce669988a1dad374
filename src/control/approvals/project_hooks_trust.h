// The user's say on a workspace's own hooks. A cloned repository's
// .quillmot/settings.json does not start programs on its own: the first turn
// of a session in a workspace whose hooks are not trusted asks the user once
// through the approval round trip (tool "hooks_trust", naming the workspace
// and its hook commands). Allowed always, the trust is kept per user for the
// files as they are now and the hooks run at once; allowed once, they run in
// this session and nothing is kept; declined, the answer is kept
// too, and the question comes back only when an entry changes or the user
// asks with "/hooks trust".
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::hook {
class Runner;
}

namespace qm::control {

class ApprovalCentre;
class MCPAdminControl;
class SessionCore;

inline constexpr std::string_view kHooksTrustApprovalTool = "hooks_trust";

// What the question goes through: the workspace's hooks, its folders, the
// approval round trip, and the sink of the notices that tell the outcome.
struct projectHooksTrustParts {
  std::shared_ptr<hook::Runner> runner;  // none: nothing to ask
  std::string workspaceRoot;
  std::string sessionDir;
  ApprovalCentre& approvals;
  SessionCore& core;
};

// Whether an earlier decline of the workspace's hooks keeps the question back.
enum class HooksTrustAsk {
  UnlessDeclined,  // the question of a session that starts
  EvenIfDeclined,  // the user asked to be asked again
};

// Asks when the workspace has untrusted hooks and ctx has a human to ask
// (it carries the session's launch approver). The outcome is told as a
// notice; false when there was nothing to ask.
bool askProjectHooksTrust(const projectHooksTrustParts& parts, const Context& ctx, HooksTrustAsk when);
// Whether the workspace has hooks that wait for trust.
bool projectHooksAwaitTrust(const projectHooksTrustParts& parts);
// The user's own request to be asked again: asked even after an earlier
// decline, on an approval task of mcp, not waited for (the answer comes as
// a notice). 0 when there was nothing to ask, 1 when asked.
Result<int> askProjectHooksTrustLater(const projectHooksTrustParts& parts, MCPAdminControl& mcp);

}  // namespace qm::control
