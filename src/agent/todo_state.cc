// The canonical todo list: set from each successful todo_write, advanced by
// the host after each successful complete_step, rebuilt from a transcript
// when a session is attached, and shown as todo_write cards.
#include <set>

#include <nlohmann/json.hpp>

#include "agent/agent.h"
#include "evidence/context.h"
#include "evidence/serial_todo.h"
#include "evidence/tool_call.h"
#include "json/encode.h"
#include "planmode/planmode.h"
#include "text/printf.h"
#include "text/strings.h"
#include "workspacelease/workspacelease.h"

namespace qm::agent {

using evidence::TodoItem;

namespace {

// Gives nullopt when encoding fails; recordTodoState and emitTodoState then return without
// recording or showing anything.
std::optional<std::string> encodeTodos(const std::vector<TodoItem>& todos) {
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& t : todos) list.push_back(evidence::ToJSON(t));
  auto text = json::Encode(nlohmann::ordered_json{{"todos", std::move(list)}});
  if (!text) return std::nullopt;
  return *text;
}

// The todos a successful todo_write call left, as its receipt reads them.
std::vector<TodoItem> receiptTodos(std::string_view args) {
  return evidence::normalizeTodos(evidence::ReceiptFromToolCall("todo_write", args, true, {true, false}).Todos);
}

}  // namespace

// Failure is read from how the text begins, after trimming and with case kept: " blocked: y" and
// "[error] w" are failures, "errors: none" and "ERROR: x" are not. A tool whose refusal starts
// differently would count as successful in a rebuild.
bool toolResultFailed(std::string_view content) {
  std::string_view t = text::TrimSpace(content);
  return t.starts_with("error:") || t.starts_with("blocked:") || t.starts_with("Error:") || t.starts_with("[error");
}

// A call that has no result message is missing from the set too, so a rebuild skips calls that
// were cut off.
std::set<std::string> successfulToolCallIDs(const std::vector<provider::Message>& messages) {
  std::set<std::string> ids;
  for (const auto& m : messages) {
    if (m.Role == "tool" && !m.ToolCallID.empty() && !toolResultFailed(m.Content)) ids.insert(m.ToolCallID);
  }
  return ids;
}

void Agent::setTodoState(std::vector<TodoItem> todos) {
  auto normalized = evidence::NormalizeSerialTodos(todos);
  std::lock_guard lock(todoMu_);
  todoState_ = std::move(normalized);
}

// An empty seed is ignored and cannot wipe an existing list; ReplaceTodoState is the way to clear
// it.
void Agent::SeedTodoState(std::vector<TodoItem> todos) {
  if (todos.empty()) return;
  setTodoState(std::move(todos));
}

// Reads the state back before recording it, so the ledger gets the normalised list and not the one
// passed in.
void Agent::ReplaceTodoState(std::vector<TodoItem> todos) {
  setTodoState(std::move(todos));
  recordTodoState(CanonicalTodoState());
}

std::vector<TodoItem> Agent::CanonicalTodoState() const {
  std::lock_guard lock(todoMu_);
  return todoState_;
}

bool Agent::hasActiveCanonicalTodo() const {
  std::lock_guard lock(todoMu_);
  for (const auto& t : todoState_) {
    if (text::TrimSpace(t.Status) == "in_progress") return true;
  }
  return false;
}

// The flag tells whether there is a list: a finished list gives no matches and true, no list gives
// no matches and false.
std::pair<std::vector<evidence::TodoStepMatch>, bool> Agent::incompleteCanonicalTodos() const {
  auto todos = CanonicalTodoState();
  if (todos.empty()) return {{}, false};
  return {evidence::IncompleteTodos(todos), true};
}

bool Agent::hasIncompleteCanonicalCriteria() const {
  std::lock_guard lock(todoMu_);
  for (const auto& t : todoState_) {
    if (text::TrimSpace(t.Status) != "completed") return true;
  }
  return false;
}

void Agent::advanceCanonicalTodo(std::string_view step) {
  std::vector<TodoItem> copy;
  int64_t number = 0;
  {
    std::lock_guard lock(todoMu_);
    if (todoState_.empty()) return;
    auto m = evidence::matchTodoStep(text::TrimSpace(step), todoState_);
    if (!m.Found) return;
    // Match positions count from 1 and the list from 0: item 2 is advanced at index 1, while its
    // card ID keeps the 2.
    if (!evidence::AdvanceSerialTodo(todoState_, m.Index - 1)) return;
    copy = todoState_;
    number = m.Index;
  }
  recordTodoState(copy);
  emitTodoState(copy, number);
}

void Agent::recordTodoState(const std::vector<TodoItem>& todos) {
  if (!ledger_) return;
  auto args = encodeTodos(todos);
  if (!args) return;
  ledger_->Record(evidence::ReceiptFromToolCall("todo_write", *args, true, {true, false}));
}

void Agent::emitTodoState(const std::vector<TodoItem>& todos, int64_t number) {
  auto args = encodeTodos(todos);
  if (!args) return;
  // fetch_add returns the old value, hence the 1 added. The first advance, if it completes item 2,
  // gets the ID host-advance-1-2.
  const int64_t seq = hostAdvanceSeq_.fetch_add(1) + 1;
  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool.ID = text::Sprintf("host-advance-%d-%d", seq, number);
  dispatch.Tool.Name = "todo_write";
  dispatch.Tool.Args = *args;
  dispatch.Tool.ReadOnly = true;
  // Copied before dispatch is moved from, so both halves of the card share ID and arguments.
  event::Event result = dispatch;
  result.Kind = event::Kind::kToolResult;
  result.Tool.Output = "task list advanced by complete_step";
  emitEvent(std::move(dispatch));
  emitEvent(std::move(result));
}

void Agent::RebuildTodoState() {
  SessionPtr s = Session();
  rebuildTodoState(s ? s->Snapshot() : provider::SharedMessages());
}

void Agent::rebuildTodoState(const std::vector<provider::Message>& messages) {
  const auto ok = successfulToolCallIDs(messages);
  std::vector<TodoItem> todos;
  int64_t from = -1;
  for (size_t i = 0; i < messages.size(); ++i) {
    for (const auto& c : messages[i].ToolCalls) {
      if (c.Name != "todo_write" || !ok.contains(c.ID)) continue;
      todos = evidence::NormalizeSerialTodos(receiptTodos(c.Arguments));
      from = static_cast<int64_t>(i);
    }
  }
  // Without a successful list the state is cleared, so nothing of a formerly attached session
  // stays behind.
  if (from < 0) {
    setTodoState({});
    return;
  }
  // Starts at the list's own message, not the next, so a sign-off made beside the list counts even
  // when it stands before it.
  for (size_t i = static_cast<size_t>(from); i < messages.size(); ++i) {
    for (const auto& c : messages[i].ToolCalls) {
      if (c.Name != "complete_step" || !ok.contains(c.ID)) continue;
      auto receipt = evidence::ReceiptFromToolCall("complete_step", c.Arguments, true, {true, false});
      auto m = evidence::matchTodoStep(text::TrimSpace(receipt.Step), todos);
      if (m.Found) evidence::AdvanceSerialTodo(todos, m.Index - 1);
    }
  }
  setTodoState(std::move(todos));
}

// prior has to be the list from before the call ran. A refused call is never an echo, so its error
// can still be shown.
bool todoWriteEchoes(const std::vector<TodoItem>& prior, std::string_view err_msg, const provider::ToolCall& call) {
  if (call.Name != "todo_write" || !err_msg.empty() || prior.empty()) return false;
  return evidence::SameTodos(receiptTodos(call.Arguments), prior);
}

}  // namespace qm::agent
