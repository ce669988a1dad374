// The session controller of one runtime: the session's lifecycle (create,
// resume, clear, close, snapshots and generations), turn orchestration (the
// turn gate is Turns(), typed input Submission()), references and
// attachments, the inbox side, commands and queries; approvals, questions,
// plans and modes are its approval centre's. It is the SessionAPI the HTTP
// layer drives.
//
//   auto c = control::New({.Sink = sink, .Executor = exec, .Policy = policy});
//   c->Approvals().EnableInteractiveApproval();
//   c->Approvals().Approve("1", ApprovalAnswer::AllowOnce);
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "agent/budget.h"
#include "agent/call_context.h"
#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "checkpoint/store.h"
#include "command/command.h"
#include "config/config.h"
#include "config/last_known_good.h"
#include "control/approvals/approval_centre.h"
#include "control/approvals/approval_manager.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/commands/commands.h"
#include "control/state/executor.h"
#include "control/session/generation_keeper.h"
#include "control/goals/goal_machine.h"
#include "control/goals/goal_turn.h"
#include "control/approvals/headless_gate.h"
#include "control/turns/image_turn.h"
#include "plugin/launch_approval.h"
#include "control/inbox/inbox_control.h"
#include "control/inflight/inflight.h"
#include "control/approvals/project_hooks_trust.h"
#include "control/services/mcp_admin_control.h"
#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "control/approvals/remembered_rules.h"
#include "control/session_api.h"
#include "control/state/session_core.h"
#include "control/state/session_hooks.h"
#include "control/session/session_lifecycle.h"
#include "control/services/services.h"
#include "control/session/session_save.h"
#include "control/session_sinks.h"
#include "control/commands/slash.h"
#include "control/submission.h"
#include "control/turns/turn_orchestrator.h"
#include "control/turns/turn_runner.h"
#include "control/state/turn_types.h"
#include "event/sink.h"
#include "extension/runtime.h"
#include "goaleval/goaleval.h"
#include "jobs/jobs.h"
#include "permission/gate.h"
#include "permission/policy.h"
#include "provider/decision_receipt.h"
#include "provider/message.h"
#include "recovery/recovery.h"
#include "sandbox/shell.h"
#include "sessiontemp/sessiontemp.h"
#include "skill/skill.h"
#include "store/lease.h"
#include "store/listing.h"
#include "store/meta.h"
#include "taskmonitor/recorder.h"
#include "taskmonitor/store.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace qm::hook {
class Runner;
}
namespace qm::extension::dispatch {
class Dispatcher;
}
namespace qm::extension::uihub {
class Hub;
}

namespace qm::control {



struct ControllerOptions {
  ControllerServices Services;  // required: the collaborators other subsystems own
  event::SinkPtr Sink{};
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<agent::Runner> Runner{};              // the executor when absent
  permission::Policy Policy{};
  std::string WorkspaceRoot{};
  std::string SessionDir{};
  std::string SessionPath{};
  std::string ModelRef{};
  std::shared_ptr<HookRunner> Hooks{};
  // The same user hooks for the turn's prompt-submit and stop events.
  std::shared_ptr<hook::Runner> UserHooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<SharedHeadlessGate> SubagentGate{};
  RememberFunc OnRemember{};
  Duration ApprovalTimeout{0};
  std::string RuntimeProfile{};             // "balanced" when empty
  recovery::GateFactory NewRecoveryGate{};  // none: no Auto Guard
  std::shared_ptr<recovery::Reviewer> RecoveryReviewer{};
  bool Headless = false;
  std::shared_ptr<goaleval::Evaluator> Evaluator{};  // none: a goal turn without a report pauses
  int64_t GoalTokenBudget = 0;                     // 0 or less: none
  int64_t MaxGoalContinuations = 0;                // 0 or less: the default cap
  int64_t MaxGoalTurnRequests = 0;                 // 0 or less: the default cap
  ::qm::Clock* Clock = nullptr;  // the default clock when null
  // ---- Session lifecycle ----
  std::string Label{};
  std::string SystemPrompt{};
  std::shared_ptr<jobs::Manager> Jobs{};                 // may be absent
  std::shared_ptr<taskmonitor::WriteStore> TaskStore{};  // a file store when absent
  sessiontemp::Manager SessionTemp{};                    // a new one when none
  std::function<void()> Cleanup{};                       // run once at close
  SessionRecoveredFunc OnSessionRecovered{};
  bool DisableColdResumePrune = false;
  uint64_t RuntimeGeneration = 0;
  extension::RuntimeOwnerPtr RuntimeOwner{};  // the process-wide default owner when absent
  // ---- Turn settings ----
  sandbox::Shell Shell{};  // an empty path: the resolved default shell
  Duration ShellTimeout = std::chrono::minutes(2);
  agent::TaskBudget TaskBudget{};  // the cost and time limits of every goal turn's scope
  // ---- Queries and commands ----
  std::vector<command::Command> Commands{};   // the slash commands loaded at assembly
  std::shared_ptr<tool::Registry> Tools{};    // the MCP manager's tool registry; may be absent
  std::shared_ptr<billing::Cache> Balance{};  // the wallet balance cache; may be absent
  workspacelease::OwnerPtr WorkspaceLease{};  // may be absent
  // Told each time a turn's model request has been written, on the network
  // task (it must return at once); none: nobody waits for one.
  std::function<void()> RequestWritten{};
};

class Controller;
using ControllerPtr = std::shared_ptr<Controller>;

// ---- The views each component works through, wired to the components that
// own what it asks for (session_views.cc, component_views.cc,
// submission_host.cc, inbox_glue.cc, extensions.cc). The components are
// members of one controller; a view may be made before the components it
// names are built, and is used only after.
struct lifecycleParts {
  SessionCore& core;
  ApprovalCentre& approvals;
  TurnRunner& turns;
  ExtensionControl& extensions;
  InboxControl& inbox;
  GoalControl& goals;
  checkpointKeeper& checkpoints;
  inFlightTurns& inFlight;
  const projectHooksTrustParts& hooksTrust;
};
struct turnHostParts {
  SessionCore& core;
  SessionLifecycle& lifecycle;
  const std::unique_ptr<MCPAdminControl>& mcp;
  MemoryServices& memory;
  InboxControl& inbox;
  checkpointKeeper& checkpoints;
  ApprovalCentre& approvals;
  const control::AgentSettings& agentSettings;
  GoalControl& goals;
  const SessionQueries& queries;
  TurnRunner& turns;
  std::shared_ptr<Executor> executor;
  std::function<void()> requestWritten;
};
struct submissionHostParts {
  SessionCore& core;
  SessionLifecycle& lifecycle;
  CommandCatalog& catalog;
  ApprovalCentre& approvals;
  turnOrchestrator& orchestrator;
  TurnRunner& turns;
  InboxControl& inbox;
  SessionQueries& queries;
  BranchControl& branches;
  checkpointKeeper& checkpoints;
  GoalControl& goals;
};
struct inboxSessionParts {
  SessionCore& core;
  SessionLifecycle& lifecycle;
  ApprovalCentre& approvals;
  TurnRunner& turns;
  turnOrchestrator& orchestrator;
  const CommandCatalog& catalog;
  std::shared_ptr<Executor> executor;
};
std::unique_ptr<checkpointSession> newCheckpointSession(SessionCore& core, SessionLifecycle& life,
                                                        std::shared_ptr<Executor> executor);
std::unique_ptr<inFlightSession> newInFlightSession(SessionCore& core, SessionLifecycle& life,
                                                    std::shared_ptr<Executor> executor);
lifecycleViews newLifecycleViews(const lifecycleParts& parts);
std::unique_ptr<approvalSession> newApprovalSession(SessionCore& core, SessionLifecycle& life, TurnRunner& turns,
                                                    MemoryServices& memory);
turnHostViews newTurnHost(const turnHostParts& parts);
submissionViews newSubmissionViews(const submissionHostParts& parts);
std::unique_ptr<sessionQueryView> newQueryView(SessionLifecycle& life, TurnRunner& turns, ApprovalCentre& approvals,
                                               const turnImageRouting& images);
std::unique_ptr<commandCatalogSession> newCatalogSession(SessionCore& core, TurnRunner& turns,
                                                         const std::unique_ptr<MCPAdminControl>& mcp,
                                                         const projectHooksTrustParts& trust,
                                                         const CommandCatalog& catalog);
std::unique_ptr<goalSession> newGoalSession(SessionCore& core);
std::unique_ptr<branchSession> newBranchSession(SessionCore& core, SessionLifecycle& life,
                                                std::shared_ptr<Executor> executor);
inboxViews newInboxSession(const inboxSessionParts& parts);
std::unique_ptr<extensionHost> newExtensionHost(SessionCore& core, sessionSinkParts sinks,
                                                std::shared_ptr<Executor> executor);

class Controller : public SessionAPI,
                   public std::enable_shared_from_this<Controller> {
 public:
  // Use New.
  explicit Controller(ControllerOptions options);
  // The turns, their autosave and the short-lived tasks end before the
  // state they use goes.
  ~Controller() override;

  // ---- Core ----
  std::string SessionPath() const override;
  void SetSessionPath(std::string_view path) override;
  std::vector<provider::Message> History() const override;
  void emit(event::Event e) const;
  void SetSink(event::SinkPtr sink);
  event::SinkPtr sink() const;
  ApprovalCentre& Approvals() override { return approvals_; }
  MemoryControl& MemoryAdmin() const override { return *catalog_.services().Memory; }
  MCPAdministration& MCPAdmin() const override { return *mcpAdmin_; }
  SkillControl& SkillAdmin() override { return skills_; }
  const HookServices& HookAdmin() const override { return hookAdmin_; }
  References& Refs() override { return refs_; }
  InboxControl& Inbox() override { return inbox_; }
  ExtensionControl& ExtensionAdmin() override { return extensions_; }
  TurnRunner& Turns() override { return turns_; }
  TurnSubmission& Submission() override { return submission_; }
  SessionQueries& Queries() override { return queries_; }
  SettingsControl& Settings() override { return settings_; }
  control::AgentSettings& AgentSettings() override { return agentSettings_; }
  CommandCatalog& Catalog() override { return catalog_; }
  GoalControl& Goals() override { return goals_; }
  BranchControl& BranchOps() override { return branches_; }
  SessionLifecycle& Lifecycle() override { return lifecycle_; }
  checkpointKeeper& Checkpointing() override { return checkpoints_; }
  const std::shared_ptr<Executor>& executor() const { return executor_; }
  const std::shared_ptr<agent::Runner>& runner() const { return orchestrator_.runner(); }
  const permission::Policy& policy() const { return approvals_.policy(); }
  Clock& clock() const;

  // ---- Session lifecycle (session_lifecycle.h): what every SessionAPI user needs ----
  std::string SessionDir() const override { return lifecycle_.place().SessionDir(); }
  Error Snapshot() override { return lifecycle_.saves().Snapshot(); }
  Error SnapshotForShutdown() override { return lifecycle_.saves().SnapshotForShutdown(); }
  void Close() override { lifecycle_.teardown().Close(); }
  bool Closed() const;
  // The context blocks session-start hooks gave, taken by the next turn.
  std::vector<std::string> drainHookContexts();
  void notice(event::Level level, std::string text, std::string code = "", std::string audience = "") const;

  // ---- Session lifecycle: checkpoints and rewind (checkpoint_keeper.h) ----
  std::optional<int64_t> validatedCheckpointTurn(const guardedTurnCompletion& c) const {
    return checkpoints_.validatedTurn(c);
  }

  // The number of messages in the current session; 0 without an agent.
  size_t sessionMessageCount() const;


  // ---- Turns (turn_*.cc; the gate, steering and composition are Turns()) ----
  // The services given at construction, and "<slot>: <subsystem>" for each stand-in among them.
  const ControllerServices& services() const { return catalog_.services(); }
  std::vector<std::string> WaitingServices() const { return WaitingList(catalog_.services()); }
  // The number of the current session's unfinished background jobs.
  int runningJobs() const;
  // The /context summary line and detail table; "context: unavailable" without an agent.
  std::pair<std::string, std::string> ContextReport() const override { return queries_.ContextReportText(); }
  agent::ContextBreakdown ContextBreakdown() const override;
  bool PendingPrompt() const override { return approvals_.book().hasPending(); }
  void stopGoal(std::string_view cause);

  // Programmatic entry points (session_entry.cc; input and turns to wait for are Submission()).
  Result<std::string> RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                         bool read_only) override;
  agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const override;

  // ---- Turns and their images (turn_orchestrator.h, image_turn.h) ----
  turnOrchestrator& Orchestration() { return orchestrator_; }
  const turnImageRouting& ImageRouting() const { return images_; }
  // ---- Hooks of the workspace ----
  std::shared_ptr<hook::Runner> HookRunner() const override { return catalog_.hooks(); }


  // ---- In-flight turns (inflight.h) ----
  inFlightTurns& turnsInFlight() { return inFlight_; }

 private:
  friend ControllerPtr New(ControllerOptions options);

  // The lock, the turn gate, the sink and the tasks the components share.
  SessionCore core_;

  const std::shared_ptr<Executor> executor_;
  // The agent preset and the display languages.
  control::AgentSettings agentSettings_;
  // ---- Approvals, questions, modes, Auto Guard (approval_centre.h) ----
  ApprovalCentre approvals_;
  GoalControl goals_;  // where the goal machine was declared, so teardown order is unchanged
  // The MCP administration; its connects run on the core's tasks.
  std::unique_ptr<MCPAdminControl> mcpAdmin_;
  SkillControl skills_;
  // The question on the workspace's own hooks.
  const projectHooksTrustParts hooksTrust_;

  // ---- Turns ----
  const HookServices hookAdmin_;  // bound to this pane's workspace, session folder and runner
  // Parked turns, steering and composition; under the core's lock, on its tasks.
  TurnRunner turns_;
  // Typed input and the built-in commands; after turns_, which it admits through.
  TurnSubmission submission_;
  // ---- References ----
  References refs_;
  // ---- Inbox ----
  InboxControl inbox_;
  // ---- Session lifecycle ----
  SessionLifecycle lifecycle_;
  // ---- Session lifecycle: generations and checkpoints ----
  checkpointKeeper checkpoints_;
  inFlightTurns inFlight_;
  // ---- Extensions ----
  ExtensionControl extensions_;
  // ---- Queries, settings, commands, goals and branches ----
  SessionQueries queries_;
  SettingsControl settings_;
  CommandCatalog catalog_;
  BranchControl branches_;
  // ---- Turns: after every component they ask ----
  const turnImageRouting images_;
  turnOrchestrator orchestrator_;
};

// Builds the controller with its approval manager (newControllerDeps), its
// approvers and, with an executor and a gate factory, its Auto Guard gate.
ControllerPtr New(ControllerOptions options);

// ---- Pure helpers ----

// The summary line and the detail table of a context report.
std::pair<std::string, std::string> FormatContextReport(const agent::ContextReport& report);

}  // namespace qm::control
