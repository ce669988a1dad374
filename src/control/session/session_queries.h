// The read side of one runtime's session: what the HTTP layer and the turn
// pipeline ask about the current session, its agent and its jobs, the record
// of one tool call, what the runtime was assembled with (label, model,
// workspace, the MCP host, tool schemas, the wallet balance, the workspace
// write lease), and compaction on demand. The session itself it reads
// through its narrow view.
//
//   SessionQueries q(std::make_unique<myView>(), {.Executor = exec, .Label = "main"});
//   auto [used, window] = q.ContextSnapshot();
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "agent/context/session.h"
#include "base/context.h"
#include "base/error.h"
#include "billing/balance.h"
#include "control/state/executor.h"
#include "control/services/scopes.h"
#include "control/services/services.h"
#include "evidence/todo.h"
#include "jobs/jobs.h"
#include "plugin/prompts.h"
#include "provider/message.h"
#include "provider/provider.h"
#include "store/identity.h"
#include "tool/registry.h"
#include "workspacelease/workspacelease.h"

namespace qm::control {

// The record of one tool call as the front end shows it.
struct ToolResultData {
  std::string Args;                                  // "args": the call's arguments; empty when the call was not found
  std::string Output;                                // "output"
  std::optional<provider::ToolExecution> Execution;  // "execution", left out when absent
};
std::string ToolResultDataJSON(const ToolResultData& d);

// What the queries need of the session they read.
class sessionQueryView {
 public:
  virtual ~sessionQueryView() = default;
  virtual std::string sessionPath() const = 0;
  // The branch id of the current session path: the jobs' session.
  virtual std::string sessionID() const = 0;
  virtual std::string systemPrompt() const = 0;
  // The approvals granted for the session, as rules.
  virtual std::vector<std::string> sessionAuthorizations() const = 0;
  virtual void restoreSessionAuthorizations(const std::vector<std::string>& grants) = 0;
  // Whether the session's model reads images.
  virtual bool imageInputEnabled() const = 0;
  // The session-change guard compaction runs inside; ErrTurnRunning during a turn.
  virtual Error beginChange() = 0;
  virtual void endChange() = 0;
};

// What the runtime was assembled with; every pointer may be absent.
struct SessionQueryParts {
  std::shared_ptr<control::Executor> Executor{};
  std::shared_ptr<MCPServices> MCP{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::shared_ptr<tool::Registry> Tools{};
  std::shared_ptr<billing::Cache> Balance{};
  workspacelease::OwnerPtr WorkspaceLease{};
  std::string Label{};
  std::string ModelRef{};
  std::string WorkspaceRoot{};
};

class SessionQueries {
 public:
  SessionQueries(std::unique_ptr<sessionQueryView> view, SessionQueryParts parts);

  // ---- The conversation ----
  int64_t HistoryLen() const;
  std::vector<provider::Message> HistoryWindow(int64_t start, int64_t end) const;
  bool SessionHasUnsavedChanges() const;
  std::pair<store::PersistedState, bool> SessionPersistedState() const;
  // The latest result of the tool call and the arguments of the call at or before it.
  std::optional<ToolResultData> ToolResult(std::string_view id) const;
  // Compaction on demand, inside the session-change guard; saves nothing.
  Error Compact(const Context& ctx, std::string_view focus);
  // The /context summary line and detail table; "context: unavailable" without an agent.
  std::pair<std::string, std::string> ContextReportText() const;

  // ---- The agent ----
  // Tokens the model-visible context uses and the agent's context window.
  std::pair<int64_t, int64_t> ContextSnapshot() const;
  double CompactRatio() const;
  std::shared_ptr<const provider::Usage> LastUsage() const;
  // Cache-hit and cache-miss tokens since the agent was given its session.
  std::pair<int64_t, int64_t> SessionCache() const;
  std::vector<evidence::TodoItem> Todos() const;
  bool ImageInputEnabled() const { return view_->imageInputEnabled(); }

  // ---- The session ----
  std::string Label() const { return label_; }
  std::string ModelRef() const { return modelRef_; }
  std::string WorkspaceRoot() const { return workspaceRoot_; }
  // The runtime's workspace as a scope of the capability switches, current.
  control::CapabilityScope CapabilityScope() const;
  std::string SystemPrompt() const { return view_->systemPrompt(); }
  std::vector<std::string> SessionAuthorizations() const { return view_->sessionAuthorizations(); }
  void RestoreSessionAuthorizations(const std::vector<std::string>& grants) {
    view_->restoreSessionAuthorizations(grants);
  }

  // ---- Jobs ----
  // The current session's unfinished jobs, in start order.
  std::vector<jobs::View> Jobs() const;
  // Kills the job whatever session it belongs to.
  bool KillJob(std::string_view id);
  // Kills the job only when it belongs to the current session.
  bool CancelJob(std::string_view id);

  // ---- What the runtime was assembled with ----
  // A copy of the MCP host's lists; nullopt without a host.
  std::optional<plugin::HostView> Host() const;
  std::vector<provider::ToolSchema> ToolSchemas() const;
  // (held, waited for) of the workspace write lease.
  std::pair<bool, bool> WorkspaceLeaseState() const;
  // The balance cache's answer, asked with a 12 s limit; nullopt when no balance is known or configured.
  Result<std::optional<billing::Balance>> Balance(const Context& ctx);

 private:
  agent::SessionPtr conversation() const;
  std::shared_ptr<agent::Agent> agent() const;

  const std::unique_ptr<sessionQueryView> view_;
  const std::shared_ptr<Executor> executor_;
  const std::shared_ptr<MCPServices> mcp_;
  const std::shared_ptr<jobs::Manager> jobs_;
  const std::shared_ptr<tool::Registry> tools_;
  const std::shared_ptr<billing::Cache> balance_;
  const workspacelease::OwnerPtr workspaceLease_;
  const std::string label_;
  const std::string modelRef_;
  const std::string workspaceRoot_;
};

}  // namespace qm::control
