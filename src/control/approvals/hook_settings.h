// The hook operations of the settings page, bound to the controller's
// workspace and to the runtime's hook runner: inspect, save, test-run, the
// settings path of a scope, and trusting the workspace's own hooks. Also the
// permission-request hook step of an approval round trip.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "control/approvals/approval_manager.h"
#include "hook/hook.h"
#include "hook/inspect.h"
#include "hook/runner.h"

namespace qm::control {

struct HookServices {
  std::string workspaceRoot;             // may be empty
  std::string sessionDir;                // the test-run folder without a workspace
  std::shared_ptr<hook::Runner> runner;  // may be absent
  std::string stateRoot;                 // of the trust record; empty: the configured one

  hook::Inspection InspectHooks() const;
  // Writes one scope and hands every source's hooks to the runner anew.
  Result<> SaveHooks(std::string_view scope, const hook::Settings& settings) const;
  Result<hook::DryRunResult> DryRunHook(const Context& ctx, const hook::HookConfig& config,
                                        std::string_view event) const;
  std::string HookSettingsPath(std::string_view scope) const;
  // The user's say that the workspace's hooks, as they are now, may run.
  Result<> TrustProjectHooks() const;
  // The user's say that the workspace's own MCP servers (its quillmot.toml
  // and .mcp.json entries), as configured now, may start; a server whose
  // launch changes afterwards needs this again.
  Result<> TrustProjectMCPServers() const;
  Result<> RevokeProjectMCPServersTrust() const;

 private:
  hook::LoadOptions loadOptions() const;
  void reload() const;
};

// What the permission-request hooks decide before the user is asked.
enum class HookPermissionStep { Prompt, Allow, Deny };

// Runs the hooks for one approval request. A deny refuses without a prompt;
// an allow skips the prompt only for an ordinary request: a fresh or
// require-human request, or one of the fresh-human tools (a configuration
// write, a sandbox escape), still goes to the user. "exit_plan_mode" never
// runs the hooks; "remember" and "forget" show the hooks only the tool name.
HookPermissionStep permissionRequestHookStep(const Context& ctx, hook::Runner* runner, std::string_view tool,
                                             std::string_view subject, std::string_view arguments, HumanDecision human);

}  // namespace qm::control
