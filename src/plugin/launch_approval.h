// The user's say on the launch of a server the workspace declared. A
// cloned repository's .mcp.json or quillmot.toml never starts a program on
// its own word: its first use asks the approver that the call's context
// carries (the session's approval round trip), and without one the start is
// refused as before.
#pragma once

#include <memory>

#include "base/context.h"
#include "base/error.h"
#include "plugin/spec.h"

namespace qm::plugin {

class LaunchApprover {
 public:
  virtual ~LaunchApprover() = default;
  // No error: the user allowed this launch now (the approver keeps the
  // session or persistent grant the user chose). An error: declined, or no
  // answer came; it names the server.
  virtual Error ApproveLaunch(const Context& ctx, const Spec& spec) = 0;
};

// One launch as a key: source, server and launch digest.
std::string LaunchGrantKey(const Spec& spec);

// "the user declined to start the MCP server": in the chain of a declined launch.
extern const Error ErrLaunchDeclined;

// A launch allowed or declined under the returned context is not asked
// again there.
Context WithLaunchApprover(const Context& ctx, std::shared_ptr<LaunchApprover> approver);
std::shared_ptr<LaunchApprover> LaunchApproverFrom(const Context& ctx);

// Whether the record still waits for the user: it needs an approval and no
// stored grant covers this exact launch.
bool LaunchAwaitsApproval(const Context& ctx, const Spec& spec);

// The record authorised for a use now: as given when it needs no approval
// or a stored grant covers it, else once the approver in ctx allowed it.
// Without an approver, the refusal of authorizeSpecLaunch.
Result<Spec> ApproveLaunchForUse(const Context& ctx, Spec spec);

}  // namespace qm::plugin
