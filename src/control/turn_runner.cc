// The turn runner's construction, the turn a caller runs on its own task,
// cancel, and the finishers that record a turn's display text and its
// pre-edit text on the user message the turn added.
#include "control/turn_runner.h"

#include <chrono>

#include "control/executor.h"
#include "control/session_lifecycle.h"
#include "text/strings.h"
#include "turntext/transient_blocks.h"

namespace qm::control {

TurnRunner::TurnRunner(std::unique_ptr<turnHost> host, std::mutex& mu, TaskGroup& background, TurnRunnerOptions o)
    : host_(std::move(host)),
      mu_(mu),
      background_(background),
      executor_(std::move(o.Executor)),
      goal_(*o.Goal),
      workspaceRoot_(std::move(o.WorkspaceRoot)),
      shell_(std::move(o.Shell)),
      shellTimeout_(o.ShellTimeout),
      taskBudget_(o.TaskBudget),
      goalTokenBudget_(o.GoalTokenBudget),
      systemPrompt_(std::move(o.SystemPrompt)) {}

std::string TurnRunner::SystemPrompt() const {
  std::lock_guard lock(mu_);
  return systemPrompt_;
}

void TurnRunner::ApplyExtensionSystemPrompt(std::string_view prompt) {
  if (!executor_) return;
  {
    std::lock_guard lock(mu_);
    systemPrompt_ = std::string(prompt);
  }
  auto session = std::make_shared<agent::Session>();
  if (!prompt.empty()) session->Add(systemMessage(std::string(prompt)));
  executor_->SetSession(std::move(session));
}

void TurnRunner::ExpectEnvironmentSection() {
  std::lock_guard lock(mu_);
  environmentExpected_ = true;
}

void TurnRunner::awaitEnvironmentSection(const Context& ctx) {
  // The probes end on their own time limits well within this; it only keeps
  // a turn from hanging on a runtime that never completes the section.
  constexpr auto kLimit = std::chrono::seconds(15);
  const auto until = std::chrono::steady_clock::now() + kLimit;
  std::unique_lock lock(mu_);
  if (!environmentExpected_) return;
  auto session = executor_ ? executor_->Session() : nullptr;
  // A conversation under way takes the section in its next input instead.
  if (!session || session->HasContent()) return;
  ++environmentWaiters_;
  while (environmentExpected_ && !ctx.Done() && std::chrono::steady_clock::now() < until) {
    environmentCompleted_.wait_for(lock, std::chrono::milliseconds(50));
  }
  --environmentWaiters_;
}

void TurnRunner::CompleteEnvironmentSection(std::string_view partial, std::string_view complete) {
  {
    std::lock_guard lock(mu_);
    completeEnvironmentSectionLocked(partial, complete);
    environmentExpected_ = false;
  }
  environmentCompleted_.notify_all();
}

void TurnRunner::completeEnvironmentSectionLocked(std::string_view partial, std::string_view complete) {
  if (partial.empty() || partial == complete) return;
  auto replaced = [&](std::string text) -> std::optional<std::string> {
    const size_t at = text.find(partial);
    if (at == std::string::npos) return std::nullopt;
    text.replace(at, partial.size(), complete);
    return text;
  };
  if (auto p = replaced(systemPrompt_)) systemPrompt_ = std::move(*p);
  auto session = executor_ ? executor_->Session() : nullptr;
  if (!session || !session->HasSystemMessage()) return;
  provider::SharedMessages messages = session->Snapshot();
  auto prompt = replaced(messages.front().Content);
  if (!prompt) return;  // a resumed conversation keeps the prompt it was held with
  // The turn gate is read under the same lock that admits a turn: nothing
  // can start between this check and the swap. A turn waiting for the
  // section has not read the session yet.
  if ((!busyLocked() || environmentWaiters_ > 0) && !session->HasContent()) {
    std::vector<provider::Message> fresh(messages.begin(), messages.end());
    fresh.front().Content = std::move(*prompt);
    session->Replace(std::move(fresh));
    return;
  }
  environmentUpdate_ = std::string(complete);
}

Context TurnRunner::BeginTurn(const Context& parent) {
  auto [ctx, cancel] = WithCancel(parent);
  std::lock_guard lock(mu_);
  cancel_ = cancel;
  gate_.running = true;
  gate_.canceling = false;
  return ctx;
}

void TurnRunner::FinishTurn() {
  CancelFunc cancel;
  {
    std::lock_guard lock(mu_);
    cancel = cancel_;
    cancel_ = CancelFunc();
    gate_.running = false;
    gate_.canceling = false;
  }
  cancel();
}

bool TurnRunner::TurnRunning() const {
  std::lock_guard lock(mu_);
  return gate_.running;
}

void TurnRunner::Cancel(Error cause) {
  CancelFunc cancel;
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = gate_.running;
    if (running) {
      cancel = cancel_;
      gate_.canceling = true;
    }
  }
  if (running) {
    // Open prompts end with the turn they belong to.
    host_->cancelOpenPrompts();
    cancel(std::move(cause));
    return;
  }
  host_->cancelWhileIdle();
}

void TurnRunner::SetDisplayRecorder(DisplayRecorder recorder) {
  std::lock_guard lock(mu_);
  displayRecorder_ = std::move(recorder);
}

void TurnRunner::recordDisplayForNewUser(int64_t start, std::string_view display) {
  if (text::TrimSpace(display).empty()) return;
  DisplayRecorder recorder;
  {
    std::lock_guard lock(mu_);
    recorder = displayRecorder_;
  }
  if (!recorder) return;
  auto history = host_->history();
  for (size_t i = std::min(static_cast<size_t>(std::max<int64_t>(0, start)), history.size()); i < history.size(); ++i) {
    if (history[i].Role != "user") continue;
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
    if (turntext::UserMessageText(messages[i]) == pre_edit) return;
    messages[i].Edited = true;
    messages[i].Original = std::string(pre_edit);
    session->ReplaceLocalMetadata(std::move(messages));
    return;
  }
}

}  // namespace qm::control
