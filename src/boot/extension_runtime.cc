/*
 * Gathers the host's tools, skills, slash commands, hooks and MCP servers into one contribution
 * list, builds a snapshot and runtime set from it, and lays a component graph, a plan and
 * lifecycle states over the result. buildExtensionRuntime drives the order: the snapshot comes
 * first because the graph reads its MCP servers from the snapshot's catalog, and the plan needs
 * that graph. The sidecar manager is shared along the way: assembleLegacySnapshot hands it to the
 * runtime set or releases it, and a dispatcher that comes back set tells buildExtensionRuntime
 * that the manager is still in use.
 */
#include "boot/extension_runtime.h"

#include <algorithm>
#include <set>

#include <nlohmann/json.hpp>

#include "extension/scope.h"
#include "extension/slots.h"
#include "extension_dispatch/payload.h"
#include "extension_snapshot/adapters.h"
#include "hash/hash.h"
#include "json/encode.h"
#include "log/log.h"
#include "pluginpkg/installed.h"
#include "text/strings.h"
#include "tool/contract.h"

namespace qm::boot {
namespace {

// The version under which the host describes what it provides.
constexpr std::string_view kHostCapabilityVersion = "v1";

// Which launch an MCP server is: what runs or where it is reached. The
// values of its environment and headers stay out, since they may be secrets.
std::string mcpLaunchIdentity(const plugin::Spec& spec) {
  // The JSON keeps its keys in the order they are set here, so moving, renaming or adding one
  // changes the hash of every server.
  nlohmann::ordered_json j;
  j["name"] = spec.Name;
  j["type"] = spec.Type;
  j["command"] = spec.Command;
  j["args"] = spec.Args;
  j["url"] = spec.URL;
  // Only names are hashed: a new token under the same header leaves the identity as it was, while
  // an added variable or header changes it.
  std::vector<std::string> envKeys, headerKeys;
  for (const auto& [k, _] : spec.Env) envKeys.push_back(k);
  for (const auto& [k, _] : spec.Headers) headerKeys.push_back(k);
  j["env"] = envKeys;
  j["headers"] = headerKeys;
  auto text = json::Encode(j);
  return "sha256:" + hash::Sha256Hex(text ? *text : std::string());
}

// The package's manifest must have a Runtime, which is dereferenced unchecked; buildRuntimeGraph
// filters for that first.
extension::ComponentDescriptor pluginComponent(const pluginpkg::InstalledPackage& p) {
  const pluginpkg::Manifest& m = p.Package.Manifest;
  const pluginpkg::RuntimeSpec& rt = *m.Runtime;
  extension::ComponentDescriptor d;
  d.ID = "plugin/" + m.Name;
  d.Source.PluginID = m.Name;
  d.Source.Version = m.Version;
  d.Source.Origin = "plugin";
  d.Source.Scope = std::string(extension::kScopePlugin);
  d.Requires = p.Package.Requires();
  d.Provides = p.Package.ProvidesCapabilities();
  d.Intercepts = rt.Intercepts;
  for (const std::string& slot : rt.Replaces) {
    // A slot name that does not parse is left out, and the component is still listed with its
    // remaining slots.
    if (auto parsed = extension::ParseSlot(slot)) d.Replaces.push_back(std::move(*parsed));
  }
  d.Priority = rt.Priority;
  d.Optional = !rt.Required;
  return d;
}

// The component ID depends on the contribution's ID alone, while the launch identity sits in the
// provided capability. A server that keeps its name but gets a new command or URL is therefore the
// same component with a changed capability.
extension::ComponentDescriptor mcpComponent(const extension::Contribution& c, const plugin::Spec& spec) {
  extension::ComponentDescriptor d;
  d.ID = "mcp/" + c.ID;
  d.Source = c.Source;
  d.Provides = {{{"host", "mcpserver", c.ID}, std::string(kHostCapabilityVersion), mcpLaunchIdentity(spec)}};
  return d;
}

}  // namespace

// Trimming serves the test only: " fix " passes and "two words" fails, but the callers go on with
// the ID as it was given.
bool kernelID(std::string_view id) {
  const std::string_view t = text::TrimSpace(id);
  return !t.empty() && t.find_first_of(" \t\n\r") == std::string_view::npos;
}

// The keys of by_server must be normalized names, as legacyContributions makes them, and its
// pointers must not be null. A name that splits as an MCP name but whose server is not in the map
// falls through to the built-in source.
extension::ContributionSource legacyToolSource(std::string_view name,
                                               const std::map<std::string, const plugin::Spec*>& by_server) {
  extension::ContributionSource s;
  if (auto parts = tool::SplitMCPName(name)) {
    if (auto it = by_server.find(parts->Server); it != by_server.end()) {
      const plugin::Spec& spec = *it->second;
      s.Scope = std::string(extension::kScopePlugin);
      s.PluginID = text::Trimmed(spec.Package);
      // A server that came with no package stands as its own plugin: "docs" without a package or
      // config source gives plugin ID "docs" and origin "mcp".
      if (s.PluginID.empty()) s.PluginID = spec.Name;
      s.Origin = text::Trimmed(spec.ConfigSource);
      if (s.Origin.empty()) s.Origin = "mcp";
      return s;
    }
  }
  s.Scope = std::string(extension::kScopeBuiltin);
  s.Origin = "builtin";
  return s;
}

std::vector<plugin::Spec> enabledMCPSpecs(const std::vector<plugin::Spec>& first, const std::vector<plugin::Spec>& second) {
  std::vector<plugin::Spec> out;
  std::set<std::string, std::less<>> taken;
  for (const auto* list : {&first, &second}) {
    for (const plugin::Spec& s : *list) {
      const std::string name = text::Trimmed(s.Name);
      // Names are compared trimmed, so "docs" and " docs " count as one server, but the spec is
      // passed on with its name untouched. A blank name is dropped.
      if (name.empty() || !taken.insert(name).second) continue;
      out.push_back(s);
    }
  }
  return out;
}

// The list runs tools, skills, commands, hooks, servers, each group in its input order. Entries
// whose ID does not qualify are skipped without an error.
std::vector<extension::Contribution> legacyContributions(const snapshotInputs& in) {
  std::vector<extension::Contribution> out;
  std::map<std::string, const plugin::Spec*> byServer;
  // The map points into in.mcpSpecs and is used only during this call. When two names normalize to
  // the same key, emplace keeps the earlier spec.
  for (const plugin::Spec& s : in.mcpSpecs) byServer.emplace(plugin::normalizeName(s.Name), &s);

  if (in.registry) {
    for (tool::ContractEntry& e : in.registry->ContractEntries()) {
      if (!extension::ValidToolID(e.Name)) continue;
      extension::Contribution c;
      c.Kind = std::string(extension::kKindTool);
      c.ID = e.Name;
      c.Source = legacyToolSource(e.Name, byServer);
      // The entry is moved last, because its name is still read for the ID and the source above.
      c.Payload = extension::MakePayload(std::move(e));
      out.push_back(std::move(c));
    }
  }
  for (const skill::Skill& s : in.skills) {
    // The slash name is what must qualify here, not the skill's own name field.
    if (kernelID(s.SlashName())) out.push_back(extension::SkillContribution(s));
  }
  for (const command::Command& cmd : in.commands) {
    if (!kernelID(cmd.Name)) continue;
    extension::Contribution c;
    c.Kind = std::string(extension::kKindCommand);
    c.ID = cmd.Name;
    c.Source.PluginID = cmd.Plugin;
    c.Source.Path = cmd.Source;
    const bool ofPlugin = !cmd.Plugin.empty();
    c.Source.Origin = ofPlugin ? "plugin" : "command_root";
    c.Source.Scope = std::string(ofPlugin ? extension::kScopePlugin : extension::kScopeProject);
    c.Payload = extension::MakePayload(cmd);
    out.push_back(std::move(c));
  }
  std::map<std::string, int> perEvent;
  // The number counts hooks of the same event, not places in the list: Stop, PreToolUse, Stop are
  // numbered 0, 0, 1. Reordering hooks of one event therefore changes which number each one gets.
  for (const hook::ResolvedHook& h : in.hooks) out.push_back(extension::HookContribution(h, perEvent[h.Event]++));
  for (const plugin::Spec& s : in.mcpSpecs) {
    if (kernelID(s.Name)) out.push_back(extension::MCPServerContribution(s));
  }
  return out;
}

namespace {

// What activation makes of a generation with sidecars: a fresh set whose
// scope owns the manager, the hub of the generation and one subscription per sidecar.
Result<extension::RuntimeSetPtr> activateSidecars(const std::shared_ptr<extension::sidecar::Manager>& manager,
                                                  const extension::RuntimeSnapshotPtr& snapshot) {
  const uint64_t gen = snapshot->Generation();
  auto set = std::make_shared<extension::RuntimeSet>(std::make_shared<extension::LiveScope>(gen));
  // A failed activation fails the build, which releases the manager.
  if (Error err = set->Track(sidecarManagerEffect(manager))) return Fail(std::move(err));
  // By now the scope already holds the manager's effect, so the scope is disposed before the error
  // goes back.
  if (Error err = extension::TrackUIHub(set->Scope().get(), gen)) {
    (void)set->Scope()->Dispose(Background());
    return Fail(std::move(err));
  }
  trackSidecarSubscriptions(set->Scope().get(), *manager);
  return set;
}

}  // namespace

// The prompt must be final before Build, since the snapshot takes it in; the dispatcher can only
// follow Build, since its chains and slots come from the finished snapshot. Each error return in
// between releases a manager that is still held.
Result<extension::BuiltRuntime> assembleLegacySnapshot(const Context& ctx, uint64_t generation,
                                                       const snapshotInputs& in,
                                                       std::shared_ptr<extension::sidecar::Manager> manager,
                                                       const extensionBoot& boot,
                                                       extension::dispatch::DispatcherPtr* dispatcher) {
  const std::vector<extension::Contribution> legacy = legacyContributions(in);
  extension::Builder b;
  b.Contributors = {extension::StaticContributor("boot-legacy", legacy)};
  b.Generation = generation;
  b.ConflictPolicy = extension::ConflictReport;
  std::string prompt = in.systemPrompt;
  // Captures boot by value because the callback is handed to the dispatcher and the extension UI,
  // which may keep it after this call returns. The release callback below is used only within the
  // call and can hold a reference.
  const auto warn = [boot](std::string w) { boot.warn(std::move(w)); };
  // False for a missing manager and for one without clients alike; the second kind still has to be
  // released further down.
  const bool live = manager && !manager->Clients().empty();
  // Sidecars moved from the replaced runtime go back to it; the rest close.
  const auto release = [&boot](const std::shared_ptr<extension::sidecar::Manager>& m) {
    m->RollbackPlanStart(boot.previousManager);
  };
  extension::dispatch::ClientLookup lookup;
  std::set<std::string> required;
  if (live) {
    bindExtensionUI(boot.ui, manager, warn);
    std::vector<extension::Contribution> sidecars = manager->Contributions();
    b.Contributors.push_back(extension::StaticContributor("boot-extension-runtimes", sidecars));
    // The callback holds its own share of the manager, which activation then ties to the new set's
    // scope.
    b.Activate = [manager](const Context&, const extension::RuntimeSnapshotPtr& snap) {
      return activateSidecars(manager, snap);
    };
    // Claims are resolved over the host's and the sidecars' contributions together, so a conflict
    // between two owners of a slot ends the assembly before any strategy runs.
    auto claims = resolveReplacementClaims({legacy, sidecars});
    if (!claims) {
      release(manager);
      return Fail(std::move(claims).error());
    }
    required = requiredSidecars(manager.get());
    lookup = extension::dispatch::ManagerLookup(manager);
    if (!boot.skipPromptStrategy && claims->contains("system_prompt")) {
      // This dispatcher serves the prompt strategy alone: it has slots but no interceptor chains,
      // as the snapshot that supplies those is not built yet.
      auto strategy = extension::dispatch::New(
          {.Chains = {}, .Slots = *claims, .Clients = lookup, .Required = required, .Warn = warn});
      extension::dispatch::SystemPromptPayload payload;
      payload.Prompt = prompt;
      payload.WorkspaceRoot = boot.session.WorkspaceRoot;
      if (auto r = strategy->RunStrategy(ctx, "system_prompt", "system_prompt.build", &payload); !r) {
        release(manager);
        return Fail(std::move(r).error());
      }
      prompt = std::move(payload.Prompt);
    }
  } else if (manager) {
    // Clearing the pointer after the release keeps the failure path after Build from releasing the
    // same manager a second time.
    release(manager);
    manager = nullptr;
  }
  b.SystemPrompt = prompt;
  auto built = b.Build(ctx);
  if (!built) {
    if (manager) release(manager);
    return built;
  }
  // When the prompt strategy is skipped and a previous dispatcher exists, that one is carried over
  // and no prompt event is sent. Otherwise a new one is made from the snapshot and is told the
  // final prompt.
  if (live && dispatcher) {
    if (boot.skipPromptStrategy && boot.previousDispatcher) {
      *dispatcher = boot.previousDispatcher;
    } else {
      *dispatcher = extension::dispatch::New({.Chains = built->Snapshot->InterceptorChain(),
                                              .Slots = built->Snapshot->Replacements(),
                                              .Clients = lookup,
                                              .Required = required,
                                              .Warn = warn});
      extension::dispatch::SystemPromptPayload told;
      told.Prompt = prompt;
      told.WorkspaceRoot = boot.session.WorkspaceRoot;
      (*dispatcher)->Event("system_prompt.build", told);
    }
  }
  return built;
}

Result<extension::DependencyGraphPtr> buildRuntimeGraph(std::string_view home,
                                                        const extension::RuntimeSnapshot* snapshot) {
  std::vector<extension::ComponentDescriptor> components;
  // A blank home contributes no packages, and a null snapshot no servers; with neither, the graph
  // is built from an empty list.
  if (!text::TrimSpace(home).empty()) {
    for (const pluginpkg::InstalledPackage& p : pluginpkg::LoadInstalled(home).packages) {
      if (p.Package.Manifest.Runtime) components.push_back(pluginComponent(p));
    }
  }
  if (snapshot) {
    for (const extension::Contribution& c : snapshot->Catalog().ByKind(extension::kKindMCPServer)) {
      if (const auto* spec = extension::PayloadAs<plugin::Spec>(c.Payload)) components.push_back(mcpComponent(c, *spec));
    }
  }
  return extension::BuildDependencyGraph(components);
}

// Each component in the plan's activation order goes to Preparing and then to Active, or to
// Inactive as soon as one reason against it is found. Without a next graph the registry stays
// empty, yet a plan and a status are still attached.
extension::RuntimeBuild attachPlanAndStatus(extension::RuntimeBuild build, const extension::DependencyGraph* previous,
                                            extension::DependencyGraphPtr next, uint64_t from_generation,
                                            const extension::RuntimeSnapshot* previous_snapshot,
                                            const extension::sidecar::Manager* sidecars) {
  const uint64_t gen = build.Generation();
  auto plan = std::make_shared<extension::RuntimePlan>(extension::DiffRuntimePlan(previous, next, from_generation, gen));
  // Two snapshots are needed to compare cache hashes; on a first build the flag stays as the diff
  // left it.
  if (previous_snapshot && build.Snapshot) {
    plan->PrefixChanged = previous_snapshot->CacheHash() != build.Snapshot->CacheHash();
  }
  auto registry = std::make_shared<extension::LifecycleRegistry>(gen);
  if (next) {
    for (const extension::ComponentID& id : plan->ActivateOrder) {
      registry->Ensure(id);
      (void)registry->Transition(id, extension::kStatePreparing, "");
      std::vector<std::string> reasons;
      // Any graph diagnostic that contains the component's ID counts as a reason, even one about
      // an optional requirement, although the loop over requirements below skips optional ones.
      for (const std::string& d : next->Diagnostics) {
        if (d.find(id) != std::string::npos) reasons.push_back(d);
      }
      for (const extension::Requirement& r : next->Components.at(id).Requires) {
        extension::ComponentEpoch epoch;
        if (r.Optional || next->EpochFor(id, r, epoch)) continue;
        reasons.push_back("missing required capability " + r.Key.String() + " (versionRange=" + r.VersionRange + ")");
      }
      const std::string plugin = extension::sidecar::PluginNameFromComponentID(id);
      // Only plugin components can be held back this way, and only when a manager was passed; a
      // null manager means that sidecars are not judged at all.
      const bool notStarted = sidecars && id.starts_with("plugin/") && !plugin.empty() && !sidecars->Client(plugin);
      if (notStarted) {
        for (const auto& p : next->Components.at(id).Provides) {
          reasons.push_back("capability Unavailable: " + p.Key.String() + " (runtime client not started)");
        }
      }
      // A plugin that provides no capability has collected no reason above, so without this branch
      // it would become Active although its client is not running.
      if (reasons.empty() && notStarted) {
        (void)registry->Transition(id, extension::kStateInactive, "runtime client not started");
      } else if (reasons.empty()) {
        (void)registry->Transition(id, extension::kStateActive, "");
      } else {
        (void)registry->Transition(id, extension::kStateInactive, text::Join(reasons, "; "));
      }
    }
  }
  std::vector<extension::EffectReceipt> receipts;
  if (build.Set) receipts = build.Set->Receipts();
  // The status reads the plan and the registry, so it is made before both are moved into the
  // build.
  build.Status = std::make_shared<const extension::RuntimeStatus>(registry->MakeRuntimeStatus(plan.get(), std::move(receipts)));
  build.Lifecycle = std::move(registry);
  build.Graph = std::move(next);
  build.Plan = std::move(plan);
  return build;
}

bool fatalSnapshotError(const Error& err) {
  return As<extension::sidecar::RequiredStartError>(err) || As<extension::SlotConflictError>(err) ||
         As<extension::dispatch::BlockError>(err) || As<extension::dispatch::FailureError>(err) ||
         As<extension::dispatch::ViolationError>(err);
}

// The manager is passed on as a copy, so this function's own pointer is still valid after the
// assembly and can be kept when the sidecars are in use.
Result<extensionRuntime> buildExtensionRuntime(const Context& ctx, uint64_t generation, const snapshotInputs& in,
                                               std::string_view home, const extension::RuntimeBuild* previous,
                                               std::shared_ptr<extension::sidecar::Manager> sidecars,
                                               const extensionBoot& boot) {
  extensionRuntime out;
  if (auto built = assembleLegacySnapshot(ctx, generation, in, sidecars, boot, &out.dispatcher)) {
    out.build.Snapshot = std::move(built->Snapshot);
    out.build.Set = std::move(built->Set);
    // A manager without clients was released inside the assembly, which cleared only its own copy.
    // The dispatcher is set only for a live manager, so it is the test for keeping this one.
    if (out.dispatcher) out.sidecars = std::move(sidecars);
  } else {
    if (fatalSnapshotError(built.error())) return Fail(std::move(built).error());
    log::Warn("boot: extension snapshot assembly failed; continuing without a runtime snapshot",
              {{"err", built.error()}});
    // The snapshot stays null on this path, so the graph below holds plugin packages only and no
    // MCP servers.
    out.build.Set = std::make_shared<extension::RuntimeSet>(std::make_shared<extension::LiveScope>(generation));
    out.dispatcher = nullptr;
  }
  auto graph = buildRuntimeGraph(home, out.build.Snapshot.get());
  if (!graph) return out;  // no plan and no status, and the build goes on
  out.build = attachPlanAndStatus(std::move(out.build), previous ? previous->Graph.get() : nullptr, std::move(*graph),
                                  previous ? previous->Generation() : 0, previous ? previous->Snapshot.get() : nullptr,
                                  out.sidecars.get());
  return out;
}

}  // namespace qm::boot
