// What the controller needs of Auto Guard: the gate's operations as an
// interface (the gate is built through a factory), the reviewer it asks, the
// per-task records and state file beside a session, and the approval record
// of an Auto Guard prompt.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "recovery/agent_gate.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/payload.h"
#include "recovery/rules.h"

namespace qm::recovery {

// What a confirmation prompt shows.
struct PendingProposal {
  std::string Tool;
  std::string Subject;
  std::string Preview;
  std::string Args;  // raw JSON
  std::string Fingerprint;
  std::string SourceAgent;
  std::string ChangeKind;
  std::string Rationale;
  std::string Diagnosis;
  std::string Failure;
  std::string Proposed;
  std::string PlanBefore;
  std::string PlanAfter;
  // A grant for similar actions the prompt may offer; never written. No
  // prompt of the gate offers one.
  std::string TaskGrantKey;
  std::string TaskGrantTaskScope;
  std::string TaskGrantDisplay;
};

// The state of one task in a snapshot.
struct TaskState {
  std::string Phase;  // "idle" in the file; "diagnosing" or "awaiting_decision" in memory
  std::optional<FailureEvent> Failure;
  std::optional<FailureEvent> LastFailure;
  std::optional<PendingProposal> Pending;  // read, never written
  std::string ApprovalID;
  int64_t ConsecutiveFails = 0;
  int64_t ReviewBlocks = 0;  // read, never written
  bool TailInjected = false;
  std::string EpisodeID;
};

// Task key -> its state.
using TaskStates = std::map<std::string, TaskState>;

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

// The plan-decision reviewer's answer, as the model gave it.
struct ReviewVerdict {
  std::string Outcome;
  std::string ChangeKind;
  std::string Rationale;
  std::string FailureSummary;
  std::string Diagnosis;
  std::string ProposedAction;
};

// The independent reviewer the gate asks about plan rewrites and repeats of a
// failed operation. Any error means "unavailable", never an allow.
class Reviewer {
 public:
  virtual ~Reviewer() = default;
  virtual Result<ReviewVerdict> Review(const Context& ctx, const FailureEvent* failure,
                                       const std::vector<std::string>& notes, const agent::RecoveryProposal& proposal,
                                       std::string_view task_summary) = 0;
};

struct Options {
  std::function<std::string()> Mode;  // absent: always "auto"
  // Puts a confirmation prompt to the user; answers its approval id.
  std::function<Result<std::string>(const Context& ctx, std::string_view task_key, const FailureEvent* failure,
                                    const PendingProposal& proposal)>
      EmitPrompt;
  std::shared_ptr<::qm::recovery::Reviewer> Reviewer;  // absent: no reviewer configured
  std::function<std::string()> TaskSummary;
  Clock* Now = nullptr;  // the default clock when null
  bool Headless = false;
  // Called while the gate's lock may be held: it must not call back into the gate.
  std::function<std::string()> PersistenceKey;
  std::function<void(std::string_view key, const TaskStates& tasks)> Persist;  // absent: nothing is written
};

// The operations of the Auto Guard gate that the controller calls.
class Gate {
 public:
  virtual ~Gate() = default;
  virtual bool HasApproval(std::string_view id) const = 0;
  // action: "continue", "continue_task" or "revise".
  virtual Result<> Resolve(std::string_view id, std::string_view action, std::string_view feedback) = 0;
  virtual void BindApprovalID(std::string_view task_id, std::string_view approval_id) = 0;
  virtual void BeginEpisode() = 0;
  // The ids of the prompts a real mode change dismissed.
  virtual std::vector<std::string> OnModeChange(std::string_view mode) = 0;
  virtual void Restore(const TaskStates* tasks) = 0;
  virtual TaskStates Snapshot() const = 0;
  virtual TaskStates PersistenceSnapshot() const = 0;
  virtual void FlushPersistence(std::string_view key) = 0;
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

// The state-file form of a record, keys in declaration order.
nlohmann::ordered_json FailureEventJSON(const FailureEvent& f);
Result<FailureEvent> FailureEventFromJSON(const nlohmann::ordered_json& v);
nlohmann::ordered_json TaskStateJSON(const TaskState& s);

// The record of the "approval_request" event of an Auto Guard prompt.
event::Approval ToEventApproval(std::string_view id, const FailureEvent* failure, const PendingProposal& proposal);

// One line out of a call's arguments: its "command", "path" or "file_path"
// text, else the whole text; white space runs collapsed; cut after limit
// bytes (200 for 0 or less) with "…" appended.
std::string ArgsSummary(std::string_view args, int limit);

// Trimmed; when longer than n bytes, cut back to a character start so that
// with "…" appended it has at most n bytes. n of 0 or less: unchanged.
std::string clip(std::string_view text, int n);

// A diagnosis note trimmed and clipped to 400 bytes.
std::string clipDiagnosisNote(std::string_view note);
// The four newest notes, each clipped, empty ones dropped.
std::vector<std::string> trimDiagnosis(std::vector<std::string> notes);

}  // namespace qm::recovery
