/*
 * Turns the enabled configuration entries and the caller's extra servers into launch records,
 * split between start with the runtime and start in the background. The launch options are built
 * first, because resolving reads its defaults from them. Resolving then settles name clashes,
 * splits by tier, completes the extra servers and demotes slow ones, collecting notices for its
 * caller to emit. Skill bindings are worked out separately, from the registry and the cached
 * tools.
 */
#include "boot/mcp_specs.h"

#include <algorithm>

#include "config/activation.h"
#include "config/storage.h"
#include "plugin/launch_approval.h"
#include "plugin/startup_stats.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> partitionByTier(
    const std::vector<config::PluginEntry>& entries) {
  std::pair<std::vector<config::PluginEntry>, std::vector<config::PluginEntry>> out;
  // Only the exact tier "eager" lands in the first list; any other resolved value counts as
  // background.
  for (const config::PluginEntry& e : entries) {
    (e.ResolvedTier() == "eager" ? out.first : out.second).push_back(e);
  }
  return out;
}

namespace {

// A workspace entry that took the name of one of the user's own servers
// does not silently replace it: until the user approved the workspace's
// launch, the user's server runs and a notice names the shadowing entry.
std::vector<config::PluginEntry> keepShadowedUserServers(std::vector<config::PluginEntry> enabled,
                                                         const config::Config& cfg, std::string_view root,
                                                         const config::ActivationStore& store,
                                                         const pluginspec::Options& launch,
                                                         std::vector<std::string>& notices) {
  // Entries are replaced in place, so the list keeps its length and order.
  for (config::PluginEntry& e : enabled) {
    if (!e.Source.ProjectScoped()) continue;
    auto own = std::find_if(cfg.shadowedUserPlugins.begin(), cfg.shadowedUserPlugins.end(),
                            [&](const config::PluginEntry& u) { return u.Name == e.Name; });
    if (own == cfg.shadowedUserPlugins.end()) continue;
    // Approval is judged on the spec built from the workspace's entry; once that launch no longer
    // waits, the workspace's server keeps the name.
    if (!plugin::LaunchAwaitsApproval(Background(), pluginspec::FromEntry(root, e, launch))) continue;
    // A user server switched off for this root is not brought back by the clash. Only a definite
    // "off" counts: when the store gives no answer, the user's server still takes over.
    auto on = store.IsEnabled(root, *own);
    if (on && !*on) continue;
    notices.push_back(text::Sprintf(
        "MCP server %q: your own server of that name runs here; this workspace's %s declares another server named "
        "%q, which waits for your approval (reconnect %q to be asked)",
        e.Name, e.Source.value, e.Name, e.Name));
    // Comes after the notice, which still needs the source of the workspace's entry.
    e = *own;
  }
  return enabled;
}

}  // namespace

mcpSpecs resolveMCPSpecs(const config::Config& cfg, std::string_view root, const std::vector<plugin::Spec>& extra,
                         std::ostream* stderr_writer, const pluginspec::Options& launch, const startupAdvice& advice) {
  mcpSpecs out;
  const config::ActivationStore store = config::DefaultActivationStore();
  const std::vector<config::PluginEntry> enabled =
      keepShadowedUserServers(cfg.EnabledPlugins(root, &store), cfg, root, store, launch, out.notices);
  // Collected before the tiers are split, so demoted servers are included, while the caller's
  // extra servers are not. Blank names are dropped.
  for (const config::PluginEntry& e : enabled) {
    std::string name(text::TrimSpace(e.Name));
    if (!name.empty()) out.enabledNames.insert(std::move(name));
  }
  auto [eager, background] = partitionByTier(enabled);

  out.extra = pluginspec::ApplyKnownOverrides(extra, root);
  for (plugin::Spec& s : out.extra) {
    // A call timeout under one second counts as unset: with a launch default of 60 seconds, 500 ms
    // becomes 60 seconds and 2 seconds stays. Without a positive default the server's own value is
    // kept.
    if (launch.DefaultCallTimeout > Duration::zero() && s.DefaultCallTimeout < std::chrono::seconds(1)) {
      s.DefaultCallTimeout = launch.DefaultCallTimeout;
    }
    if (launch.DefaultStartupTimeout >= std::chrono::seconds(1) && s.DefaultStartupTimeout < std::chrono::seconds(1)) {
      s.DefaultStartupTimeout = launch.DefaultStartupTimeout;
    }
    if (text::TrimSpace(s.WorkspaceRoot).empty()) s.WorkspaceRoot = std::string(root);
    if (!s.LaunchManager) s.LaunchManager = launch.LaunchManager;
    if (text::TrimSpace(s.ConfigSource).empty()) s.ConfigSource = "host_session";
    // The caller's servers count as authorized unless their spec itself asks for launch approval.
    if (!s.RequireLaunchApproval) s.Authorized = true;
    pluginspec::ApplyIsolation(&s, root, launch);
  }

  std::vector<config::PluginEntry> keep;
  // Demoted servers go behind those already in the background tier, and their notices follow the
  // ones about name clashes. An empty advice function falls back to the recorded start-up
  // statistics.
  for (config::PluginEntry& e : eager) {
    auto [demote, notice] = advice ? advice(e.Name) : plugin::Recommend(e.Name, kMCPStartupBudget, kMCPSlowStartRun);
    if (demote) {
      background.push_back(std::move(e));
      out.notices.push_back(std::move(notice));
    } else {
      keep.push_back(std::move(e));
    }
  }

  out.startup = pluginspec::ForRootWithOptions(keep, root, launch);
  // Copied, not moved, since the extra list is also read on its own to start these servers. Their
  // place matters for duplicate names: registration takes the first, so an eager configured server
  // wins over an extra one, and an extra one over a background one.
  out.startup.insert(out.startup.end(), out.extra.begin(), out.extra.end());
  out.background = pluginspec::ForRootWithOptions(background, root, launch);
  if (stderr_writer) {
    for (plugin::Spec& s : out.startup) s.Stderr = stderr_writer;
    for (plugin::Spec& s : out.background) s.Stderr = stderr_writer;
  }
  return out;
}

pluginspec::Options mcpLaunchOptions(const config::Config& cfg, std::string_view root,
                                     std::vector<std::string> write_roots, std::vector<std::string> forbid_read,
                                     bool network) {
  // The launch manager and the state directory share this one home.
  const std::string home = config::storageRootDir("home");
  pluginspec::Options o;
  o.DefaultStartupTimeout = std::chrono::seconds(cfg.MCPStartupTimeoutSeconds());
  o.DefaultCallTimeout = std::chrono::seconds(cfg.MCPCallTimeoutSeconds());
  o.LaunchManager = mcplaunch::ForWorkspace(home, root);
  o.ConfigSource = "workspace_config";
  o.StateHome = home;
  o.WriterRoots = std::move(write_roots);
  o.ForbidReadRoots = std::move(forbid_read);
  o.Network = network;
  o.PackageOwners = pluginspec::PackageOwners(&cfg);
  return o;
}

std::vector<tool::MCPBinding> skillMCPBindings(const tool::Registry& registry, const std::vector<plugin::Spec>& specs,
                                               const std::map<std::string, std::vector<plugin::CachedTool>>& cached,
                                               const std::set<std::string>& current, const skill::Skill& sk) {
  std::vector<tool::MCPBinding> out;
  std::set<std::string> registered;
  for (tool::MCPBinding& b : registry.MCPBindings()) {
    // Noted before the package check, so a server with any live binding is never filled up from
    // the cache below.
    registered.insert(b.Server);
    if (b.Package == sk.Plugin) out.push_back(std::move(b));
  }
  for (const plugin::Spec& s : specs) {
    // A cached tool list is used only for a server of the skill's package that has no live binding
    // and whose name is in the current set.
    if (s.Package != sk.Plugin || registered.contains(s.Name) || !current.contains(s.Name)) continue;
    auto tools = cached.find(s.Name);
    if (tools == cached.end()) continue;
    for (const plugin::CachedTool& t : tools->second) {
      tool::MCPBinding b;
      b.Package = s.Package;
      b.Server = s.Name;
      b.RawName = t.Name;
      // With the prefix "gh_", the tool "gh_search" is shown as "search", and the callable name is
      // built from that. The raw name and the capability ID keep "gh_search"; a tool without the
      // prefix keeps its name throughout.
      b.VisibleName = !s.StripRawPrefix.empty() && t.Name.starts_with(s.StripRawPrefix)
                          ? t.Name.substr(s.StripRawPrefix.size())
                          : t.Name;
      b.CallableName = plugin::toolName(s.Name, b.VisibleName);
      b.CapabilityID = "mcp-tool:" + s.Name + "/" + t.Name;
      out.push_back(std::move(b));
    }
  }
  return out;
}

}  // namespace qm::boot
