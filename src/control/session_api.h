// SessionAPI: the operations through which the HTTP layer drives a pane's
// session controller. control::Controller is its implementation; a pane's
// server holds the controller only as this interface, so a test double can
// stand behind a pane.
//
//   control::SessionAPIPtr api = control::New(options);
//   api->SubmitHTTPFormat("fix the test", "");
//
// Operations whose subsystems are not built yet answer with an error that
// says so (the defaults below) until the controller grows them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/session.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "command/command.h"
#include "control/services.h"
#include "control/turn_types.h"
#include "event/payload.h"
#include "event/sink.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "plugin/prompts.h"
#include "provider/message.h"
#include "store/listing.h"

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

class SessionAPI {
 public:
  virtual ~SessionAPI() = default;

  // ---- Turns (the turn pipeline) ----
  // True while a turn runs or is being started or finished.
  virtual bool Running() const = 0;
  virtual control::RuntimeStatus RuntimeStatus() const = 0;
  // Admits the input as a turn (or handles a note or command); no result.
  virtual void SubmitHTTPFormat(std::string_view raw, std::string_view format) = 0;
  virtual void Cancel() = 0;

  // ---- Approvals, questions, modes, goals ----
  virtual void Approve(std::string_view id, bool allow, bool session, bool persist) = 0;
  virtual void AnswerQuestion(std::string_view id, const std::vector<event::AskAnswer>& answers) = 0;
  virtual bool PlanMode() const = 0;
  virtual void SetPlanMode(bool on) = 0;
  virtual std::string Goal() const = 0;
  virtual std::string GoalStatus() const = 0;
  virtual void SetGoal(std::string_view text) = 0;
  virtual void ClearGoal() = 0;
  virtual void EnableInteractiveApproval() = 0;
  virtual void ReplayPendingPromptsWith(const std::function<event::SinkPtr()>& subscribe) = 0;

  // ---- Queries ----
  virtual std::vector<provider::Message> History() const = 0;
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
  virtual Error ReloadCommands(const Context& ctx) = 0;
  // The wallet balance; nullopt when no balance is known or configured.
  virtual Result<std::optional<billing::Balance>> Balance(const Context& ctx) = 0;
  // The user configuration file's parse failure, if it has one.
  virtual std::optional<control::ConfigProblem> ConfigProblem() const = 0;
  // Repairs the user configuration file; the path of the broken file's backup.
  virtual Result<std::string> RepairConfigFile() = 0;

  // ---- Skills ----
  // The session's enabled skills (as the runtime was built), those offered
  // as slash commands, every installed one, and the installed ones switched
  // off in this workspace now.
  virtual std::vector<skill::Skill> Skills() const = 0;
  virtual std::vector<skill::Skill> SlashSkills() const = 0;
  virtual std::vector<skill::Skill> AllSkills() const = 0;
  virtual std::vector<skill::Skill> DisabledSkills() const = 0;
  virtual bool SkillEnabled(std::string_view name) const = 0;
  virtual bool ImplicitSkillInvocationEnabled() const = 0;
  virtual SkillOverride SkillOverrideScope(std::string_view name) const = 0;
  // scope: "global" or "project"; "unknown skill: <name>" for a name no installed skill has.
  virtual Error SetSkillEnabled(std::string_view name, std::string_view scope, bool enabled) = 0;
  virtual Error ClearSkillOverride(std::string_view name, std::string_view scope) = 0;
  // The skill files: scope is a skill scope ("project", "global", ...).
  virtual Result<std::string> CreateSkill(std::string_view name, std::string_view scope,
                                          std::string_view content) = 0;
  virtual Error UpdateSkill(std::string_view name, std::string_view scope, std::string_view content) = 0;
  virtual Error DeleteSkill(std::string_view name, std::string_view scope) = 0;

  // ---- Session lifecycle and saves ----
  virtual Error NewSession() = 0;
  virtual Error ClearSession() = 0;
  virtual Error Resume(agent::SessionPtr session, std::string_view path) = 0;
  virtual void SetSessionPath(std::string_view path) = 0;
  virtual void ResetPlannerSession() = 0;
  virtual Error Snapshot() = 0;
  virtual Error SnapshotActivity() = 0;
  virtual Error SnapshotForShutdown() = 0;
  virtual Error Compact(const Context& ctx, std::string_view focus) = 0;
  // Ends a running turn, the session and the jobs; once.
  virtual void Close() = 0;
  virtual void CloseAfterDestroy() = 0;
  virtual void ReleaseResources() = 0;

  // ---- Branches ----
  virtual Result<std::string> Branch(std::string_view name) = 0;
  virtual Result<std::vector<store::BranchInfo>> Branches() = 0;
  virtual std::string BranchTreeText() = 0;
  virtual Result<store::BranchInfo> SwitchBranch(std::string_view query) = 0;
  virtual Error SummarizeFrom(const Context& ctx, int64_t turn) = 0;
  virtual Error SummarizeUpTo(const Context& ctx, int64_t turn) = 0;

  // ---- Not built yet: their issues replace these ----
  virtual Error Rewind(int64_t /*turn*/, RewindScope /*scope*/) { return Error::New("checkpoints unavailable"); }
  virtual Error ForgetMemory(std::string_view /*name*/) {
    return Error::New("memory is not available in this build yet");
  }
};
using SessionAPIPtr = std::shared_ptr<SessionAPI>;

// Optional: gives a session without a path its new path in the session folder.
class SessionPathEnsurer {
 public:
  virtual ~SessionPathEnsurer() = default;
  virtual void EnsureSessionPath() = 0;
};

}  // namespace qm::control
