// todo_write: a whole replacement of the serial task list, checked against
// the serial rules and against the list the host already holds.
#include <mutex>

#include <nlohmann/json.hpp>

#include "evidence/context.h"
#include "evidence/serial_todo.h"
#include "json/decode.h"
#include "json/record.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/call_context.h"
#include "tool/registry.h"
#include "tool_builtin/plan_tools.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

using evidence::TodoItem;

namespace {

// Copies the fields as they were sent and checks only their JSON shape; what content, level and
// status may hold is decided in Execute. The first field that fails to decode ends the whole call.
Result<std::vector<TodoItem>> decodeTodoWriteArgs(std::string_view args) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, json::Decode(args));
  QM_ASSIGN_OR_RETURN(auto r, json::Record::Root(doc, "todoWriteArgs", "builtin.todoWriteArgs"));
  std::vector<TodoItem> todos;
  QM_TRY(r.Records("todos", "todoWriteArgs", "builtin.todoItem", [&](const json::Record& e) -> Result<> {
    TodoItem item;
    QM_TRY(e.String("content", item.Content));
    QM_TRY(e.String("status", item.Status));
    QM_TRY(e.String("activeForm", item.ActiveForm));
    QM_TRY(e.Int("level", item.Level));
    QM_TRY(e.String("step_id", item.StepID));
    todos.push_back(std::move(item));
    return Ok();
  }));
  return todos;
}

std::string trimmedStatus(const TodoItem& t) { return text::Trimmed(t.Status); }

// The list the host holds: the turn's latest todo_write, else the canonical list.
std::vector<TodoItem> todoBaseline(const Context& ctx) {
  if (auto ledger = evidence::LedgerFromContext(ctx)) {
    auto [latest, found] = ledger->LatestTodos();
    // An empty latest list does not count as a baseline: the canonical list is asked next.
    if (found && !latest.empty()) return latest;
  }
  if (auto canonical = evidence::TodoStateFromContext(ctx)) return *canonical;
  return {};
}

Result<> verifyUniqueStepIDs(const std::vector<TodoItem>& todos) {
  for (size_t i = 0; i < todos.size(); ++i) {
    const std::string id = text::Trimmed(todos[i].StepID);
    if (id.empty()) continue;
    for (size_t j = 0; j < i; ++j) {
      if (text::Trimmed(todos[j].StepID) == id) {
        return Fail(
            text::GoErrorf("todo %d %q reuses step_id %q, already claimed by todo %d; give a new item its own id",
                           i + 1, todos[i].Content, id, j + 1));
      }
    }
  }
  return Ok();
}

// Holds the item being worked on in place: each in_progress item of the baseline must still be
// found in the new list, as in_progress or completed. Whether that completion was earned is left
// to verifyTodoCompletionTransitions.
Result<> verifyTodoCurrentContinuity(const std::vector<TodoItem>& baseline, const std::vector<TodoItem>& todos) {
  for (size_t i = 0; i < baseline.size(); ++i) {
    if (trimmedStatus(baseline[i]) != "in_progress") continue;
    auto [m, found] = evidence::MatchTodoIdentity(baseline[i], todos);
    if (!found) {
      return Fail(text::GoErrorf(
          "current todo %d %q cannot be removed or replaced while it is in_progress; complete it with complete_step "
          "before changing the remaining list",
          i + 1, baseline[i].Content));
    }
    // Index counts from 1, as the messages do, hence the subtraction.
    const std::string status = trimmedStatus(todos[m.Index - 1]);
    // A blank status means pending, the same reading Execute uses when it counts.
    if (status.empty() || status == "pending") {
      return Fail(text::GoErrorf(
          "current todo %d %q cannot move back to pending; keep it in_progress or complete it with complete_step",
          i + 1, baseline[i].Content));
    }
  }
  return Ok();
}

// Catches an item that is still recognisable but was sent without its id. If the baseline has
// "Write docs" with plan_step_02 and the new list has "Write docs" with a blank id, the call is
// refused and the error names the id to send back.
Result<> verifyStepIDsPreserved(const std::vector<TodoItem>& baseline, const std::vector<TodoItem>& todos) {
  for (const auto& b : baseline) {
    const std::string id = text::Trimmed(b.StepID);
    // An id found anywhere in the new list is kept, whatever its item's title or position is now.
    if (id.empty() || evidence::MatchStepID(id, todos)) continue;
    auto [m, found] = evidence::MatchTodoIdentity(b, todos);
    // An item that is gone, or whose match carries another id, is no dropped id and passes here.
    if (!found || !text::TrimSpace(todos[m.Index - 1].StepID).empty()) continue;
    return Fail(text::GoErrorf(
        "todo %d %q dropped its step_id %q; re-send it with step_id %q so its completion stays attached across "
        "retitles and reordering",
        m.Index, todos[m.Index - 1].Content, id, id));
  }
  return Ok();
}

// Looks from both sides: the loop checks the completed items that were sent, the later test the
// completed items the baseline had. Either alone would miss a case, since a removed item does not
// appear in the new list at all.
Result<> verifyCompletedTodoPositions(const std::vector<TodoItem>& baseline, const std::vector<TodoItem>& todos) {
  for (size_t j = 0; j < todos.size(); ++j) {
    // The plain comparison is enough for the new list, because Execute has already refused any
    // other spelling; baseline statuses are trimmed first.
    if (todos[j].Status != "completed") continue;
    auto [m, found] = evidence::MatchTodoIdentity(todos[j], baseline);
    // With A completed at 1 and B at 2 in the baseline, sending A as completed at 2 gives Index 1
    // against position 2 and fails.
    if (!found || m.Index != static_cast<int64_t>(j + 1)) {
      return Fail(text::GoErrorf(
          "completed todo %d %q cannot be inserted, duplicated, or reordered; preserve the completed prefix and sign "
          "off the current item with complete_step",
          j + 1, todos[j].Content));
    }
  }
  bool unfinished = false;
  for (const auto& b : baseline) unfinished = unfinished || trimmedStatus(b) != "completed";
  // Once every baseline item is completed this guard is off, so a finished list can give way to a
  // new one.
  if (unfinished && !evidence::PreservesCompletedTodoPositions(baseline, todos)) {
    return Fail(Error::New(
        "completed task history cannot be removed, changed, or reordered while the plan is active; preserve every "
        "completed item at its original position"));
  }
  return Ok();
}

Result<> verifyTodoCompletionTransitions(const Context& ctx, const evidence::Ledger& ledger,
                                         const std::vector<TodoItem>& todos) {
  if (ledger.HasSuccessfulTodoWrite()) {
    auto [unverified, found] = ledger.UnverifiedCompletedTodos(todos);
    if (!found || unverified.empty()) return Ok();
    constexpr std::string_view kHint =
        "; sign each finished item off with complete_step first — it advances the list for you, so send this "
        "todo_write again only to change something else about it";
    if (unverified.size() == 1) {
      return Fail(
          text::GoErrorf("todo %d %q is newly completed but has no matching successful complete_step receipt "
                         "in this turn%s",
                         unverified[0].Index, unverified[0].Content, kHint));
    }
    return Fail(text::GoErrorf(
        "%d todos are newly completed but have no matching successful complete_step receipts in this turn%s",
        unverified.size(), kHint));
  }
  auto canonical = evidence::TodoStateFromContext(ctx);
  for (size_t j = 0; j < todos.size(); ++j) {
    if (todos[j].Status != "completed") continue;
    // With no canonical list there is nothing a completion could rest on, so a first list has to
    // start unfinished.
    if (!canonical || canonical->empty()) {
      return Fail(text::GoErrorf(
          "initial todo %d %q cannot start completed; establish the task list before doing the work, then sign off "
          "the current item with complete_step",
          j + 1, todos[j].Content));
    }
    auto [m, found] = evidence::MatchTodoIdentity(todos[j], *canonical);
    // An item that is in_progress in the canonical list fails here even though its identity
    // matches.
    if (!found || (*canonical)[m.Index - 1].Status != "completed") {
      return Fail(
          text::GoErrorf("todo %d %q cannot become completed without signing off the current item with "
                         "complete_step",
                         j + 1, todos[j].Content));
    }
  }
  return Ok();
}

}  // namespace

// The id rules told to the model here are enforced by verifyUniqueStepIDs and
// verifyStepIDsPreserved, so the text and the checks have to change together.
std::string TodoWriteTool::Description() const {
  return "Record and update a structured task list for the current work. Send the COMPLETE list every call — it "
         "replaces the previous one. Use it to plan multi-step work and show progress: keep exactly one item "
         "in_progress at a time, and flip an item to completed the moment it's done (don't batch completions). Skip "
         "it for trivial single-step tasks.\n\nThe list is two-level: a `level` 0 item is a PHASE (a milestone) and "
         "the `level` 1 items after it are its concrete sub-steps. Finish a phase's sub-steps in order; the phase "
         "itself is signed off last.\n\nCOPY `step_id` VERBATIM for every item that already has one: it is how a "
         "completion stays attached to its step when you retitle it, insert a step above it, or reorder the list. "
         "Give a genuinely new item a fresh unique id (e.g. plan_step_07); never reuse or renumber an existing one.";
}

std::string TodoWriteTool::Schema() const {
  return R"js({"type":"object","properties":{"todos":{"type":"array","description":"The complete task list, in order. Replaces any previous list.","items":{"type":"object","properties":{"content":{"type":"string","description":"Imperative description of the task."},"status":{"type":"string","enum":["pending","in_progress","completed"],"description":"Task state. Keep at most one in_progress."},"activeForm":{"type":"string","description":"Present-continuous form shown while the task is in progress (e.g. \"Running tests\")."},"level":{"type":"integer","enum":[0,1],"description":"Nesting level: 0 = phase/milestone, 1 = a sub-step of the phase above it. Omit for a flat list."},"step_id":{"type":"string","description":"Stable identity for this item, e.g. \"plan_step_02\". Copy it verbatim from the item's previous entry so completions stay attached across retitles, insertions, and reordering; use a fresh unique id for a genuinely new item."}},"required":["content","status"]}}},"required":["todos"]})js";
}

// Runs the checks from the list alone to the list against its history, and the first failure is
// the answer. The method stores no list itself; it returns only text.
Result<std::string> TodoWriteTool::Execute(const Context& ctx, std::string_view args) {
  auto decoded = decodeTodoWriteArgs(args);
  if (!decoded) return Fail(invalidArgs(decoded.error()));
  const std::vector<TodoItem>& sent = *decoded;

  int64_t completed = 0, in_progress = 0, pending = 0;
  for (size_t i = 0; i < sent.size(); ++i) {
    const TodoItem& t = sent[i];
    if (t.Content.empty()) return Fail(text::GoErrorf("todo %d: content is required", i + 1));
    if (t.Level != 0 && t.Level != 1) {
      return Fail(text::GoErrorf("todo %d: invalid level %d (want 0 phase | 1 sub-step)", i + 1, t.Level));
    }
    // Statuses are compared untrimmed, so " completed" is refused as invalid rather than repaired.
    // A blank one is counted as pending but stays blank in the item.
    if (t.Status.empty() || t.Status == "pending") {
      ++pending;
    } else if (t.Status == "completed") {
      ++completed;
    } else if (t.Status == "in_progress") {
      ++in_progress;
    } else {
      return Fail(text::GoErrorf("todo %d: invalid status %q (want pending|in_progress|completed)", i + 1, t.Status));
    }
  }
  // From here on the items are evidence todos: only the step id is trimmed.
  std::vector<TodoItem> todos = sent;
  for (auto& t : todos) t.StepID = text::Trimmed(t.StepID);

  // The list must be sound by itself before it is compared, as the later checks match items by
  // identity and position.
  QM_TRY(evidence::ValidateSerialTodos(todos));
  QM_TRY(verifyUniqueStepIDs(todos));
  const std::vector<TodoItem> baseline = todoBaseline(ctx);
  // An authorised plan replacement may drop the current item and its step ids. The completed-item
  // checks below still apply to it.
  if (!HasPlanReplacementAuthorization(ctx)) {
    QM_TRY(verifyTodoCurrentContinuity(baseline, todos));
    QM_TRY(verifyStepIDsPreserved(baseline, todos));
  }
  // Against an empty baseline every completed item would fail as inserted; the transition check
  // below has the fitting message for a first list.
  if (!baseline.empty()) QM_TRY(verifyCompletedTodoPositions(baseline, todos));
  if (auto ledger = evidence::LedgerFromContext(ctx)) QM_TRY(verifyTodoCompletionTransitions(ctx, *ledger, todos));

  // Compared only after all checks have passed, so a repeated list is validated like a new one and
  // merely gets a different answer.
  if (evidence::SameTodos(baseline, todos)) {
    return text::Sprintf(
        "Task list unchanged: %d total — %d completed, %d in progress, %d pending. The host already holds this list.",
        todos.size(), completed, in_progress, pending);
  }
  return text::Sprintf("Todos updated: %d total — %d completed, %d in progress, %d pending.", todos.size(), completed,
                       in_progress, pending);
}

void RegisterPlanTools() {
  // The flag makes repeated calls harmless: the three tools are registered by the first call and
  // not again.
  static std::once_flag once;
  std::call_once(once, [] {
    tool::RegisterBuiltin(std::make_shared<TodoWriteTool>());
    tool::RegisterBuiltin(std::make_shared<CompleteStepTool>());
    tool::RegisterBuiltin(std::make_shared<UpdateGoalTool>());
  });
}

}  // namespace qm::tool::builtin
