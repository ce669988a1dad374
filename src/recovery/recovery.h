// What the controller needs of Auto Guard: the gate's operations as an
// interface (the gate itself is built elsewhere and handed in through a
// factory), the per-task state file beside a session, and the approval
// record of an Auto Guard prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/payload.h"

namespace qm::recovery {

// Task id -> the task's state as one JSON value (raw text); the controller
// only carries these between the gate and the file.
using TaskStates = std::map<std::string, std::string>;

// The failed call that led to a prompt.
struct Failure {
  std::string SourceAgent;
  std::string Tool;
  std::string Summary;
  std::string Diagnosis;
};

// The action Auto Guard wants a human to decide on.
struct PendingProposal {
  std::string Tool;
  std::string Subject;
  std::string Preview;
  std::string Rationale;
  std::string Diagnosis;
  std::string NextAction;
  std::string ChangeKind;
  std::string ChangeRationale;
  std::string ReviewRationale;
  std::string PlanBefore;
  std::string PlanAfter;
  std::string GrantKey;  // empty: no grant for similar actions can be offered
};

struct Metrics {
  int64_t FailureEvents = 0;
  int64_t RuleContinues = 0;
  int64_t ReviewContinues = 0;
  int64_t HumanPrompts = 0;
  int64_t HumanContinues = 0;
  int64_t TaskGrantContinues = 0;
  int64_t TaskGrantUses = 0;
  int64_t HumanRevises = 0;
  int64_t ReviewErrors = 0;
  int64_t ReviewLatencyMsSum = 0;
  int64_t ReviewLatencyCount = 0;
  int64_t RepeatPrompts = 0;
  int64_t ModeResets = 0;
  int64_t EpisodeRotations = 0;
  int64_t StaleObservationsIgnored = 0;
  bool operator==(const Metrics&) const = default;
};

// The bounded reviewer model call; opaque to the controller.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
};

struct Options {
  std::function<std::string()> Mode;
  std::function<Result<std::string>(const Context& ctx, std::string_view task_id, const Failure* failure,
                                    const PendingProposal& proposal)>
      EmitPrompt;
  std::shared_ptr<::qm::recovery::Reviewer> Reviewer;
  std::function<std::string()> TaskSummary;
  int MaxReviewBlocks = 0;
  Clock* Now = nullptr;
  bool Headless = false;
  std::function<std::string()> PersistenceKey;
  std::function<void(std::string_view session_path, const TaskStates& tasks)> Persist;
};

// The operations of the Auto Guard gate that the controller calls.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool HasApproval(std::string_view id) const = 0;
  // action: "continue", "continue_task" or "revise".
  virtual Result<> Resolve(std::string_view id, std::string_view action, std::string_view note) = 0;
  virtual void BindApprovalID(std::string_view task_id, std::string_view approval_id) = 0;
  virtual void BeginEpisode() = 0;
  // The ids of the prompts a real mode change dismissed.
  virtual std::vector<std::string> OnModeChange(std::string_view mode) = 0;
  virtual void Restore(const TaskStates* tasks) = 0;
  virtual TaskStates Snapshot() const = 0;
  virtual TaskStates PersistenceSnapshot() const = 0;
  virtual void FlushPersistence(std::string_view session_path) = 0;
  virtual Metrics GetMetrics() const = 0;
  virtual Metrics DrainMetrics() = 0;
};

using GateFactory = std::function<std::shared_ptr<Gate>(Options)>;

// <session path without ".jsonl">.recovery.json; "" for a blank path.
std::string SnapshotPath(std::string_view session_path);

// {"tasks": {...}} (the key left out when there are none), indented by two
// spaces, written atomically with mode 0600; nothing for a blank path.
Result<> SaveSnapshot(std::string_view session_path, const TaskStates& tasks);

// The task states of the file; none (and no error) for a blank path or a
// missing file; a file without "tasks" gives an empty map.
Result<std::optional<TaskStates>> LoadSnapshot(std::string_view session_path);

// The record of the "approval_request" event of an Auto Guard prompt.
event::Approval ToEventApproval(std::string_view id, const Failure* failure, const PendingProposal& proposal);

}  // namespace qm::recovery
