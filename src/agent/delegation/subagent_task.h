// Delegation: the task tool record runs every sub-agent of a runtime. The
// delegation tools are front ends over it: task and read_only_task, several
// tasks at once, a fleet, and the answers of earlier runs.
#pragma once

#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "agent/agent.h"
#include "agent/subagent/answers.h"
#include "agent/subagent/profiles.h"
#include "agent/subagent/registries.h"
#include "agent/subagent/scheduler.h"
#include "agent/subagent/write_claims.h"
#include "agent/subagent/subagent_store.h"
#include "tool/profile.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent {

// The endpoint of a child whose model or effort differs from the runtime's.
struct SubagentEndpoint {
  provider::ProviderPtr Provider;
  std::shared_ptr<const provider::Pricing> Pricing;
  int64_t ContextWindow = 0;
};
using SubagentProviderResolver =
    std::function<Result<SubagentEndpoint>(std::string_view model, std::string_view effort)>;
// (model, effort) to the identity recorded with the child's transcript.
using SubagentIdentityResolver =
    std::function<std::pair<std::string, std::string>(std::string_view model, std::string_view effort)>;

struct TaskToolOptions {
  provider::ProviderPtr Provider;
  std::shared_ptr<const provider::Pricing> Pricing;
  std::shared_ptr<tool::Registry> Parent;  // read at each run, so later registrations count
  int MaxSteps = 0;                        // the runtime's step cap; a child's default is half, at least 5
  int64_t ContextWindow = 0;
  double CompactRatio = 0;
  int RecentKeep = 0;
  int64_t UserTurnKeepTokens = 0;
  int64_t FirstTurnPinTokens = 0;
  double CheckpointCeilingRatio = 0;
  double Temperature = 0;
  std::string ArchiveDir;
  std::optional<KeepPolicy> Keep;
  std::string SystemPrompt;  // empty: SubagentSystemPrompt()
  std::shared_ptr<agent::Gate> Gate;
  std::string ModelRef;  // the runtime's model and effort: a child's identity when it names none
  std::string Effort;
  std::string SubagentModel;  // the configured defaults of sub-agents
  std::string SubagentEffort;
  SubagentProviderResolver ResolveProvider;  // empty: every child on the main provider
  SubagentIdentityResolver IdentityProfile;  // may be empty
  subagent::ProfileLookup Profiles;          // may be empty: no profile resolves
  std::function<std::string(std::string_view)> ProfileConfigModel;
  std::function<std::string(std::string_view)> ProfileConfigEffort;
  std::string WorkspaceRoot;
  bool VedidaduProfile = false;
  ablation::Set Ablation;
  workspacelease::OwnerPtr WorkspaceLease;
  // Saved runs: with a store and a parent session in the call's context, a
  // run's transcript and meta are kept so later calls can read its answer.
  std::shared_ptr<SubagentStore> Store;
  // The runtime's admission of sub-agents; none admits every run at once.
  subagent::SubagentSchedulerPtr Scheduler;
  // The deepest sub-agent (max_subagent_depth): 0 counts as 2, below 0 as 1.
  int MaxDepth = 2;
  // The runtime's bash sandbox enforces confinement.
  bool BashConfinement = false;
  // Gives children their own use_capability; none until the capability runtime exists.
  std::shared_ptr<subagent::MCPCapabilityRuntime> CapabilityRuntime;
  // The progress throttle's clock; null: the default clock.
  Clock* ProgressClock = nullptr;
};

// The fixed system prompt of a sub-agent.
std::string_view SubagentSystemPrompt();
// The same without the MCP sentence, for a runtime whose children have no use_capability.
std::string SubagentSystemPromptFor(const tool::Registry* child_registry);

// ---- One sub-agent run ----

struct TaskSpec {
  std::string Objective;
  std::string Description;
};
struct WorkerSpec {
  std::string Kind;  // "skill" for a profile run; empty: "task"
  std::string Name;  // the profile name; empty: "task"
  std::string Profile;
  std::string SystemPrompt;
  bool UseProfilePrompt = false;
  std::string Model;
  std::string Effort;
};
struct CapabilityGrant {
  bool ReadOnly = false;
  bool AllowNoTools = false;
  std::vector<std::string> CallTools;
  std::vector<std::string> ProfileTools;
  subagent::WritePathSet WritePaths;
};
struct ContextRequest {
  std::string ContinueFrom;
  std::string ForkFrom;
  std::vector<subagent::UpstreamResult> Upstream;
  bool Ephemeral = false;  // no parent session and no transcript
};
struct SchedulerPolicy {
  int MaxSteps = 0;  // below 1: the default
  bool RunInBackground = false;
  bool BackgroundWriter = false;
  bool Nested = false;
  int Priority = 0;
  std::function<void()> OnStart;                           // the slot was granted; may be empty
  std::function<void(const subagent::WaitCause&)> OnQueued;  // the slot request waits; may be empty
  // A foreground run whose answer reaches the model with others': its save commits with theirs; may be null.
  std::shared_ptr<SubagentSaveGroup> SaveGroup;
};
struct ProfileExecSpec {
  TaskSpec Task;
  WorkerSpec Worker;
  CapabilityGrant Grant;
  ContextRequest Context;
  SchedulerPolicy Sched;
};

// The arguments of task and read_only_task that buildTaskSpec reads.
struct taskCallArgs {
  std::vector<std::string> writePaths;
  std::vector<std::string> tools;
  int64_t maxSteps = 0;
  std::string model;
  std::string effort;
  std::string continueFrom;
  std::string forkFrom;
  bool runInBackground = false;
  bool readOnly = false;
};

// "json: unknown field %q" for the first key of obj that is not allowed; none for a non-object.
Error unknownArgsKey(const nlohmann::json& obj, std::initializer_list<std::string_view> allowed);
// "json: cannot unmarshal <kind> into Go struct field <field> of type <type>" for v.
Error argsTypeError(const nlohmann::json& v, std::string_view field, std::string_view type);
// A list of texts (null elements read as ""); null gives none.
Result<std::vector<std::string>> argsStrings(const nlohmann::json& v, std::string_view field);

// "Subagent reference: …" with the continuation hint; empty without a reference.
std::string FormatSubagentReference(const SubagentRun* run);
std::string FormatSubagentRunResult(std::string_view answer, const SubagentRun* run, bool failed);
// The child's step cap: explicit, else half the runtime's and at least 5, else none.
int subagentStepCap(int requested, int runtime_max_steps);

class TaskTool : public tool::Tool,
                 public tool::CapabilityAliased,
                 public tool::ProfileResolver,
                 public std::enable_shared_from_this<TaskTool> {
 public:
  explicit TaskTool(TaskToolOptions options);
  std::vector<std::string> CapabilityAliases() const override { return {"task:subagent"}; }
  // The profile, model and effort a call's sub-agent runs with, for its tool event.
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;
  std::string Name() const override { return "task"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

  // The run of one spec: the tool result text.
  Result<std::string> RunProfileSpec(const Context& ctx, ProfileExecSpec spec);
  // A foreground run in steps, for a caller that asks for the slot itself
  // and holds no thread while it waits: PrepareForeground checks the run's
  // profile and arguments and builds the child's tools (an error ends the
  // run), SlotRequest is what to ask the scheduler, and RunPrepared runs
  // the child with the answer (a refusal ends the run with it) and saves it.
  struct PreparedRun;
  using PreparedRunPtr = std::shared_ptr<PreparedRun>;
  Result<PreparedRunPtr> PrepareForeground(const Context& ctx, ProfileExecSpec spec);
  static subagent::AcquireRequest SlotRequest(const PreparedRun& run);
  Result<std::string> RunPrepared(const Context& ctx, const PreparedRunPtr& run, Result<subagent::Release> slot);
  Result<ProfileExecSpec> buildTaskSpec(const Context& ctx, std::string_view prompt, std::string_view description,
                                        std::string_view profile, const taskCallArgs& args) const;
  Result<subagent::WritePathSet> resolveWriterClaims(const std::vector<std::string>& write_paths,
                                                     bool required) const;
  std::pair<std::string, std::string> effectiveProfile(std::string_view model, std::string_view effort) const;
  std::pair<std::string, std::string> effectiveIdentity(std::string_view model, std::string_view effort) const;
  std::string usageModelRef(std::string_view model, std::string_view effort) const;
  Result<SubagentRunPtr> prepareTranscriptRunWithPrompt(const Context& ctx, std::shared_ptr<tool::Registry> registry,
                                                        std::string_view model, std::string_view effort,
                                                        std::string_view parent_session,
                                                        std::string_view parent_tool_call_id,
                                                        std::string_view continue_from, std::string_view fork_from,
                                                        std::string_view system_prompt, std::string_view kind,
                                                        std::string_view name) const;
  Options subagentOptions(const Context& ctx, int steps, std::shared_ptr<const provider::Pricing> pricing,
                          int64_t window, int depth, std::string_view recovery_task_id,
                          std::shared_ptr<checkpoint::MutationObserver> observer) const;
  std::string withWorkspaceContext(std::string_view text) const;

  // A plain foreground run, as the fan-out tools ask for one.
  Result<std::string> run(const Context& ctx, std::string_view description, std::string_view prompt, bool read_only);
  int maxDepth() const;
  const subagent::SubagentSchedulerPtr& Scheduler() const { return o_.Scheduler; }

  struct RunRecord {
    std::string Ref;
    std::string Description;
    std::string Status;  // "completed" or "failed"
    std::string Answer;
  };
  std::vector<RunRecord> runs() const;
  std::optional<RunRecord> runByRef(std::string_view ref) const;
  const std::shared_ptr<SubagentStore>& store() const { return o_.Store; }
  const std::string& workspaceRoot() const { return o_.WorkspaceRoot; }
  const ablation::Set& ablation() const { return o_.Ablation; }

  // The executor's Auto Guard gate: sub-agents started from now on share it.
  void SetRecoveryGate(std::shared_ptr<RecoveryGate> gate);
  std::shared_ptr<RecoveryGate> recoveryGate() const;

 private:
  struct runState;
  std::shared_ptr<runState> newRunState(const Context& ctx, ProfileExecSpec spec) const;
  // Everything before the slot request.
  Result<> prepareRun(const Context& ctx, runState& st) const;
  // Everything once the slot is held (or asked for by a background job).
  Result<std::string> runAdmitted(const Context& ctx, const std::shared_ptr<runState>& st, subagent::Release& slot);
  // Runs step; then, also when it throws, gives back the run's ref and slot and ends its tracker.
  static Result<std::string> settleRun(const Context& ctx, runState& st, subagent::Release& slot,
                                       const std::function<Result<std::string>()>& step);
  Result<std::string> childBody(const Context& ctx, runState& st, event::SinkPtr sink, bool registered);
  Result<std::string> startBackground(const Context& ctx, std::shared_ptr<runState> st);
  void remember(RunRecord record);

  TaskToolOptions o_;
  mutable std::mutex mu_;  // guards runs_ and recoveryGate_
  std::vector<RunRecord> runs_;
  std::shared_ptr<RecoveryGate> recoveryGate_;
};

using TaskToolPtr = std::shared_ptr<TaskTool>;

// Several independent read-only research questions at once, each a saved
// read-only sub-agent; blocks until every item settled and answers one
// bounded text with a preview and a reference per item.
class ParallelTasksTool : public tool::Tool,
                          public tool::CapabilityAliased,
                          public tool::PlanModeClassifier,
                          public tool::ProfileResolver {
 public:
  explicit ParallelTasksTool(TaskToolPtr task) : task_(std::move(task)) {}
  std::vector<std::string> CapabilityAliases() const override { return {"task:parallel"}; }
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;
  std::string Name() const override { return "parallel_tasks"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr task_;
};

// A small dependency graph of sub-agent tasks whose concurrent writers may
// not claim overlapping paths; in the foreground or as a background job.
class FleetTool : public tool::Tool, public tool::CapabilityAliased, public tool::ProfileResolver {
 public:
  explicit FleetTool(TaskToolPtr task) : taskTool_(std::move(task)) {}
  std::vector<std::string> CapabilityAliases() const override { return {"task:fleet"}; }
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;
  std::string Name() const override { return "fleet"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr taskTool_;
};

class ReadOnlyTaskTool : public tool::Tool, public tool::CapabilityAliased, public tool::ProfileResolver {
 public:
  explicit ReadOnlyTaskTool(TaskToolPtr task) : task_(std::move(task)) {}
  std::vector<std::string> CapabilityAliases() const override { return {"task:read_only_subagent"}; }
  std::optional<tool::Profile> ResolveProfile(std::string_view args) const override;
  std::string Name() const override { return "read_only_task"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr task_;
};

// The answer of an earlier run, by its reference: a saved run of this
// conversation, paged by bytes, else a run of this runtime kept in memory.
class SubagentResultTool : public tool::Tool, public tool::PlanModeClassifier, public tool::PagedTool {
 public:
  explicit SubagentResultTool(TaskToolPtr task) : task_(std::move(task)) {}
  std::string Name() const override { return "read_subagent_result"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  // Its pages are bounded already: never spilled to a file.
  bool Paged() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr task_;
};

class SubagentListTool : public tool::Tool, public tool::PlanModeClassifier {
 public:
  explicit SubagentListTool(TaskToolPtr task) : task_(std::move(task)) {}
  std::string Name() const override { return "list_subagents"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr task_;
};

}  // namespace qm::agent
