// The extension side of one assembly: the host's own tools, skills, slash
// commands, hooks and MCP servers as contributions, the frozen runtime
// snapshot built from them, the runtime graph of components (the plugin
// packages that declare a runtime and the MCP servers), the plan against the
// generation being replaced, and each component's lifecycle status.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/extension_sidecars.h"
#include "command/command.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_sidecar/manager.h"
#include "extension_snapshot/runtime_build.h"
#include "hook/hook.h"
#include "plugin/spec.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::boot {

// What the snapshot is made of.
struct snapshotInputs {
  std::string systemPrompt;
  const tool::Registry* registry = nullptr;
  std::vector<skill::Skill> skills;
  std::vector<command::Command> commands;
  std::vector<hook::ResolvedHook> hooks;
  std::vector<plugin::Spec> mcpSpecs;  // enabled, first of each name
};

// Trimmed, not empty, and no blank, tab or line break.
bool kernelID(std::string_view id);

// An MCP tool of a configured server ranks as that server's plugin; every
// other tool is built in.
extension::ContributionSource legacyToolSource(std::string_view name,
                                               const std::map<std::string, const plugin::Spec*>& by_server);

std::vector<extension::Contribution> legacyContributions(const snapshotInputs& in);

// The specs of first, then those of second, each name once (the first wins).
std::vector<plugin::Spec> enabledMCPSpecs(const std::vector<plugin::Spec>& first, const std::vector<plugin::Spec>& second);

// The snapshot of the host's contributions, conflicts reported, activated
// into a fresh runtime set of the generation. With a manager that has
// sidecars: their contributions join, the owner of "system_prompt" may
// rewrite the prompt (the snapshot's), the runtime set owns the manager
// and *dispatcher is set; every failure closes the manager.
Result<extension::BuiltRuntime> assembleLegacySnapshot(const Context& ctx, uint64_t generation,
                                                       const snapshotInputs& in,
                                                       std::shared_ptr<extension::sidecar::Manager> manager = nullptr,
                                                       const extensionBoot& boot = {},
                                                       extension::dispatch::DispatcherPtr* dispatcher = nullptr);

// The components of a runtime: one per installed package of home that
// declares a runtime ("plugin/<name>"), and one per MCP server of the
// snapshot ("mcp/<name>"). The graph's error when the set is inconsistent.
Result<extension::DependencyGraphPtr> buildRuntimeGraph(std::string_view home,
                                                        const extension::RuntimeSnapshot* snapshot);

// The plan against the previous graph (none: every component is added), the
// lifecycle of every component of the new graph, and the status made of both.
// With a sidecar manager, a plugin component whose sidecar is not running is
// inactive ("runtime client not started").
extension::RuntimeBuild attachPlanAndStatus(extension::RuntimeBuild build, const extension::DependencyGraph* previous,
                                            extension::DependencyGraphPtr next, uint64_t from_generation,
                                            const extension::RuntimeSnapshot* previous_snapshot,
                                            const extension::sidecar::Manager* sidecars = nullptr);

// The whole extension side of a build: the snapshot (a failure other than a
// slot conflict is logged and the runtime goes on without one, with an empty
// runtime set of its generation), the graph of home's components, and the
// plan and status against the previous generation's (none on a first build).
// A required sidecar's start, a slot conflict and a block, failure or
// violation of the dispatcher are fatal; after any other failure the
// sidecars are gone (sidecars and dispatcher come back empty).
struct extensionRuntime {
  extension::RuntimeBuild build;
  std::shared_ptr<extension::sidecar::Manager> sidecars;  // none when the runtime has none
  extension::dispatch::DispatcherPtr dispatcher;
};
Result<extensionRuntime> buildExtensionRuntime(const Context& ctx, uint64_t generation, const snapshotInputs& in,
                                               std::string_view home, const extension::RuntimeBuild* previous,
                                               std::shared_ptr<extension::sidecar::Manager> sidecars = nullptr,
                                               const extensionBoot& boot = {});

// Whether a snapshot error ends the build.
bool fatalSnapshotError(const Error& err);

}  // namespace qm::boot
