// Delegation: the task tool runs one focused sub-agent on a fresh
// conversation over the parent's tools (without the delegation tools, so a
// sub-agent does not delegate again) and answers with its final reply. The
// other delegation tools are built over one task tool: several tasks at
// once, a read-only task, and the answers of earlier runs.
//
// This is the least the runtime build needs; the sub-agent store, the
// scheduler with its write claims and transcripts on disk come with the
// sub-agent subsystem.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "agent/agent.h"
#include "agent/subagent_store.h"
#include "tool/registry.h"
#include "tool/tool.h"

namespace qm::agent {

struct TaskToolOptions {
  provider::ProviderPtr Provider;
  std::shared_ptr<const provider::Pricing> Pricing;
  std::shared_ptr<tool::Registry> Parent;  // read at each run, so later registrations count
  int MaxSteps = 0;
  int64_t ContextWindow = 0;
  double CompactRatio = 0;
  int RecentKeep = 0;
  double Temperature = 0;
  std::string ArchiveDir;
  std::optional<KeepPolicy> Keep;
  std::string SystemPrompt;
  std::shared_ptr<agent::Gate> Gate;
  std::string ModelRef;
  std::string WorkspaceRoot;
  ablation::Set Ablation;
  event::SinkPtr Sink;  // receives the sub-agents' usage, as "subagent"
  // Saved runs: with a store and a parent session in the call's context, a
  // run's transcript and meta are kept so later calls can read its answer.
  std::shared_ptr<SubagentStore> Store;
  // The deepest delegation level: a child one level below its caller may
  // not start beyond it, and a child at it gets no delegation tool.
  int MaxDepth = 1;
};

// The fixed system prompt of a sub-agent.
std::string_view SubagentSystemPrompt();

// The delegation tools' names: a sub-agent's registry leaves them out.
const std::vector<std::string>& DelegationToolNames();

class TaskTool : public tool::Tool {
 public:
  explicit TaskTool(TaskToolOptions options) : o_(std::move(options)) {}
  std::string Name() const override { return "task"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

  // One run: the sub-agent's final answer, preceded by its reference.
  Result<std::string> run(const Context& ctx, std::string_view description, std::string_view prompt, bool read_only);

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

  // The executor's Auto Guard gate: sub-agents started from now on share it.
  void SetRecoveryGate(std::shared_ptr<RecoveryGate> gate);
  std::shared_ptr<RecoveryGate> recoveryGate() const;

 private:
  std::shared_ptr<tool::Registry> childRegistry(bool read_only, int child_depth) const;

  TaskToolOptions o_;
  mutable std::mutex mu_;  // guards runs_ and recoveryGate_
  std::vector<RunRecord> runs_;
  std::shared_ptr<RecoveryGate> recoveryGate_;
};

using TaskToolPtr = std::shared_ptr<TaskTool>;

class ParallelTasksTool : public tool::Tool {
 public:
  explicit ParallelTasksTool(TaskToolPtr task, std::string name = "parallel_tasks")
      : task_(std::move(task)), name_(std::move(name)) {}
  std::string Name() const override { return name_; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return false; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  TaskToolPtr task_;
  std::string name_;
};

// A fleet is several tasks at once under one objective.
class FleetTool : public ParallelTasksTool {
 public:
  explicit FleetTool(TaskToolPtr task) : ParallelTasksTool(std::move(task), "fleet") {}
  std::string Description() const override;
};

class ReadOnlyTaskTool : public tool::Tool {
 public:
  explicit ReadOnlyTaskTool(TaskToolPtr task) : task_(std::move(task)) {}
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
class SubagentResultTool : public tool::Tool, public tool::PlanModeClassifier {
 public:
  explicit SubagentResultTool(TaskToolPtr task) : task_(std::move(task)) {}
  std::string Name() const override { return "read_subagent_result"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  bool PlanModeSafe() const override { return true; }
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
