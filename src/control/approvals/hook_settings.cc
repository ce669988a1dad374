/*
 * Edits, tests and trusts hooks for one workspace, and turns the answers of permission-request
 * hooks into a step of an approval. Saving and trusting first write their record and then load
 * every source again into the runner, so running hooks follow what is on disk. MCP server trust
 * goes another way: the workspace's entries become launch specs, whose digests are granted in a
 * per-workspace store, and the hook runner is not involved.
 */
#include "control/approvals/hook_settings.h"

#include "control/approvals/approval_manager.h"
#include "config/load.h"
#include "config/storage.h"
#include "hook/trust.h"
#include "mcplaunch/mcplaunch.h"
#include "pluginspec/pluginspec.h"
#include "text/strings.h"

namespace qm::control {

hook::LoadOptions HookServices::loadOptions() const {
  hook::LoadOptions opts;
  opts.ProjectRoot = workspaceRoot;
  opts.StateRoot = stateRoot;
  return opts;
}

void HookServices::reload() const {
  // The whole set is loaded again rather than patched. Without a runner there is nothing to
  // refresh, and the saved files stand on their own.
  if (runner) runner->Replace(hook::LoadAll(loadOptions()));
}

hook::Inspection HookServices::InspectHooks() const { return hook::Inspect(loadOptions()); }

Result<> HookServices::SaveHooks(std::string_view scope, const hook::Settings& settings) const {
  if (scope == hook::kScopePlugin) return Failf("plugin hooks belong to their package; disable the plugin instead");
  // A failed save returns here, before the reload, so the runner keeps the hooks it had.
  QM_TRY(hook::Save(scope, workspaceRoot, settings.Hooks));
  reload();
  return Ok();
}

Result<hook::DryRunResult> HookServices::DryRunHook(const Context& ctx, const hook::HookConfig& config,
                                                    std::string_view event) const {
  const std::string cwd = workspaceRoot.empty() ? sessionDir : workspaceRoot;
  // The runner's own spawner is used when there is one, so a test run starts its process the way a
  // real hook would.
  QM_ASSIGN_OR_RETURN(hook::DryRunResult r,
                      hook::DryRun(ctx, event, cwd, runner ? runner->GetSpawner() : hook::Spawner(), config));
  // Testing is the user's own request; the result still says that the same
  // entry would not run on its own.
  for (const hook::Entry& e : InspectHooks().Entries) {
    const bool untrusted = std::find(e.Issues.begin(), e.Issues.end(), "untrusted") != e.Issues.end();
    // The tested config carries no link to a saved entry, so it is matched by event and trimmed
    // command: " exit 2 " finds a saved "exit 2". A command not saved yet matches nothing and is
    // not marked here.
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
  // The trust must be recorded before the reload, because the load is what leaves untrusted
  // project hooks out.
  QM_TRY(hook::TrustProjectHooks(workspaceRoot, stateRoot));
  reload();
  return Ok();
}

namespace {

// The workspace's own MCP servers as launch records, with the store of
// the user's grants for this workspace.
Result<std::pair<std::vector<plugin::Spec>, mcplaunch::ManagerPtr>> projectMCPServers(std::string_view root) {
  if (text::TrimSpace(root).empty()) return Fail(Error::New("no workspace: nothing to trust"));
  QM_ASSIGN_OR_RETURN(config::Config cfg, config::loadForRoot(root, true));
  pluginspec::Options o;
  o.LaunchManager = mcplaunch::ForWorkspace(config::storageRootDir("home"), root);
  o.ConfigSource = "workspace_config";
  std::vector<plugin::Spec> out;
  for (const config::PluginEntry& e : cfg.Plugins) {
    // Entries from other sources are skipped, so granting or revoking here touches only what the
    // workspace itself declares.
    if (e.Source.ProjectScoped()) out.push_back(pluginspec::FromEntry(root, e, o));
  }
  return std::make_pair(std::move(out), o.LaunchManager);
}

}  // namespace

Result<> HookServices::TrustProjectMCPServers() const {
  QM_ASSIGN_OR_RETURN(auto servers, projectMCPServers(workspaceRoot));
  const Time now = DefaultClock().Now();
  for (const plugin::Spec& s : servers.first) {
    // The grant is tied to a digest of the launch, not just to the name. The first failure ends
    // the loop, and servers granted before it stay granted.
    QM_TRY(servers.second->Grant(s.Name, s.ConfigSource, plugin::LaunchIdentityDigest(s), now));
  }
  return Ok();
}

Result<> HookServices::RevokeProjectMCPServersTrust() const {
  QM_ASSIGN_OR_RETURN(auto servers, projectMCPServers(workspaceRoot));
  // Revoking needs only the name, so it does not matter which digest was granted earlier.
  for (const plugin::Spec& s : servers.first) QM_TRY(servers.second->Revoke(s.Name));
  return Ok();
}

HookPermissionStep permissionRequestHookStep(const Context& ctx, hook::Runner* runner, std::string_view tool,
                                             std::string_view subject, std::string_view arguments,
                                             HumanDecision human) {
  if (!runner || tool == "exit_plan_mode") return HookPermissionStep::Prompt;
  const bool memory = tool == "remember" || tool == "forget";
  const auto [answer, reason] = runner->PermissionRequest(ctx, tool, memory ? std::string_view() : subject,
                                                          memory ? std::string_view() : arguments);
  (void)reason;
  // Deny is tested before the kind of request is looked at, so a hook can refuse even what only a
  // human may allow.
  if (answer == hook::PermissionAnswer::Deny) return HookPermissionStep::Deny;
  // The tool is checked as well as the human argument: a config_write passed as Optional still
  // ends in a prompt.
  if (answer == hook::PermissionAnswer::Allow && human == HumanDecision::Optional && !isFreshHumanTool(tool)) {
    return HookPermissionStep::Allow;
  }
  return HookPermissionStep::Prompt;
}

}  // namespace qm::control
