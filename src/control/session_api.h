// SessionAPI: the operations through which the HTTP layer drives a pane's
// session controller. control::Controller is its implementation; a pane's
// server holds the controller only as this interface, so a test double can
// stand behind a pane.
//
//   control::SessionAPIPtr api = control::New(options);
//   api->Submission().SubmitHTTPFormat("fix the test", "");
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

#include "agent/context.h"
#include "agent/session.h"
#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "checkpoint/store.h"
#include "command/command.h"
#include "control/approval_centre.h"
#include "control/boundary.h"
#include "control/commands.h"
#include "control/extension_control.h"
#include "control/goal_machine.h"
#include "control/hook_settings.h"
#include "control/inbox_control.h"
#include "control/mcp_admin.h"
#include "control/memory_control.h"
#include "control/references.h"
#include "control/refs.h"
#include "control/scopes.h"
#include "control/services.h"
#include "control/session_lifecycle.h"
#include "control/skill_control.h"
#include "control/slash.h"
#include "control/submission.h"
#include "control/turn_runner.h"
#include "control/turn_types.h"
#include "event/payload.h"
#include "event/sink.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "plugin/prompts.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "store/listing.h"

namespace qm::config {
struct UnparsedFile;
}
namespace qm::hook {
struct HookConfig;
struct Settings;
struct Inspection;
struct DryRunResult;
class Runner;
}  // namespace qm::hook

namespace qm::control {

enum class RewindScope : int;

// The record of one tool call as the front end shows it.
struct ToolResultData {
  std::string Args;                                  // "args": the call's arguments; empty when the call was not found
  std::string Output;                                // "output"
  std::optional<provider::ToolExecution> Execution;  // "execution", left out when absent
};
std::string ToolResultDataJSON(const ToolResultData& d);

// A configuration file that does not parse, as the front end reports it.
struct ConfigProblem {
  std::string Path;       // "path"
  int64_t Line = 0;       // "line", left out when 0
  std::string Key;        // "key": the last key the parser read
  std::string Excerpt;    // "excerpt": the failing line
  std::string Repair;     // "repair": that line as the escape repair writes it; empty when none works
  std::string Recovered;  // "recovered": "last-known-good" or "defaults"
  std::string Detail;     // "detail": the parse failure as one message
  bool operator==(const ConfigProblem&) const = default;
};
// Keys after "path" are left out when empty or 0.
std::string ConfigProblemJSON(const ConfigProblem& p);
// The report of an unparsed-file error in err's chain; nullopt without one.
std::optional<ConfigProblem> ConfigProblemFromError(const Error& err);
std::optional<ConfigProblem> ConfigProblemOf(const config::UnparsedFile* u);

class SessionAPI {
 public:
  virtual ~SessionAPI() = default;

  // ---- Components the HTTP layer drives directly ----
  // The runtime's memory: facts, instruction files, recall.
  virtual MemoryControl& MemoryAdmin() const = 0;
  // Adding, installing, connecting and removing the runtime's MCP servers.
  virtual MCPAdministration& MCPAdmin() const = 0;
  // The installed skills, their switches in this workspace and their files.
  virtual SkillControl& SkillAdmin() const = 0;
  // The hooks that apply to the workspace root: inspect, save, test-run.
  virtual const HookServices& HookAdmin() const = 0;
  // The "@" references of input, and the outside folders dropped paths register.
  virtual References& Refs() const = 0;
  // The extension runtime's UI actions and forms, and the models its resolver lists.
  virtual ExtensionControl& ExtensionAdmin() const = 0;
  // The turn gate: running, cancel, steering, the shell escape, composition.
  virtual TurnRunner& Turns() const = 0;
  // Typed input: notes, goal and shell lines, the built-in commands, turns.
  virtual TurnSubmission& Submission() const = 0;
  // The session's lifecycle: new, clear, resume, its path and who follows
  // it, saves, write authority, the runtime generation and the temporary folders.
  virtual SessionLifecycle& Lifecycle() const = 0;
  // Approvals, questions, plan decisions, plan mode, presets, languages,
  // the tool approval modes and Auto Guard's prompts.
  virtual ApprovalCentre& Approvals() const = 0;
  // The session inbox: queued messages, their dispatch as turns, steering through it.
  virtual InboxControl& Inbox() const = 0;

  // ---- Turns (the turn pipeline) ----
  // Runs the enabled sub-agent skill of that slash name on the task, on the
  // caller's task, and returns its answer.
  virtual Result<std::string> RunSubagentProfile(const Context& ctx, std::string_view name, std::string_view task,
                                                 bool read_only) = 0;
  // The executor's context maintenance: budgets, the last outcome and what is blocked.
  virtual agent::ContextMaintenanceSnapshot ContextMaintenanceSnapshot() const = 0;

  // ---- Goals ----
  virtual std::string Goal() const = 0;
  virtual std::string GoalStatus() const = 0;
  virtual void SetGoal(std::string_view text) = 0;
  virtual void ClearGoal() = 0;

  // ---- Queries ----
  virtual std::vector<provider::Message> History() const = 0;
  // How many messages History would return, without copying them.
  virtual int64_t HistoryLen() const = 0;
  virtual bool SessionHasUnsavedChanges() const = 0;
  virtual std::vector<evidence::TodoItem> Todos() const = 0;
  virtual std::optional<ToolResultData> ToolResult(std::string_view id) const = 0;
  virtual std::vector<jobs::View> Jobs() const = 0;
  virtual std::string Label() const = 0;
  virtual std::string ModelRef() const = 0;
  virtual std::string WorkspaceRoot() const = 0;
  virtual std::string SessionDir() const = 0;
  virtual std::string SessionPath() const = 0;
  virtual bool ImageInputEnabled() const = 0;
  // Tokens the model-visible context uses and the agent's context window.
  virtual std::pair<int64_t, int64_t> ContextSnapshot() const = 0;
  virtual double CompactRatio() const = 0;
  virtual std::shared_ptr<const provider::Usage> LastUsage() const = 0;
  // Cache-hit and cache-miss tokens since the agent was given its session.
  virtual std::pair<int64_t, int64_t> SessionCache() const = 0;
  // A copy of the MCP host's lists; nullopt without a host.
  virtual std::optional<plugin::HostView> Host() const = 0;
  // The loaded slash commands, hidden aliases included.
  virtual std::vector<command::Command> Commands() const = 0;
  // The loaded list itself: a reload stores a new one, so its identity tells
  // whether the list may have changed.
  virtual std::shared_ptr<const std::vector<command::Command>> LoadedCommands() const = 0;
  virtual Error ReloadCommands(const Context& ctx) = 0;
  // The wallet balance; nullopt when no balance is known or configured.
  virtual Result<std::optional<billing::Balance>> Balance(const Context& ctx) = 0;
  // The user configuration file's parse failure, if it has one.
  virtual std::optional<control::ConfigProblem> ConfigProblem() const = 0;
  // Repairs the user configuration file; the path of the broken file's backup.
  virtual Result<std::string> RepairConfigFile() = 0;
  // ---- Boundary settings: read afresh, saved to the user file under its edit lock ----
  virtual control::PermissionRules PermissionRules() const = 0;
  virtual Error SavePermissionRules(const PermissionLists& lists) = 0;
  virtual control::SandboxSettings SandboxSettings() const = 0;
  // ErrSandboxUnavailable (wrapped) for "enforce": this host has no bash sandbox.
  virtual Error SaveSandboxSettings(const control::SandboxSettings& settings) = 0;
  virtual control::ShellSettings ShellSettings() const = 0;
  virtual Error SaveShellSettings(std::string_view prefer, std::string_view path) = 0;
  // The proxy settings and the proxy in effect; a stored password shows only as HasPassword.
  virtual control::NetworkSettings NetworkSettings() const = 0;
  // Settings that make no usable proxy are refused before anything is saved.
  virtual Error SaveNetworkSettings(const control::NetworkSettings& settings, std::string_view password,
                                    bool clear_password) = 0;
  // Steps towards the configured provider's endpoint through the configured proxy.
  virtual std::vector<netclient::Probe> DiagnoseNetwork(const Context& ctx) = 0;

  // ---- Hooks of the workspace ----
  // The runtime's hook runner; null when it has none.
  virtual std::shared_ptr<hook::Runner> HookRunner() const = 0;

  // ---- Session lifecycle and saves (the rest through Lifecycle()) ----
  virtual void SetSessionPath(std::string_view path) = 0;
  virtual Error Snapshot() = 0;
  virtual Error Compact(const Context& ctx, std::string_view focus) = 0;
  // Ends a running turn, the session and the jobs; once.
  virtual void Close() = 0;

  // ---- Branches ----
  virtual Result<std::string> Branch(std::string_view name) = 0;
  virtual Result<std::vector<store::BranchInfo>> Branches() = 0;
  virtual std::string BranchTreeText() = 0;
  virtual Result<store::BranchInfo> SwitchBranch(std::string_view query) = 0;
  virtual Error SummarizeFrom(const Context& ctx, int64_t turn) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t turn) = 0;

  // ---- Checkpoints and rewind ----
  virtual std::vector<checkpoint::Meta> Checkpoints() const = 0;
  virtual std::pair<checkpoint::FileState, bool> CheckpointFileState(std::string_view path) const = 0;
  virtual bool CheckpointHasBoundary(int64_t turn) const = 0;
  virtual std::map<int64_t, int64_t> CheckpointTurnsByMessageIndex() const = 0;
  virtual Result<checkpoint::RewindPlan> PrepareRewind(int64_t turn, RewindScope scope) = 0;
  virtual std::pair<checkpoint::RewindResult, Error> CommitRewind(std::string_view plan_id) = 0;
  virtual std::pair<checkpoint::RewindResult, Error> UndoRewind(std::string_view transaction_id) = 0;
  virtual Result<checkpoint::RewindPlan> PrepareFileRevert(std::string_view path) = 0;
  virtual std::pair<checkpoint::RewindResult, Error> CommitFileRevert(std::string_view plan_id,
                                                                      std::string_view resolution) = 0;
  virtual Error Rewind(int64_t turn, RewindScope scope) = 0;

  // ---- Submission, steering, composition and references ----
  virtual bool PendingPrompt() const = 0;
  virtual std::pair<std::string, bool> CustomCommand(std::string_view input) const = 0;
  virtual std::pair<std::string, bool> RunSkill(std::string_view input) const = 0;
  virtual mcpPromptResult MCPPrompt(const Context& ctx, std::string_view input) const = 0;
  virtual control::CompletionData CompletionData() const = 0;

  // ---- Controller services: goals ----
  virtual void SetGoalWithResearchMode(std::string_view text, int research_mode) = 0;
  virtual void GoalStrict(bool strict) = 0;
  virtual bool PauseGoal() = 0;
  virtual bool ResumeGoal() = 0;
  virtual GoalRuntimeView GoalRuntime() const = 0;
  // The runtime's workspace as a scope of the capability switches, current.
  virtual control::CapabilityScope CapabilityScope() const = 0;
  // What the model-visible context is made of, and the /context report (summary, table).
  virtual agent::ContextBreakdown ContextBreakdown() const = 0;
  virtual std::pair<std::string, std::string> ContextReport() const = 0;

};
using SessionAPIPtr = std::shared_ptr<SessionAPI>;

}  // namespace qm::control
