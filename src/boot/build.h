// BuildRuntime: one call that turns the options of a pane and the
// configuration of its workspace into a ready runtime: the sink chain, the
// provider resolver and main provider, the session runtime, the system
// prompt, the tool registry, the executor agent and the session controller.
//
//   boot::RegisterAll();  // once, at start-up
//   auto built = boot::BuildRuntime(ctx, {.WorkspaceRoot = root, .Sink = sink});
//   if (!built) return built.error();
//   ... built->Controller ...
//   built->Close();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <ostream>
#include <string>
#include <string_view>
#include <vector>

#include "ablation/ablation.h"
#include "agent/agent.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "boot/memory.h"
#include "boot/phases.h"
#include "config/config.h"
#include "config/files_stamp.h"
#include "control/controller.h"
#include "control/goals/goal_turn.h"
#include "event/sink.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_sidecar/manager.h"
#include "extension_snapshot/runtime_build.h"
#include "extension_uihub/hub.h"
#include "jobs/jobs.h"
#include "netclient/http.h"
#include "plugin/host.h"
#include "plugin/spec.h"
#include "provider/provider.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/runner.h"
#include "tool/registry.h"
#include "tool_builtin/file_tools.h"
#include "workspacelease/workspacelease.h"

namespace qm::boot {

// What the caller gives a build. Fields the program has no package for yet
// (the task store, the terminal runner) join with their packages.
struct Options {
  std::string Version{};
  std::string Model{};
  int MaxSteps = 0;  // negative counts as 0
  std::string MaxStepsKey{};
  bool RequireKey = false;
  event::SinkPtr Sink{};
  std::optional<std::string> EffortOverride{};
  std::vector<std::string> PermissionAllow{};
  std::vector<std::string> AdditionalDirs{};
  std::ostream* Stderr = nullptr;  // standard error when null
  std::string WorkspaceRoot{};
  std::string StatsSource{};
  // Wallet balances shared with the hub's other panes; none: a private cache.
  std::shared_ptr<billing::Store> BalanceStore{};
  std::function<bool(const std::vector<std::string>&)> OnConfigLoadWarnings{};
  std::string AgentPreset{};
  std::string TokenMode{};
  std::string SessionDir{};
  Duration ApprovalTimeout{0};
  std::string HeadlessApprovalMode{};
  bool GoalTurnsUnreachable = false;
  std::function<bool(std::string_view)> SubagentParentLive{};
  tool::builtin::FileOverlayPtr FileOverlay{};
  std::shared_ptr<provider::Resolver> ProviderResolver{};
  ablation::Set Ablation{};
  std::optional<bool> SandboxNetworkOverride{};
  std::string SandboxBashOverride{};
  bool WorkspaceOnly = false;
  sessiontemp::Manager SessionTemp{};        // none: the build makes one
  std::vector<plugin::Spec> ExtraPlugins{};  // MCP servers started during the build
  plugin::HostPtr SharedHost{};              // not closed by the runtime; none: the runtime's own
  RuntimeReload Reload{};                    // what a rebuild carries over; empty on a first build
  // Asked before a queued message starts by itself; none: it starts at once.
  std::shared_ptr<control::AutoStartHold> AutoStart{};
  // Runtime assembly's own: the result is finished without being published
  // (a full rebuild publishes once the session has moved over).
  bool deferPublish = false;

  // How the controller is constructed; control::New when empty. The
  // controller core's own construction takes this place at its merge.
  std::function<control::ControllerPtr(control::ControllerOptions)> NewController{};
};

// What a build returns. Close ends the runtime: the controller's clean-up
// until the controller's own close takes it over.
struct BuildResult {
  control::ControllerPtr Controller;
  std::shared_ptr<provider::Resolver> ProviderResolver;
  std::shared_ptr<provider::Resolver> BaseProviderResolver;
  std::vector<Phase> Phases;
  // What the next rebuild may reuse.
  std::shared_ptr<const ReusedAssembly> Assembly;
  // The runners of skills that run as sub-agents (the writing and the read-only one).
  skill::SubagentRunner SkillRunner;
  skill::SubagentRunner ReadOnlySkillRunner;

  // The assembled parts, for the controller's lifecycle and the server.
  std::string RuntimeID;  // "boot-<generation>"
  uint64_t Generation = 0;
  std::string WorkspaceRoot;
  std::string SessionDir;
  std::string ModelRef;
  std::string Label;
  std::string SystemPrompt;
  std::shared_ptr<const config::Config> Config;
  // The configuration files as they were just before this build read them,
  // and the process's own configuration writes by then: an edit made while
  // the build ran is still an edit to the server that adopts it.
  config::FilesStamp ConfigStamp;
  uint64_t ConfigWrites = 0;
  std::shared_ptr<control::goalUsageTee> Tee;
  std::shared_ptr<tool::Registry> Registry;
  agent::AgentPtr Executor;
  provider::ProviderPtr Provider;
  jobs::ManagerPtr Jobs;
  workspacelease::OwnerPtr WorkspaceLease;
  sessiontemp::Manager SessionTemp;
  plugin::HostPtr MCPHost;
  std::shared_ptr<netclient::Client> HTTPClient;
  std::function<void()> Cleanup;
  // The extension owner whose gate published Generation.
  extension::RuntimeOwnerPtr RuntimeOwner;
  // The running sidecars (owned by the runtime's scope), the dispatcher the
  // agent and controller ask them through, and the hub of their UI; none
  // without sidecars.
  std::shared_ptr<extension::sidecar::Manager> Extensions;
  extension::dispatch::DispatcherPtr Dispatcher;
  extension::uihub::HubPtr ExtensionUI;
  // The extension side: the frozen snapshot (none when it could not be
  // assembled), the live set its effects are tracked in, and the plan,
  // status and lifecycle against the runtime this one replaced.
  extension::RuntimeSnapshotPtr Snapshot;
  extension::RuntimeSetPtr Runtime;
  extension::DependencyGraphPtr Graph;
  extension::RuntimePlanPtr Plan;
  std::shared_ptr<const extension::RuntimeStatus> Status;
  extension::LifecycleRegistryPtr Lifecycle;
  // The sidecar-only rebuild kept the controller of the runtime it replaced.
  bool ReusedController = false;

  // Cancels a running turn, closes the job manager, then runs Cleanup; once.
  void Close();

 private:
  std::shared_ptr<std::once_flag> closed_ = std::make_shared<std::once_flag>();
};

Result<BuildResult> BuildRuntime(const Context& ctx, Options options);

// The generation the next build draws; the first build of a process gets 1.
uint64_t nextRuntimeGeneration();

// The runtime profile of a normalised preset: "vedidadu" or "balanced".
std::string runtimeProfileFor(std::string_view preset);

// `[agent] task_time_budget_minutes` as a duration: negative gives -1 ns.
Duration taskTimeBudget(double minutes);

}  // namespace qm::boot
