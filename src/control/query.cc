// The read side of the controller and the commands that change no session:
// what the HTTP layer and the turn pipeline ask about the current session,
// its agent and its jobs, the record of one tool call, and compaction on
// demand.
#include "control/controller.h"
#include "text/strings.h"

namespace qm::control {

int64_t Controller::HistoryLen() const {
  auto s = executor_ ? executor_->Session() : nullptr;
  return s ? static_cast<int64_t>(s->Len()) : 0;
}

// The bounds go on as given and MessageRange cuts them to what exists: 5 to 99 over 7 messages
// yields the last 2.
std::vector<provider::Message> Controller::HistoryWindow(int64_t start, int64_t end) const {
  auto s = executor_ ? executor_->Session() : nullptr;
  return s ? s->MessageRange(start, end) : std::vector<provider::Message>{};
}

bool Controller::SessionHasUnsavedChanges() const {
  auto s = executor_ ? executor_->Session() : nullptr;
  return s && s->HasUnsavedChanges(SessionPath());
}

std::pair<store::PersistedState, bool> Controller::SessionPersistedState() const {
  auto s = executor_ ? executor_->Session() : nullptr;
  if (!s) return {store::PersistedState{}, false};
  return s->PersistedStateFor(SessionPath());
}

// Both values are 0 without an agent, so a caller must check the window before dividing by it.
std::pair<int64_t, int64_t> Controller::ContextSnapshot() const {
  auto a = agentOf(executor_);
  return a ? std::pair<int64_t, int64_t>{a->ContextMgr().ContextUsedTokens(), a->ContextMgr().ContextWindow()}
           : std::pair<int64_t, int64_t>{};
}

double Controller::CompactRatio() const {
  auto a = agentOf(executor_);
  return a ? a->ContextMgr().CompactRatio() : 0;
}

std::shared_ptr<const provider::Usage> Controller::LastUsage() const {
  auto a = agentOf(executor_);
  return a ? a->LastUsage() : nullptr;
}

std::pair<int64_t, int64_t> Controller::SessionCache() const {
  auto a = agentOf(executor_);
  return a ? a->SessionCache() : std::pair<int64_t, int64_t>{};
}

std::vector<evidence::TodoItem> Controller::Todos() const {
  return executor_ ? executor_->CanonicalTodoState() : std::vector<evidence::TodoItem>{};
}

// The copy is made while mu_ is held, so the caller gets a string that later changes cannot touch.
std::string Controller::SystemPrompt() const {
  std::lock_guard lock(mu_);
  return systemPrompt_;
}

std::vector<std::string> Controller::SessionAuthorizations() const {
  return approvals_.book().snapshotSessionAuthorizations();
}

void Controller::RestoreSessionAuthorizations(const std::vector<std::string>& grants) {
  approvals_.book().restoreSessionAuthorizations(grants);
}

std::vector<jobs::View> Controller::Jobs() const {
  const auto& jobs = lifecycle_.jobManager();
  return jobs ? jobs->RunningForSession(lifecycle_.parentSessionID()) : std::vector<jobs::View>{};
}

int Controller::runningJobs() const { return static_cast<int>(Jobs().size()); }

// The empty session id lifts the ownership check, so this reaches jobs of other sessions too;
// CancelJob is limited to the current one.
bool Controller::KillJob(std::string_view id) {
  const auto& jobs = lifecycle_.jobManager();
  return jobs && jobs->KillForSession("", id);
}

bool Controller::CancelJob(std::string_view id) {
  const auto& jobs = lifecycle_.jobManager();
  return jobs && jobs->KillForSession(lifecycle_.parentSessionID(), id);
}

std::optional<ToolResultData> Controller::ToolResult(std::string_view id) const {
  if (!executor_) return std::nullopt;
  const auto messages = History();
  // Searches from the newest message, because an id can occur more than once and the latest result
  // counts. The test comes before the decrement, so index 0 is visited and the unsigned i never
  // wraps inside the loop.
  for (size_t i = messages.size(); i-- > 0;) {
    const auto& m = messages[i];
    if (m.Role != provider::kRoleTool || m.ToolCallID != id) continue;
    ToolResultData d;
    d.Output = m.Content;
    d.Execution = m.ToolExecution;
    bool found = false;
    // Walks back from the result to the nearest assistant call with this id. With the result at
    // index 5 it looks at 5, 4, 3 and so on, so a call at 6 that reuses the id is not taken. If
    // none is found, Args stays empty and the result is still returned.
    for (size_t j = i + 1; j-- > 0 && !found;) {
      if (messages[j].Role != provider::kRoleAssistant) continue;
      for (const auto& call : messages[j].ToolCalls) {
        if (call.ID == id) {
          d.Args = call.Arguments;
          found = true;
          break;
        }
      }
    }
    return d;
  }
  return std::nullopt;
}

// Without an executor there is nothing to compact, which counts as success. Otherwise the rotation
// must be obtained first, and that is what keeps compaction and a running turn apart.
Error Controller::Compact(const Context& ctx, std::string_view focus) {
  if (!executor_) return Error();
  if (Error e = lifecycle_.beginRotation()) {
    if (Is(e, ErrTurnRunning)) return Error::New("cannot compact while a turn is running");
    return e;
  }
  // The error is kept until endRotation has run, so a failed compaction also gives the rotation
  // back.
  Error err = executor_->CompactNow(ctx, focus);
  lifecycle_.endRotation();
  return err;
}

}  // namespace qm::control
