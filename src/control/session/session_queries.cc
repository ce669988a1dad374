// The read side of the session: the conversation, the agent's counters, the
// jobs, the tool-call record and compaction on demand.
#include "control/session/session_queries.h"

#include "agent/agent.h"
#include "control/state/turn_types.h"

namespace qm::control {

// Answers questions about the running session by asking the executor, the view or another
// assembled part at the time of the call, so a changed path or conversation shows in the next
// answer. The parts are fixed at construction, and the methods that use an optional one fall back
// to an empty or zero value without it. Most methods just read; compaction changes the
// conversation and therefore runs between the view's beginChange and endChange.
SessionQueries::SessionQueries(std::unique_ptr<sessionQueryView> view, SessionQueryParts parts)
    : view_(std::move(view)),
      executor_(std::move(parts.Executor)),
      mcp_(std::move(parts.MCP)),
      jobs_(std::move(parts.Jobs)),
      tools_(std::move(parts.Tools)),
      balance_(std::move(parts.Balance)),
      workspaceLease_(std::move(parts.WorkspaceLease)),
      label_(std::move(parts.Label)),
      modelRef_(std::move(parts.ModelRef)),
      workspaceRoot_(std::move(parts.WorkspaceRoot)) {}

agent::SessionPtr SessionQueries::conversation() const { return executor_ ? executor_->Session() : nullptr; }

// An executor that is not an AgentExecutor gives null just as a missing one does, so the token
// counters and ratio read zero while the conversation may still be available.
std::shared_ptr<agent::Agent> SessionQueries::agent() const {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(executor_);
  return a ? a->agent() : nullptr;
}

int64_t SessionQueries::HistoryLen() const {
  auto s = conversation();
  return s ? static_cast<int64_t>(s->Len()) : 0;
}

std::vector<provider::Message> SessionQueries::HistoryWindow(int64_t start, int64_t end) const {
  auto s = conversation();
  return s ? s->MessageRange(start, end) : std::vector<provider::Message>{};
}

bool SessionQueries::SessionHasUnsavedChanges() const {
  auto s = conversation();
  return s && s->HasUnsavedChanges(view_->sessionPath());
}

// The second value is false when there is no conversation, which tells the default state apart
// from one that was looked up.
std::pair<store::PersistedState, bool> SessionQueries::SessionPersistedState() const {
  auto s = conversation();
  if (!s) return {store::PersistedState{}, false};
  return s->PersistedStateFor(view_->sessionPath());
}

// Without an agent both numbers are 0, so check the window before dividing by it.
std::pair<int64_t, int64_t> SessionQueries::ContextSnapshot() const {
  auto a = agent();
  return a ? std::pair<int64_t, int64_t>{a->ContextMgr().Window().ContextUsedTokens(),
                                         a->ContextMgr().Window().ContextWindow()}
           : std::pair<int64_t, int64_t>{};
}

double SessionQueries::CompactRatio() const {
  auto a = agent();
  return a ? a->ContextMgr().Window().CompactRatio() : 0;
}

std::shared_ptr<const provider::Usage> SessionQueries::LastUsage() const {
  auto a = agent();
  return a ? a->LastUsage() : nullptr;
}

std::pair<int64_t, int64_t> SessionQueries::SessionCache() const {
  auto a = agent();
  return a ? a->SessionCache() : std::pair<int64_t, int64_t>{};
}

std::vector<evidence::TodoItem> SessionQueries::Todos() const {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

std::vector<jobs::View> SessionQueries::Jobs() const {
  return jobs_ ? jobs_->RunningForSession(view_->sessionID()) : std::vector<jobs::View>{};
}

bool SessionQueries::KillJob(std::string_view id) { return jobs_ && jobs_->KillForSession("", id); }

bool SessionQueries::CancelJob(std::string_view id) { return jobs_ && jobs_->KillForSession(view_->sessionID(), id); }

std::optional<ToolResultData> SessionQueries::ToolResult(std::string_view id) const {
  if (!executor_) return std::nullopt;
  auto s = conversation();
  // Both loops index this one local list, so the positions found stay valid throughout the search.
  const auto messages = s ? s->Snapshot() : std::vector<provider::Message>{};
  // Testing before decrementing keeps the unsigned index from wrapping: three messages are visited
  // as 2, 1, 0, and an empty list not at all.
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.Role != provider::kRoleTool || m.ToolCallID != id) continue;
    ToolResultData d;
    d.Output = m.Content;
    d.Execution = m.ToolExecution;
    bool found = false;
    // The search runs back from the result, so a later call reusing the id is not picked. With a
    // call at 1, its result at 2 and a new unanswered call at 3, the arguments come from 1.
    for (size_t j = i + 1; j-- > 0 && !found;) {
      if (messages[j].Role != provider::kRoleAssistant) continue;
      for (const auto& call : messages[j].ToolCalls) {
        if (call.ID == id) {
          d.Args = call.Arguments;
          found = true;
          // This leaves just the inner loop; found is what ends the outer one.
          break;
        }
      }
    }
    // A result whose call is no longer in the list is still returned, with empty Args.
    return d;
  }
  return std::nullopt;
}

Error SessionQueries::Compact(const Context& ctx, std::string_view focus) {
  if (!executor_) return Error();
  // A refused change returns from here without endChange, since no guard was taken. Just the
  // running-turn error is reworded; others pass through unchanged.
  if (Error e = view_->beginChange()) {
    if (Is(e, ErrTurnRunning)) return Error::New("cannot compact while a turn is running");
    return e;
  }
  Error err = executor_->CompactNow(ctx, focus);
  // The guard is given back before err is looked at, so a failed compaction does not keep later
  // changes out.
  view_->endChange();
  return err;
}

control::CapabilityScope SessionQueries::CapabilityScope() const {
  control::CapabilityScope s = DescribeScope(workspaceRoot_);
  s.Current = true;
  return s;
}

std::optional<plugin::HostView> SessionQueries::Host() const { return mcp_ ? mcp_->Host() : std::nullopt; }

std::vector<provider::ToolSchema> SessionQueries::ToolSchemas() const {
  return tools_ ? tools_->Schemas() : std::vector<provider::ToolSchema>{};
}

std::pair<bool, bool> SessionQueries::WorkspaceLeaseState() const {
  auto s = workspacelease::StateOf(workspaceLease_.get());
  return {s.Acquired, s.Waiting};
}

Result<std::optional<billing::Balance>> SessionQueries::Balance(const Context& ctx) {
  // Having no balance cache is a successful answer with no value, not an error.
  if (!balance_) return std::optional<billing::Balance>{};
  auto [limited, cancel] = WithTimeout(ctx, std::chrono::seconds(12));
  auto got = balance_->Get(limited);
  cancel();
  return got;
}

}  // namespace qm::control
