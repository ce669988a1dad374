// SessionAPI: the operations through which the HTTP layer drives a pane's
// session controller. control::Controller is its implementation; a pane's
// server holds the controller only as this interface, so a test double can
// stand behind a pane.
//
//   control::SessionAPIPtr api = control::New(options);
//   api->Submission().Submit(control::FrontEndTurnRequest("fix the test"));
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/context.h"
#include "agent/context/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "checkpoint/store.h"
#include "command/command.h"
#include "control/approvals/approval_centre.h"
#include "control/settings/boundary.h"
#include "control/checkpoints/checkpoint_keeper.h"
#include "control/branch_control.h"
#include "control/commands/command_catalog.h"
#include "control/commands/commands.h"
#include "control/services/extension_control.h"
#include "control/goals/goal_control.h"
#include "control/goals/goal_machine.h"
#include "control/approvals/hook_settings.h"
#include "control/inbox/inbox_control.h"
#include "control/services/mcp_admin.h"
#include "control/services/memory_control.h"
#include "control/refs/references.h"
#include "control/refs/refs.h"
#include "control/services/scopes.h"
#include "control/services/services.h"
#include "control/session/session_lifecycle.h"
#include "control/session/session_queries.h"
#include "control/settings/agent_settings.h"
#include "control/settings/settings_control.h"
#include "control/services/skill_control.h"
#include "control/commands/slash.h"
#include "control/submission.h"
#include "control/turns/turn_runner.h"
#include "control/state/turn_types.h"
#include "event/payload.h"
#include "event/sink.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "plugin/prompts.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "store/listing.h"

namespace qm::hook {
struct HookConfig;
struct Settings;
struct Inspection;
struct DryRunResult;
class Runner;
}  // namespace qm::hook

namespace qm::control {

enum class RewindScope : int;


class SessionAPI {
 public:
  virtual ~SessionAPI() = default;

  // ---- Components the HTTP layer drives directly ----
  // The runtime's memory: facts, instruction files, recall.
  virtual MemoryControl& MemoryAdmin() const = 0;
  // Adding, installing, connecting and removing the runtime's MCP servers.
  virtual MCPAdministration& MCPAdmin() const = 0;
  // The installed skills, their switches in this workspace and their files.
  virtual SkillControl& SkillAdmin() = 0;
  // The hooks that apply to the workspace root: inspect, save, test-run.
  virtual const HookServices& HookAdmin() const = 0;
  // The "@" references of input, and the outside folders dropped paths register.
  virtual References& Refs() = 0;
  // The extension runtime's UI actions and forms, and the models its resolver lists.
  virtual ExtensionControl& ExtensionAdmin() = 0;
  // The turn gate: running, cancel, steering, the shell escape, composition.
  virtual TurnRunner& Turns() = 0;
  // Typed input: notes, goal and shell lines, the built-in commands, turns.
  virtual TurnSubmission& Submission() = 0;
  // The read side of the session: the conversation, the agent's counters,
  // jobs, tool-call records, what the runtime was assembled with; compaction.
  virtual SessionQueries& Queries() = 0;
  // The settings pages: boundary settings and the user file's parse report and repair.
  virtual SettingsControl& Settings() = 0;
  // The agent preset and the display languages the session's turns run with.
  virtual control::AgentSettings& AgentSettings() = 0;
  // Custom commands, skills and MCP prompts as commands, management notices, completions.
  virtual CommandCatalog& Catalog() = 0;
  // The session's goal.
  virtual GoalControl& Goals() = 0;
  // Branching the session's transcript, listing and switching branches.
  virtual BranchControl& BranchOps() = 0;
  // The session's lifecycle, handed out in its parts: where the session
  // lives and who follows its path, switching (new, clear, resume), saves
  // and write authority, teardown (close, destroy, temporary folders), and
  // the runtime generation.
  virtual SessionLifecycle& Lifecycle() = 0;
  // Approvals, questions, plan decisions, plan mode, the tool approval mode
  // and Auto Guard's prompts.
  virtual ApprovalCentre& Approvals() = 0;
  // The session inbox: queued messages, their dispatch as turns, steering through it.
  virtual InboxControl& Inbox() = 0;
  // The turns' checkpoints: listing, rewind and file revert with their undo, summaries from a turn.
  virtual checkpointKeeper& Checkpointing() = 0;

  // ---- Turns (the turn pipeline) ----
  // Runs the enabled sub-agent skill of that slash name on the task, on the
  // caller's task, and returns its answer.
  virtual Result<std::string> RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                                 bool read_only) = 0;
  // The executor's context maintenance: budgets, the last outcome and what is blocked.
  virtual agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const = 0;


  // ---- Queries ----
  virtual std::vector<provider::Message> History() const = 0;
  virtual std::string SessionDir() const = 0;
  virtual std::string SessionPath() const = 0;

  // ---- Hooks of the workspace ----
  // The runtime's hook runner; null when it has none.
  virtual std::shared_ptr<hook::Runner> HookRunner() const = 0;

  // ---- Session lifecycle and saves (the rest through Lifecycle()) ----
  virtual void SetSessionPath(std::string_view path) = 0;
  virtual Error Snapshot() = 0;
  // The last save of a closing pane (the program's end closes them all): a
  // session file that another process keeps locked through it gets a
  // recovery copy beside it, which becomes the session.
  virtual Error SnapshotForShutdown() = 0;
  // Ends a running turn, the session and the jobs; once.
  virtual void Close() = 0;



  // ---- Submission, steering, composition and references ----
  virtual bool PendingPrompt() const = 0;

  // What the model-visible context is made of, and the /context report (summary, table).
  virtual agent::ContextBreakdown ContextBreakdown() const = 0;
  virtual std::pair<std::string, std::string> ContextReport() const = 0;

};
using SessionAPIPtr = std::shared_ptr<SessionAPI>;

}  // namespace qm::control
