// The turn runner's construction, the turn a caller runs on its own task,
// cancel, and the finishers that record a turn's display text and its
// pre-edit text on the user message the turn added.
#include "control/turns/turn_runner.h"

#include <tuple>

#include "control/session/session_lifecycle.h"
#include "control/state/executor.h"
#include "text/strings.h"
#include "turntext/transient_blocks.h"

namespace qm::control {

// Runs the caller-driven side of a turn against state guarded by the core's lock: the gate flags,
// the stored cancel function, the system prompt, the pending environment section and the display
// recorder. BeginTurn opens the gate, Cancel may act on it, and FinishTurn closes it. Host calls,
// cancel functions and the recorder run after the lock is released. A completed environment
// section goes either into the session's system prompt or into environmentUpdate_, which
// takeComposeSettings empties. The options must carry a goal, since it is dereferenced here.
TurnRunner::TurnRunner(turnHostViews host, SessionCore& core, TurnRunnerOptions o)
    : taskHost_(std::move(host.task)),
      queueHost_(std::move(host.queue)),
      composeHost_(std::move(host.compose)),
      core_(core),
      executor_(std::move(o.Executor)),
      goal_(*o.Goal),
      workspaceRoot_(std::move(o.WorkspaceRoot)),
      shell_(std::move(o.Shell)),
      shellTimeout_(o.ShellTimeout),
      taskBudget_(o.TaskBudget),
      goalTokenBudget_(o.GoalTokenBudget),
      systemPrompt_(std::move(o.SystemPrompt)) {}

turnComposeHost::composeSettings TurnRunner::takeComposeSettings(std::pair<std::string, std::string> languages,
                                                          bool plan_mode) {
  turnComposeHost::composeSettings out;
  std::tie(out.response, out.reasoning) = std::move(languages);
  out.planMode = plan_mode;
  out.environment = takeEnvironmentUpdate();
  return out;
}

std::string TurnRunner::takeEnvironmentUpdate() {
  auto lock = core_.lock();
  return std::exchange(environmentUpdate_, "");
}

std::string TurnRunner::SystemPrompt() const {
  auto lock = core_.lock();
  return systemPrompt_;
}

// Without an executor even the stored prompt stays as it was. An empty prompt yields a session
// with no system message, which a later environment completion leaves alone.
void TurnRunner::ApplyExtensionSystemPrompt(std::string_view prompt) {
  if (!executor_) return;
  {
    auto lock = core_.lock();
    systemPrompt_ = std::string(prompt);
  }
  auto session = std::make_shared<agent::Session>();
  if (!prompt.empty()) session->Add(systemMessage(std::string(prompt)));
  executor_->SetSession(std::move(session));
}

void TurnRunner::CompleteEnvironmentSection(std::string_view partial, std::string_view complete) {
  auto lock = core_.lock();
  completeEnvironmentSectionLocked(partial, complete);
}

void TurnRunner::completeEnvironmentSectionLocked(std::string_view partial, std::string_view complete) {
  // An empty partial would match at position 0 and put the section in front of the prompt.
  if (partial.empty() || partial == complete) return;
  // Works on its own copy and replaces the first match only; nullopt tells the caller that the
  // text never held the partial section.
  auto replaced = [&](std::string text) -> std::optional<std::string> {
    const size_t at = text.find(partial);
    if (at == std::string::npos) return std::nullopt;
    text.replace(at, partial.size(), complete);
    return text;
  };
  // The stored prompt changes even when the current session has to keep its own.
  if (auto p = replaced(systemPrompt_)) systemPrompt_ = std::move(*p);
  auto session = executor_ ? executor_->Session() : nullptr;
  if (!session || !session->HasSystemMessage()) return;
  provider::SharedMessages messages = session->Snapshot();
  auto prompt = replaced(messages.front().Content);
  if (!prompt) return;  // a resumed conversation keeps the prompt it was held with
  // The turn gate is read under the same lock that admits a turn: nothing
  // can start between this check and the swap. A turn under way may have
  // read the session already: its next input takes the section.
  if (!busyLocked() && !session->HasContent()) {
    std::vector<provider::Message> fresh(messages.begin(), messages.end());
    fresh.front().Content = std::move(*prompt);
    session->Replace(std::move(fresh));
    return;
  }
  // Overwrites an update not yet taken, so the next input carries just the latest section.
  environmentUpdate_ = std::string(complete);
}

Context TurnRunner::BeginTurn(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  auto lock = core_.lock();
  // Stored under the same lock as the running flag, so a Cancel that sees the turn running also
  // finds its cancel function.
  core_.turnCancelLocked() = cancel;
  core_.gateLocked().running = true;
  core_.gateLocked().canceling = false;
  return ctx;
}

void TurnRunner::FinishTurn() {
  CancelFunc cancel;
  {
    auto lock = core_.lock();
    cancel = core_.turnCancelLocked();
    core_.turnCancelLocked() = CancelFunc();
    core_.gateLocked().running = false;
    core_.gateLocked().canceling = false;
  }
  // Runs after a normal end too, so anything still waiting on the turn's context is released.
  cancel();
}

bool TurnRunner::TurnRunning() const {
  auto lock = core_.lock();
  return core_.gateLocked().running;
}

void TurnRunner::Cancel(Error cause) {
  CancelFunc cancel;
  bool running = false;
  {
    auto lock = core_.lock();
    running = core_.gateLocked().running;
    if (running) {
      cancel = core_.turnCancelLocked();
      core_.gateLocked().canceling = true;
      // A later cancel without a cause keeps the one already recorded. The cause is copied because
      // the cancel call below moves it.
      if (cause) stopCause_ = cause;
    }
  }
  if (running) {
    // Open prompts end with the turn they belong to.
    queueHost_->cancelOpenPrompts();
    cancel(std::move(cause));
    return;
  }
  queueHost_->cancelWhileIdle();
}

void TurnRunner::SetDisplayRecorder(DisplayRecorder recorder) {
  auto lock = core_.lock();
  displayRecorder_ = std::move(recorder);
}

void TurnRunner::recordDisplayForNewUser(int64_t start, std::string_view display) {
  if (text::TrimSpace(display).empty()) return;
  DisplayRecorder recorder;
  {
    auto lock = core_.lock();
    recorder = displayRecorder_;
  }
  if (!recorder) return;
  auto history = composeHost_->history();
  // Clamps start to the history: with 4 messages, -1 begins at 0 and 9 becomes 4, which skips the
  // loop.
  for (size_t i = std::min(static_cast<size_t>(std::max<int64_t>(0, start)), history.size()); i < history.size(); ++i) {
    if (history[i].Role != "user") continue;
    // Text identical to the display needs no record, but the search still ends at this first user
    // message.
    if (history[i].Content != display) recorder(history[i].Content, display);
    return;
  }
}

void TurnRunner::markEditedForNewUser(int64_t start, std::string_view pre_edit) {
  if (text::TrimSpace(pre_edit).empty() || !executor_) return;
  auto session = executor_->Session();
  if (!session) return;
  std::vector<provider::Message> messages = session->Snapshot();
  for (size_t i = std::min(static_cast<size_t>(std::max<int64_t>(0, start)), messages.size()); i < messages.size();
       ++i) {
    if (messages[i].Role != "user") continue;
    // Matching text means the message was not edited, so it stays unmarked.
    if (turntext::UserMessageText(messages[i]) == pre_edit) return;
    messages[i].Edited = true;
    messages[i].Original = std::string(pre_edit);
    session->ReplaceLocalMetadata(std::move(messages));
    return;
  }
}

}  // namespace qm::control
