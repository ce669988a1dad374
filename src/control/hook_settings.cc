#include "control/hook_settings.h"

#include "control/approval_manager.h"
#include "hook/trust.h"
#include "text/strings.h"

namespace qm::control {

hook::LoadOptions HookServices::loadOptions() const {
  hook::LoadOptions opts;
  opts.ProjectRoot = workspaceRoot;
  opts.StateRoot = stateRoot;
  return opts;
}

void HookServices::reload() const {
  if (runner) runner->Replace(hook::LoadAll(loadOptions()));
}

hook::Inspection HookServices::InspectHooks() const { return hook::Inspect(loadOptions()); }

Result<> HookServices::SaveHooks(std::string_view scope, const hook::Settings& settings) const {
  if (scope == hook::kScopePlugin) return Failf("plugin hooks belong to their package; disable the plugin instead");
  QM_TRY(hook::Save(scope, workspaceRoot, settings.Hooks));
  reload();
  return Ok();
}

Result<hook::DryRunResult> HookServices::DryRunHook(const Context& ctx, const hook::HookConfig& config,
                                                    std::string_view event) const {
  const std::string cwd = workspaceRoot.empty() ? sessionDir : workspaceRoot;
  QM_ASSIGN_OR_RETURN(hook::DryRunResult r,
                      hook::DryRun(ctx, event, cwd, runner ? runner->GetSpawner() : hook::Spawner(), config));
  // Testing is the user's own request; the result still says that the same
  // entry would not run on its own.
  for (const hook::Entry& e : InspectHooks().Entries) {
    const bool untrusted = std::find(e.Issues.begin(), e.Issues.end(), "untrusted") != e.Issues.end();
    if (untrusted && e.Event == event && text::TrimSpace(e.Command) == text::TrimSpace(config.Command)) {
      r.Untrusted = true;
    }
  }
  return r;
}

std::string HookServices::HookSettingsPath(std::string_view scope) const {
  return hook::SettingsPath(scope, workspaceRoot);
}

Result<> HookServices::TrustProjectHooks() const {
  QM_TRY(hook::TrustProjectHooks(workspaceRoot, stateRoot));
  reload();
  return Ok();
}

HookPermissionStep permissionRequestHookStep(const Context& ctx, hook::Runner* runner, std::string_view tool,
                                             std::string_view subject, std::string_view arguments, bool fresh,
                                             bool requireHuman) {
  if (!runner || tool == "exit_plan_mode") return HookPermissionStep::Prompt;
  const bool memory = tool == "remember" || tool == "forget";
  const auto [answer, reason] = runner->PermissionRequest(ctx, tool, memory ? std::string_view() : subject,
                                                          memory ? std::string_view() : arguments);
  (void)reason;
  if (answer == hook::PermissionAnswer::Deny) return HookPermissionStep::Deny;
  if (answer == hook::PermissionAnswer::Allow && !fresh && !requireHuman && !isFreshHumanTool(tool)) {
    return HookPermissionStep::Allow;
  }
  return HookPermissionStep::Prompt;
}

}  // namespace qm::control
