// The MCP manager: configured servers added, installed, connected, switched,
// disconnected and removed, with the files, the activation store, the host,
// the registry and the capability runtime kept in step.
#include <algorithm>
#include <chrono>
#include <map>

#include "config/edit/edit_plugins.h"
#include "config/load.h"
#include "config/mcp_json.h"
#include "control/services/mcp_manager.h"
#include "mcpdiag/auth_material.h"
#include "mcpdiag/install_result.h"
#include "plugin/launch_approval.h"
#include "plugin/lazy.h"
#include "plugin/oauth_removal.h"
#include "plugin/schema_cache.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {

namespace {

// Bounds the wait in liveTools, where a client already exists and only its tool list is asked for.
constexpr auto kLiveToolsWait = std::chrono::seconds(5);

// The install's own refusals and failed connects, as the front end shows
// them; a launch that waits for the user's approval asks for it.
mcpdiag::MCPInstallResult installResultFor(std::string_view name, const Error& err) {
  // InstallMCPServer tests for this exact "action_required" state to decide that the entry is kept
  // although nothing connected.
  if (err && Is(err, plugin::ErrLaunchApprovalRequired)) {
    return mcpdiag::MCPInstallResult{text::Trimmed(name), "action_required", 0, "authorize", err.Message()};
  }
  return mcpdiag::InstallResultForError(name, err);
}

// Connecting runs through connectSpec, which starts the client or reuses it, then replaceTools,
// which swaps the registry's tools under the server's prefix, and last the capability runtime.
// Registering on demand takes the same last two steps without starting a client. Whatever changes
// one of these stores has to bring the others along.
class mcpManager final : public MCPServices {
 public:
  // Host is dereferenced without a test throughout the class, so a missing one is refused here.
  // Registry and Capabilities may be absent and are tested before they are dereferenced.
  explicit mcpManager(MCPManagerOptions o) : o_(std::move(o)) {
    if (!o_.Host) throw std::invalid_argument("the MCP manager needs the runtime's host");
  }

  std::optional<plugin::HostView> Host() override { return o_.Host->View(); }
  const plugin::HostPtr& host() const { return o_.Host; }

  // Connects first and saves second, so a server that cannot be reached leaves no entry in the
  // user's file. The given source is overwritten, since the entry is saved as a user one whatever
  // it came from.
  Result<int> AddMCPServer(const config::PluginEntry& raw) override {
    config::PluginEntry entry = raw;
    entry.Source.value = std::string(config::MCPConfigSource::UserConfig);
    QM_ASSIGN_OR_RETURN(config::Config cfg, config::loadForRoot(o_.WorkspaceRoot, false));
    for (const config::PluginEntry& p : cfg.Plugins) {
      // The first entry of that name decides. One from a user source may be installed over; one
      // from any other source is refused, with that source named in the message.
      if (p.Name != entry.Name) continue;
      const std::string& src = p.Source.value;
      if (src != config::MCPConfigSource::UserConfig && src != config::MCPConfigSource::LegacyUserConfig) {
        return Fail(text::GoErrorf(
            "MCP server %q is already configured by %s; edit or remove that declaration before installing a global "
            "server with the same name",
            entry.Name, src));
      }
      break;
    }
    QM_ASSIGN_OR_RETURN(int count, connectMCPServer(entry));
    config::PluginSourceWrite saved = config::InstallUserPluginForRoot(o_.WorkspaceRoot, true, entry);
    // The server is already live at this point, so a failed save has to take it down again.
    if (saved.err) {
      (void)DisconnectMCPServer(entry.Name);
      return Fail(text::GoErrorf("saving MCP server config: %w", saved.err));
    }
    return count;
  }

  Result<int> ConnectMCPServer(const config::PluginEntry& entry) override { return connectMCPServer(entry); }

  // No client is started here. The capability runtime hears of the server only once its tools are
  // registered, so a failure leaves it untouched.
  Result<int> RegisterMCPServerOnDemand(const config::PluginEntry& entry) override {
    const plugin::Spec spec = mcpSpec(entry);
    QM_ASSIGN_OR_RETURN(int count, registerSpecOnDemand(spec));
    if (o_.Capabilities) o_.Capabilities->UpsertServer(entry, spec, true);
    return count;
  }

  // Refusals and failed connects come back as a result value for the front end; the error side is
  // for a failed save or a failed local confinement. The order is check, connect, persist, then
  // confine for the local scope, each later step undoing the earlier ones when it fails.
  Result<mcpdiag::MCPInstallResult> InstallMCPServer(const config::PluginEntry& raw, std::string_view scope) override {
    config::PluginEntry entry = raw;
    entry.Name = text::Trimmed(entry.Name);
    if (entry.Name.empty()) return installResultFor("", Error::New("需要一个服务名"));
    if (auto existing = configuredMCPServer(entry.Name); existing && *existing) {
      return installResultFor(
          entry.Name, Error::New(text::Sprintf("已经有一个叫 %q 的服务了（来自 %s）", entry.Name,
                                               (*existing)->Source.value)));
    }
    // Local scope needs an open project too, since its switch is stored for that project, even
    // though its entry goes into the user's file.
    const bool projectish = scope == kMCPScopeProject || scope == kMCPScopeLocal;
    if (projectish && text::TrimSpace(o_.WorkspaceRoot).empty()) {
      return installResultFor(entry.Name, Error::New("没有打开项目，装不了项目级的服务"));
    }
    // Only project scope writes a project declaration; the source set here later picks the branch
    // in persistMCPServer.
    entry.Source.value = std::string(scope == kMCPScopeProject ? config::MCPConfigSource::ProjectConfig
                                                               : config::MCPConfigSource::UserConfig);
    auto connected = connectMCPServer(entry);
    if (!connected) {
      mcpdiag::MCPInstallResult result = installResultFor(entry.Name, connected.error());
      // The entry is saved although nothing connected, because a later connect by name looks the
      // server up in the configuration.
      if (result.State == "action_required") {
        if (Error e = persistMCPServer(entry)) return Fail(e);
        return result;
      }
      // Nothing of a server that could not be reached stays behind.
      o_.Host->ClearFailure(entry.Name);
      (void)o_.Host->Remove(entry.Name);
      if (o_.Registry) (void)o_.Registry->RemovePrefix(mcpToolPrefix(entry.Name));
      return result;
    }
    if (Error e = persistMCPServer(entry)) {
      (void)DisconnectMCPServer(entry.Name);
      return Fail(e);
    }
    if (scope == kMCPScopeLocal) {
      if (Error e = confineMCPToThisProject(entry)) {
        (void)DisconnectMCPServer(entry.Name);
        // The entry is already on disk, so it is removed as well as disconnected. A failure of
        // that removal is joined to the first error, not put in its place.
        std::vector<Error> errs = {e};
        if (config::PluginSourceRemoval r = config::RemovePluginFromEffectiveSourceForRoot(o_.WorkspaceRoot, entry.Name);
            r.err) {
          errs.push_back(r.err);
        }
        return Fail(Error::Join(std::move(errs)));
      }
    }
    return mcpdiag::ReadyInstallResult(entry.Name, *connected);
  }

  Result<int> ConnectConfiguredMCPServer(std::string_view name) override {
    return ConnectConfiguredMCPServerAsking(o_.Life, name);
  }

  Result<int> ReconnectMCPServer(std::string_view name) override { return ReconnectMCPServerAsking(o_.Life, name); }

  // The name is matched as given, without trimming, unlike in the reconnect. The connect uses the
  // spec the approval returned, not a freshly built one.
  Result<int> ConnectConfiguredMCPServerAsking(const Context& ctx, std::string_view name) override {
    QM_ASSIGN_OR_RETURN(config::PluginEntry entry, requireConfigured(name, false));
    QM_ASSIGN_OR_RETURN(plugin::Spec spec, plugin::ApproveLaunchForUse(ctx, mcpSpec(entry)));
    return connectApprovedSpec(entry, spec);
  }

  // The order is approve, drop the old client and its tools, connect, and record a failure. The
  // old client has to go first: with it in place the host would answer ErrAlreadyConnected and
  // connectSpec would merely list the old connection's tools.
  Result<int> ReconnectMCPServerAsking(const Context& ctx, std::string_view raw) override {
    const std::string name = text::Trimmed(raw);
    QM_ASSIGN_OR_RETURN(config::PluginEntry entry, requireConfigured(name, true));
    // Asked before anything of the server goes: a decline leaves it as it was.
    auto approved = plugin::ApproveLaunchForUse(ctx, mcpSpec(entry));
    if (!approved) {
      // A decline is recorded as a failure only when no client is there, so a running server isn't
      // marked as failed by it.
      if (!o_.Host->HasClient(name)) o_.Host->RecordFailure(approved.error(), mcpSpec(entry));
      return Fail(approved.error());
    }
    o_.Host->ClearFailure(name);
    (void)o_.Host->Remove(name);
    if (o_.Registry) (void)o_.Registry->RemovePrefix(mcpToolPrefix(name));
    auto connected = connectApprovedSpec(entry, *approved);
    if (!connected) o_.Host->RecordFailure(connected.error(), mcpSpec(entry));
    return connected;
  }

  Result<bool> MCPServerEnabled(std::string_view name) const override {
    QM_ASSIGN_OR_RETURN(config::PluginEntry entry, requireConfigured(name, true));
    return o_.Store.IsEnabled(o_.WorkspaceRoot, entry);
  }

  // The switch is written before the server is touched, and the old override is read before the
  // write so it can be put back. Disabling disconnects at once; enabling only registers the tools
  // on demand.
  Error SetMCPServerEnabled(std::string_view name, std::string_view scope, bool enabled) override {
    auto entry = requireConfigured(name, true);
    if (!entry) return entry.error();
    auto previous = o_.Store.ServerOverride(o_.WorkspaceRoot, scope, *entry);
    if (!previous) return previous.error();
    if (auto set = o_.Store.SetServerEnabled(o_.WorkspaceRoot, scope, *entry, enabled); !set) return set.error();
    if (!enabled) {
      (void)DisconnectMCPServer(entry->Name);
      return Error();
    }
    auto registered = RegisterMCPServerOnDemand(*entry);
    if (registered) return Error();
    std::vector<Error> errs = {registered.error()};
    // An earlier override is written back, and where there was none the new one is cleared. With
    // no override at first and a failed registration, the scope ends without an override again
    // instead of with a stored "on".
    auto restored = *previous ? o_.Store.SetOverride(**previous) : o_.Store.ClearServer(o_.WorkspaceRoot, scope, *entry);
    if (!restored) errs.push_back(restored.error());
    return Error::Join(std::move(errs));
  }

  // After the clear, the store is asked again, because another scope or the entry's own default
  // may still decide. The live state then follows that answer: registered on demand or
  // disconnected.
  Error ClearMCPServerOverride(std::string_view name, std::string_view scope) override {
    auto entry = requireConfigured(name, true);
    if (!entry) return entry.error();
    if (auto cleared = o_.Store.ClearServer(o_.WorkspaceRoot, scope, *entry); !cleared) return cleared.error();
    auto enabled = o_.Store.IsEnabled(o_.WorkspaceRoot, *entry);
    if (!enabled) return enabled.error();
    if (*enabled) return ErrorOf(RegisterMCPServerOnDemand(*entry));
    (void)DisconnectMCPServer(entry->Name);
    return Error();
  }

  // The configuration and the activation store stay as they are. The last call reads the
  // configuration again: a server still declared is kept in the capability runtime as disabled,
  // one no longer declared is removed from it.
  bool DisconnectMCPServer(std::string_view raw) override {
    const std::string name = text::Trimmed(raw);
    if (o_.Capabilities) (void)o_.Capabilities->SetServerEnabled(name, false);
    const bool hostHad = o_.Host->Remove(name).second;
    const int removed = o_.Registry ? o_.Registry->RemovePrefix(mcpToolPrefix(name)) : 0;
    syncCapabilityRuntimeFromConfig(name, false);
    // True also when only registered tools went. A server known on demand has no client, so the
    // host reports false, but two removed tools still make the answer true.
    return hostHad || removed > 0;
  }

  // The client stays connected and the tools are suspended, not removed; replaceTools lifts the
  // suspension on the next connect or registration. False means there is no registry to act on.
  bool UnregisterMCPServerTools(std::string_view raw) override {
    const std::string name = text::Trimmed(raw);
    if (o_.Capabilities) (void)o_.Capabilities->SetServerEnabled(name, false);
    if (!o_.Registry) return false;
    (void)o_.Registry->SuspendPrefix(mcpToolPrefix(name));
    return true;
  }

  // The declaration goes first and the live server last, so a refusal or a failed file write
  // leaves a running server running. After that, the same name may still be declared in another
  // file, and that entry takes over.
  MCPRemoval RemoveMCPServer(std::string_view raw) override {
    const std::string name = text::Trimmed(raw);
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, true);
    if (!cfg) return {false, cfg.error()};
    // A package's server has no entry of its own to delete here, so the refusal names the plugin
    // that brings it.
    if (auto owner = cfg->PluginPackageOwner(name)) {
      return {false, text::GoErrorf("MCP server %q is managed by plugin %q; disable or remove the plugin instead", name,
                                    *owner)};
    }
    config::PluginSourceRemoval removal = config::RemovePluginFromEffectiveSourceForRoot(o_.WorkspaceRoot, name);
    if (removal.err) return {false, removal.err};
    if (!removal.removed) return {false, text::GoErrorf("no removable MCP server named %q", name)};
    // The switches of both scopes go with the entry. The store needs the removed entry for this,
    // so nothing is cleared when none was returned.
    if (removal.entry) {
      (void)o_.Store.ClearServer(o_.WorkspaceRoot, config::kScopeGlobal, *removal.entry);
      (void)o_.Store.ClearServer(o_.WorkspaceRoot, config::kScopeProject, *removal.entry);
    }
    // Must follow the removal from the file: the reload inside shows what is still declared. Its
    // error is kept and returned only at the end, after the live parts are taken down.
    auto [remaining, reconcileErr] = reconcileRemovedMCPState(name);

    if (o_.Capabilities) (void)o_.Capabilities->RemoveServer(name);
    const bool disconnected = o_.Host->Remove(name).second;
    if (o_.Registry) (void)o_.Registry->RemovePrefix(mcpToolPrefix(name));

    if (remaining) {
      // The entry's own default stands when the store gives no answer.
      bool enabled = remaining->ShouldAutoStart();
      if (auto answer = o_.Store.IsEnabled(o_.WorkspaceRoot, *remaining)) enabled = *answer;
      if (enabled) {
        (void)RegisterMCPServerOnDemand(*remaining);
      } else if (o_.Capabilities) {
        o_.Capabilities->UpsertServer(*remaining, mcpSpec(*remaining), false);
      }
    } else {
      syncCapabilityRuntimeFromConfig(name, std::nullopt);
    }
    // An error here does not mean the server is still there: the declaration and the client are
    // already gone when it is returned.
    return {disconnected, reconcileErr};
  }

  // All entries are written first, then each is connected by itself, so one failure doesn't stop
  // the rest. With three entries, one shadowed by a project, one already connected and one
  // unreachable, the counts end at Skipped 2, Connected 0 and Failed 1.
  Result<MCPImportCounts> ImportMCPEntries(const std::vector<config::PluginEntry>& entries) override {
    std::vector<config::PluginEntry> given = entries;
    for (config::PluginEntry& e : given) e.Source.value = std::string(config::MCPConfigSource::UserConfig);
    auto imported = config::importMCPEntries(given);
    if (!imported) return Fail(imported.error());
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, true);
    if (!cfg) return Fail(cfg.error());
    std::map<std::string, config::PluginEntry, std::less<>> byName;
    // A later entry of the same name replaces an earlier one in the map.
    for (const config::PluginEntry& p : cfg->Plugins) byName[p.Name] = p;
    MCPImportCounts out{imported->given, imported->added, imported->updated, 0, 0, 0};
    for (const config::PluginEntry& e : given) {
      auto it = byName.find(e.Name);
      if (it == byName.end() || it->second.Source.value != config::MCPConfigSource::UserConfig) {
        ++out.Skipped;  // a project declaration of that name shadows it
        continue;
      }
      // A running client is left alone, even if the import changed its entry; only the capability
      // runtime takes the new record.
      if (o_.Host->HasClient(e.Name)) {
        if (o_.Capabilities) o_.Capabilities->UpsertServer(it->second, mcpSpec(it->second), true);
        ++out.Skipped;
        continue;
      }
      // Tests for success, not for the count: a server that connects with zero tools is still
      // Connected. The entry is the one loaded back from the configuration, not the one given.
      if (AddMCPServer(it->second)) {
        ++out.Connected;
      } else {
        ++out.Failed;
      }
    }
    return out;
  }

  std::vector<std::string> ConfiguredMCPNames() const override {
    std::vector<std::string> out;
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, false);
    if (!cfg) return out;
    for (const config::PluginEntry& p : cfg->Plugins) out.push_back(p.Name);
    return out;
  }

  // Servers registered on demand are listed too, since their tools are in the registry but the
  // host holds no client yet.
  std::vector<std::string> DisconnectedMCPNames() const override {
    std::vector<std::string> out;
    for (std::string& name : ConfiguredMCPNames()) {
      if (!o_.Host->HasClient(name)) out.push_back(std::move(name));
    }
    return out;
  }

  std::vector<MCPServerState> ConfiguredMCPServers() const override {
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, false);
    if (!cfg) return {};
    return mcpServerStates(cfg->Plugins, o_.WorkspaceRoot, o_.Store, o_.Launch);
  }

  // nullopt means there is no registry, an empty map that no MCP tool is registered. Bindings of
  // servers a, a and b give a 2 and b 1; a server without tools has no key.
  std::optional<std::map<std::string, int>> MCPCatalogTools() const override {
    if (!o_.Registry) return std::nullopt;
    std::map<std::string, int> out;
    for (const tool::MCPBinding& b : o_.Registry->MCPBindings()) ++out[b.Server];
    return out;
  }

 private:
  // The launch record the host starts: the identity record with this
  // runtime's time-outs, isolation and authorisation.
  plugin::Spec mcpSpec(const config::PluginEntry& entry) const {
    plugin::Spec s = mcpIdentitySpec(entry, o_.WorkspaceRoot, o_.Launch);
    if (o_.Stderr) s.Stderr = o_.Stderr;
    // Only a default: a mode set by the entry stays.
    if (s.ProcessMode.empty()) s.ProcessMode = std::string(plugin::kProcessModeHost);
    return s;
  }

  // The configured entry of that exact name (runtime form); nullopt for none.
  Result<std::optional<config::PluginEntry>> configuredMCPServer(std::string_view name) const {
    QM_ASSIGN_OR_RETURN(config::Config cfg, config::loadForRoot(o_.WorkspaceRoot, true));
    for (const config::PluginEntry& p : cfg.Plugins) {
      if (p.Name == name) return std::optional<config::PluginEntry>(p);
    }
    return std::optional<config::PluginEntry>();
  }

  Result<config::PluginEntry> requireConfigured(std::string_view raw, bool trim) const {
    const std::string name = trim ? text::Trimmed(raw) : std::string(raw);
    QM_ASSIGN_OR_RETURN(std::optional<config::PluginEntry> entry, configuredMCPServer(name));
    if (!entry) return Fail(text::GoErrorf("no configured MCP server named %q", name));
    return *entry;
  }

  // Replaces the server's tools in the registry with these, lifting a suspension.
  int replaceTools(const std::string& name, const std::vector<tool::ToolPtr>& tools) {
    if (o_.Registry) {
      const std::string prefix = mcpToolPrefix(name);
      // The suspension is lifted first, as the prefix may have been suspended by
      // UnregisterMCPServerTools. The old tools are removed before the new are added, so a tool
      // the server no longer offers doesn't linger.
      o_.Registry->ResumePrefix(prefix);
      (void)o_.Registry->RemovePrefix(prefix);
      for (const tool::ToolPtr& t : tools) o_.Registry->Add(t);
    }
    // The number of tools given, also when there is no registry to add them to.
    return static_cast<int>(tools.size());
  }

  Result<std::vector<tool::ToolPtr>> liveTools(const std::string& name) {
    // Derived from the runtime's own context, so the wait ends with the runtime or after the
    // time-out, whichever is first.
    auto [ctx, cancel] = WithTimeout(o_.Life, kLiveToolsWait);
    auto tools = o_.Host->ToolsFor(ctx, name);
    cancel();
    return tools;
  }

  // An existing client counts as success: its current tools are listed and registered afresh. Both
  // contexts are the runtime's, so the client doesn't depend on the caller's ctx, which in the
  // Asking methods covers only the approval.
  Result<int> connectSpec(const plugin::Spec& spec) {
    auto tools = o_.Host->AddWithLifecycle(o_.Life, o_.Life, spec);
    if (!tools) {
      if (!Is(tools.error(), plugin::ErrAlreadyConnected)) return Fail(tools.error());
      tools = liveTools(spec.Name);
      if (!tools) return Fail(tools.error());
    }
    return replaceTools(spec.Name, *tools);
  }

  Result<int> connectMCPServer(const config::PluginEntry& entry) { return connectApprovedSpec(entry, mcpSpec(entry)); }

  // The spec is passed in and not rebuilt, so an approved one reaches the host as approved.
  Result<int> connectApprovedSpec(const config::PluginEntry& entry, const plugin::Spec& spec) {
    QM_ASSIGN_OR_RETURN(int count, connectSpec(spec));
    if (o_.Capabilities) o_.Capabilities->UpsertServer(entry, spec, true);
    return count;
  }

  // With a client present its live tools are registered. Otherwise lazy tools are built from the
  // cached schema, and a missing cache is passed on as nullopt.
  Result<int> registerSpecOnDemand(const plugin::Spec& spec) {
    if (o_.Host->HasClient(spec.Name)) {
      QM_ASSIGN_OR_RETURN(std::vector<tool::ToolPtr> tools, liveTools(spec.Name));
      return replaceTools(spec.Name, tools);
    }
    const std::optional<plugin::CachedSchema> cached = plugin::LoadCachedSchemaForSpec(spec);
    return replaceTools(spec.Name, plugin::LazyToolset(cached, o_.Host, o_.Registry, o_.Life, false, spec));
  }

  // Writes the entry and its global switch together, and undoes the entry when the switch fails.
  // Which file is written depends on the source the caller has set.
  Error persistMCPServer(const config::PluginEntry& entry) {
    const bool autoStart = entry.ShouldAutoStart();
    if (entry.Source.value == config::MCPConfigSource::UserConfig) {
      // The user file's write and its global switch, the file put back when the switch fails.
      config::PluginSourceWrite w = config::InstallUserPluginForRoot(o_.WorkspaceRoot, autoStart, entry);
      return w.err ? text::GoErrorf("保存配置: %w", w.err) : Error();
    }
    if (config::PluginSourceWrite w = config::UpsertPluginInSourceForRoot(o_.WorkspaceRoot, entry); w.err) {
      return text::GoErrorf("保存配置: %w", w.err);
    }
    // An entry that doesn't start by itself gets its global switch cleared, not set to off, so its
    // own default decides.
    auto switched = autoStart ? o_.Store.SetServerEnabled(o_.WorkspaceRoot, config::kScopeGlobal, entry, true)
                              : o_.Store.ClearServer(o_.WorkspaceRoot, config::kScopeGlobal, entry);
    if (switched) return Error();
    std::vector<Error> errs = {switched.error()};
    if (config::PluginSourceRemoval r = config::RemovePluginFromEffectiveSourceForRoot(o_.WorkspaceRoot, entry.Name);
        r.err) {
      errs.push_back(r.err);
    }
    return Error::Join(std::move(errs));
  }

  // Two switches make a local server: off globally, on for this project. The project switch is
  // written last, so a failure between the two leaves the server off and not on everywhere.
  Error confineMCPToThisProject(const config::PluginEntry& entry) {
    if (auto off = o_.Store.SetServerEnabled(o_.WorkspaceRoot, config::kScopeGlobal, entry, false); !off) {
      return off.error();
    }
    if (auto on = o_.Store.SetServerEnabled(o_.WorkspaceRoot, config::kScopeProject, entry, true); !on) {
      return on.error();
    }
    return Error();
  }

  // The entry of that name another file still declares, and what became of
  // the server's stored sign-in: it survives only for the same resource.
  std::pair<std::optional<config::PluginEntry>, Error> reconcileRemovedMCPState(const std::string& name) {
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, true);
    if (!cfg) return {std::nullopt, text::GoErrorf("reload MCP configuration after removing %q: %w", name, cfg.error())};
    std::optional<config::PluginEntry> remaining;
    for (const config::PluginEntry& p : cfg->Plugins) {
      if (p.Name == name) {
        remaining = p;
        break;
      }
    }
    // Without a state home there is no sign-in directory to work on, but the remaining entry is
    // still returned, as RemoveMCPServer needs it.
    if (text::TrimSpace(o_.Launch.StateHome).empty()) return {remaining, Error()};
    // Stays empty when no entry remains, so no resource is named whose sign-in should be kept.
    std::string resource;
    if (remaining) {
      // The expanded form is used because the resource is worked out from the type, URL, headers
      // and environment.
      const config::PluginEntry e = remaining->ExpandedPlugin();
      resource = mcpdiag::HTTPMCPOAuthResource(e.Type, e.URL, mcpdiag::HasAuthConfig(e.Headers, e.Env, e.URL));
    }
    plugin::Spec spec;
    spec.Name = name;
    spec.StateDir = pluginspec::MCPStateDir(o_.Launch.StateHome, o_.WorkspaceRoot, name);
    if (auto r = plugin::ReconcileHTTPMCPOAuthAfterRemoval(resource, spec); !r) {
      return {remaining, text::GoErrorf("reconcile OAuth state after removing MCP server %q: %w", name, r.error())};
    }
    return {remaining, Error()};
  }

  // A given value forces the switch. nullopt asks the store and falls back to the entry's default
  // when the store fails. A server no longer declared is removed from the capability runtime.
  void syncCapabilityRuntimeFromConfig(std::string_view raw, std::optional<bool> enabled) {
    if (!o_.Capabilities) return;
    const std::string name = text::Trimmed(raw);
    auto cfg = config::loadForRoot(o_.WorkspaceRoot, true);
    // With an unreadable configuration it can't be told whether the server is still declared, so
    // the runtime's record stays as it is.
    if (!cfg) return;
    for (const config::PluginEntry& p : cfg->Plugins) {
      if (text::Trimmed(p.Name) != name) continue;
      bool on = p.ShouldAutoStart();
      if (enabled) {
        on = *enabled;
      } else if (auto answer = o_.Store.IsEnabled(o_.WorkspaceRoot, p)) {
        on = *answer;
      }
      o_.Capabilities->UpsertServer(p, mcpSpec(p), on);
      return;
    }
    (void)o_.Capabilities->RemoveServer(name);
  }

  MCPManagerOptions o_;
};

}  // namespace

// The closing underscores keep names apart when tools are removed by prefix: "mcp__git__" doesn't
// match a tool under "mcp__github__". Adding, suspending and removing have to use this same
// function to meet the same tools.
std::string mcpToolPrefix(std::string_view server) { return "mcp__" + plugin::normalizeName(server) + "__"; }

// The base that mcpSpec adds its stderr and process mode to; mcpServerStates uses it as it is.
plugin::Spec mcpIdentitySpec(const config::PluginEntry& entry, std::string_view root,
                             const pluginspec::Options& launch) {
  // A workspace file's server is never authorised by its source alone: it
  // waits for the user's approval of exactly this launch.
  return pluginspec::FromEntry(root, entry, launch);
}

// Built from the configuration, the store and the schema cache alone, so servers that aren't
// running are described too and none is started.
std::vector<MCPServerState> mcpServerStates(const std::vector<config::PluginEntry>& entries, std::string_view root,
                                            const config::ActivationStore& store, const pluginspec::Options& launch) {
  std::vector<MCPServerState> out;
  out.reserve(entries.size());
  // The store is read once for the whole list.
  const auto switches = store.ServerResolverFor(root);
  for (const config::PluginEntry& e : entries) {
    MCPServerState st;
    st.Entry = e;
    // If the store can't be read, the entries' defaults are shown and no override is reported; the
    // list itself doesn't fail.
    st.Enabled = switches ? switches->Enabled(e) : e.ShouldAutoStart();
    st.LocalOverride = switches && switches->HasProjectSwitch(e.Name);
    const plugin::Spec spec = mcpIdentitySpec(e, root, launch);
    // Accepts a cached schema saved under another key, so a server whose launch settings changed
    // still shows its last known tools, marked Stale. Without a cached schema the tools are empty
    // and Stale isn't set here.
    const plugin::CachedSchemaLookup cached = plugin::LoadCachedSchemaFactsAny(spec.Name, plugin::SchemaCacheKey(spec));
    if (cached.found && cached.schema) {
      st.Description = cached.schema->Instructions;
      for (const plugin::CachedTool& t : cached.schema->Tools) {
        st.Tools.push_back(plugin::ToolInfo{t.Name, t.Description, t.ReadOnly, t.Destructive, ""});
      }
      st.Stale = !cached.keyMatches;
    }
    out.push_back(std::move(st));
  }
  return out;
}

std::shared_ptr<MCPServices> NewMCPManager(MCPManagerOptions o) { return std::make_shared<mcpManager>(std::move(o)); }

// Null for an MCPServices that isn't this manager, so callers have to test the result.
plugin::HostPtr MCPHostOf(const MCPServices& services) {
  const auto* m = dynamic_cast<const mcpManager*>(&services);
  return m ? m->host() : nullptr;
}

}  // namespace qm::control
