#include "evidence/serial_todo.h"

#include <algorithm>

#include "evidence/ledger.h"
#include "evidence/signoff.h"
#include "text/printf.h"
#include "text/strings.h"
#include "tool/names.h"

namespace qm::evidence {

namespace {

// The status every rule tests: trimmed, empty as "pending".
std::string StatusOf(const TodoItem& t) {
  std::string_view s = text::TrimSpace(t.Status);
  return s.empty() ? std::string("pending") : std::string(s);
}

bool IsCompleted(const TodoItem& t) { return StatusOf(t) == "completed"; }
bool IsInProgress(const TodoItem& t) { return StatusOf(t) == "in_progress"; }
// An empty status counts as pending, but an unknown one is neither pending, in progress nor
// completed.
bool IsPending(const TodoItem& t) { return StatusOf(t) == "pending"; }

int64_t Pos(size_t index) { return static_cast<int64_t>(index) + 1; }

Error CompletedAfterUnfinished(const std::vector<TodoItem>& todos, size_t k) {
  return Error::New(text::Sprintf(
      "todo %d %q is completed after unfinished work; serial task lists require completed items to form a prefix",
      Pos(k), todos[k].Content));
}

Error InProgressAfterPending(const std::vector<TodoItem>& todos, size_t k) {
  return Error::New(
      text::Sprintf("todo %d %q is in_progress after pending work; the current item must be the first unfinished item",
                    Pos(k), todos[k].Content));
}

// With with_step_id the item's status and StepID are passed on as stored; without it the status is
// trimmed and defaulted and StepID stays empty.
TodoStepMatch MatchOf(const std::vector<TodoItem>& todos, size_t k, bool with_step_id) {
  const TodoItem& t = todos[k];
  return TodoStepMatch{.Found = true,
                       .Index = Pos(k),
                       .Content = t.Content,
                       .Status = with_step_id ? t.Status : StatusOf(t),
                       .ActiveForm = t.ActiveForm,
                       .StepID = with_step_id ? t.StepID : std::string()};
}

}  // namespace

// Segments are half-open, adjoin each other and cover the list. Levels 0, 1, 1, 0 give {0, 3} and
// {3, 4}. A level-1 item with no phase above it becomes a segment of its own.
std::vector<todoSegment> todoSegments(const std::vector<TodoItem>& todos) {
  std::vector<todoSegment> out;
  size_t i = 0;
  while (i < todos.size()) {
    size_t end = i + 1;
    if (todos[i].Level == 0) {
      while (end < todos.size() && todos[end].Level == 1) end++;
    }
    out.push_back(todoSegment{i, end});
    i = end;
  }
  return out;
}

// Reduces a segment to one state for the caller's ordering checks. "stale" means a phase still
// marked pending has completed sub-steps but no current one: sub-steps completed, pending give
// "stale", while completed, in_progress, pending give "in_progress". Statuses must have been
// checked beforehand, since an unknown one is treated as pending here.
Result<std::string> validateSerialSegment(const std::vector<TodoItem>& todos, const todoSegment& seg) {
  const TodoItem& head = todos[seg.head];
  if (seg.end - seg.head == 1) return StatusOf(head);
  std::optional<size_t> unfinished;
  bool pending_sub = false;
  bool current_sub = false;
  bool completed_sub = false;
  for (size_t k = seg.head + 1; k < seg.end; k++) {
    const TodoItem& t = todos[k];
    if (IsCompleted(t)) {
      if (unfinished) return Fail(CompletedAfterUnfinished(todos, k));
      completed_sub = true;
      continue;
    }
    if (IsInProgress(t)) {
      if (pending_sub) return Fail(InProgressAfterPending(todos, k));
      current_sub = true;
    } else {
      pending_sub = true;
    }
    // Keeps the first unfinished sub-step, which both rejects a later completed one and is named
    // in the phase errors below.
    if (!unfinished) unfinished = k;
  }
  if (IsCompleted(head)) {
    if (!unfinished) return std::string("completed");
    return Fail(Error::New(text::Sprintf(
        "phase %d %q is completed but sub-step %d %q is unfinished; complete every sub-step, then sign the phase off "
        "with complete_step",
        Pos(seg.head), head.Content, Pos(*unfinished), todos[*unfinished].Content)));
  }
  // A phase becomes current only for its sign-off, once its sub-steps are completed; until then
  // the current item is a sub-step.
  if (IsInProgress(head)) {
    if (!unfinished) return std::string("in_progress");
    return Fail(Error::New(text::Sprintf(
        "phase %d %q cannot be in_progress while sub-step %d %q is unfinished; keep the phase pending, finish its "
        "sub-steps in order, then mark the phase in_progress to sign it off",
        Pos(seg.head), head.Content, Pos(*unfinished), todos[*unfinished].Content)));
  }
  if (current_sub) return std::string("in_progress");
  if (completed_sub) return std::string("stale");
  return std::string("pending");
}

Result<> ValidateSerialTodos(const std::vector<TodoItem>& todos) {
  // This pass over single items comes first because the segment checks rely on it: they do not
  // look for unknown statuses or for a second in_progress item.
  bool seen_current = false;
  for (size_t k = 0; k < todos.size(); k++) {
    const TodoItem& t = todos[k];
    const std::string s = StatusOf(t);
    if (s != "pending" && s != "in_progress" && s != "completed") {
      return Fail(Error::New(text::Sprintf("todo %d %q has invalid status %q", Pos(k), t.Content, t.Status)));
    }
    if (s == "in_progress") {
      if (seen_current) {
        return Fail(Error::New(
            text::Sprintf("todo %d %q is a second in_progress item; serial task lists allow exactly one current item",
                          Pos(k), t.Content)));
      }
      seen_current = true;
    }
  }
  // Only the first item can lack a phase, because a later level-1 item follows either a level-0
  // item or another sub-step.
  if (!todos.empty() && todos[0].Level == 1) {
    return Fail(Error::New(text::Sprintf(
        "todo 1 %q is a level-1 sub-step with no phase above it; add a level-0 phase header or use level 0",
        todos[0].Content)));
  }
  // These track segments, not items: whether a current one and whether a pending one has been
  // passed. The first may be followed by pending work but not by completed work; after the second,
  // neither completed nor current work may come.
  bool current = false;
  bool pending = false;
  for (const auto& seg : todoSegments(todos)) {
    QM_ASSIGN_OR_RETURN(std::string state, validateSerialSegment(todos, seg));
    if (state == "completed") {
      if (current || pending) return Fail(CompletedAfterUnfinished(todos, seg.head));
    } else if (state == "in_progress") {
      if (pending) {
        // The state may come from a sub-step, so the error names the in_progress item itself
        // rather than its phase.
        size_t k = seg.head;
        while (k < seg.end && !IsInProgress(todos[k])) k++;
        return Fail(InProgressAfterPending(todos, k < seg.end ? k : seg.head));
      }
      current = true;
    } else if (state == "pending") {
      pending = true;
    } else if (state == "stale") {
      if (current) {
        size_t k = seg.head;
        while (k < seg.end && !IsCompleted(todos[k])) k++;
        return Fail(CompletedAfterUnfinished(todos, k < seg.end ? k : seg.head));
      }
      // A stale phase cannot pass. Marking it pending makes any later completed or in_progress
      // segment fail, and if none follows, the final check finds no current item.
      pending = true;
    }
  }
  // An empty list and a fully completed one both pass, as neither leaves pending work.
  if (!todos.empty() && pending && !current) {
    return Failf("serial task list has pending work but no in_progress item");
  }
  return Ok();
}

// Completed segments at the front are kept, the first unfinished one becomes current, and
// everything after it is reset to pending, even if it was completed. Levels are not touched, so
// the segment bounds stay right while statuses change.
std::vector<TodoItem> NormalizeSerialTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoItem> out = todos;
  bool chosen = false;
  for (const auto& seg : todoSegments(out)) {
    if (chosen) {
      for (size_t k = seg.head; k < seg.end; k++) out[k].Status = "pending";
      continue;
    }
    bool all_done = true;
    for (size_t k = seg.head; k < seg.end; k++) {
      // An empty status is not completed here.
      if (text::TrimSpace(out[k].Status) != "completed") all_done = false;
    }
    if (all_done) continue;
    chosen = true;
    if (seg.end - seg.head == 1) {
      out[seg.head].Status = "in_progress";
      continue;
    }
    bool sub_current = false;
    // Leading completed sub-steps are kept, the first unfinished one becomes current and the rest
    // are reset. A pending phase with sub-steps completed, pending, completed ends as completed,
    // in_progress, pending.
    for (size_t k = seg.head + 1; k < seg.end; k++) {
      if (sub_current) {
        out[k].Status = "pending";
      } else if (text::TrimSpace(out[k].Status) != "completed") {
        out[k].Status = "in_progress";
        sub_current = true;
      }
    }
    // With a current sub-step the phase has to wait as pending; with all of them completed, the
    // phase itself is next to be signed off.
    out[seg.head].Status = sub_current ? "pending" : "in_progress";
  }
  return out;
}

// Lists that differ only in statuses which normalising rewrites compare as equal, for example when
// one has not yet marked its first unfinished item in_progress.
bool SameTodos(const std::vector<TodoItem>& a, const std::vector<TodoItem>& b) {
  return NormalizeSerialTodos(a) == NormalizeSerialTodos(b);
}

// The flag tells whether item i is a phase with sub-steps, and the number is the zero-based index
// of its first unfinished one. {-1, true} therefore means a phase ready for sign-off, and {-1,
// false} no such phase.
std::pair<int64_t, bool> FirstUnfinishedSubStep(const std::vector<TodoItem>& todos, int64_t i) {
  const auto n = static_cast<int64_t>(todos.size());
  if (i < 0 || i >= n || todos[static_cast<size_t>(i)].Level != 0 || i + 1 >= n ||
      todos[static_cast<size_t>(i + 1)].Level != 1)
    return {-1, false};
  for (int64_t k = i + 1; k < n && todos[static_cast<size_t>(k)].Level == 1; k++) {
    if (text::TrimSpace(todos[static_cast<size_t>(k)].Status) != "completed") return {k, true};
  }
  return {-1, true};
}

// Returns false, with the list untouched, unless item i is in progress and has no unfinished
// sub-step. True means the item was completed, even if nothing was left to start.
bool AdvanceSerialTodo(std::vector<TodoItem>& todos, int64_t i) {
  const auto n = static_cast<int64_t>(todos.size());
  if (i < 0 || i >= n) return false;
  const auto idx = static_cast<size_t>(i);
  if (text::TrimSpace(todos[idx].Status) != "in_progress") return false;
  if (auto [sub, phase] = FirstUnfinishedSubStep(todos, i); phase && sub >= 0) return false;
  todos[idx].Status = "completed";

  if (todos[idx].Level == 1) {
    // The next pending sub-step of the same phase goes first. The run ends at the first item that
    // is not level 1, so work does not leak into the next phase.
    for (size_t k = idx + 1; k < todos.size() && todos[k].Level == 1; k++) {
      if (IsPending(todos[k])) {
        todos[k].Status = "in_progress";
        return true;
      }
    }
    // No pending sub-step follows, so walk back to the phase and make it current for its sign-off,
    // unless it is already completed.
    for (size_t k = idx; k > 0; k--) {
      TodoItem& up = todos[k - 1];
      if (up.Level == 1) continue;
      if (!IsCompleted(up)) up.Status = "in_progress";
      return true;
    }
  }
  // Starting another item here would leave two in progress, which validation rejects.
  if (std::any_of(todos.begin(), todos.end(), [](const TodoItem& t) { return IsInProgress(t); })) return true;
  for (size_t k = 0; k < todos.size(); k++) {
    if (!IsPending(todos[k])) continue;
    auto [sub, phase] = FirstUnfinishedSubStep(todos, static_cast<int64_t>(k));
    // A phase with unfinished sub-steps may not be current itself, so its first sub-step is
    // started and the phase stays pending.
    if (phase && sub >= 0 && IsPending(todos[static_cast<size_t>(sub)])) {
      todos[static_cast<size_t>(sub)].Status = "in_progress";
    } else {
      todos[k].Status = "in_progress";
    }
    return true;
  }
  return true;
}

std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos) {
  std::vector<TodoStepMatch> out;
  for (size_t k = 0; k < todos.size(); k++) {
    if (!IsCompleted(todos[k])) out.push_back(MatchOf(todos, k, false));
  }
  return out;
}

// An identity match anywhere in the list wins over a text overlap. Overlap is accepted only when
// exactly one item has it; with two candidates the answer is not found rather than a guess.
std::pair<TodoStepMatch, bool> MatchTodoIdentity(const TodoItem& target, const std::vector<TodoItem>& todos) {
  for (size_t k = 0; k < todos.size(); k++) {
    if (sameTodoIdentity(target, todos[k])) return {MatchOf(todos, k, true), true};
  }
  std::optional<size_t> only;
  for (size_t k = 0; k < todos.size(); k++) {
    if (textOverlaps(target.Content, todos[k].Content) || textOverlaps(target.ActiveForm, todos[k].ActiveForm)) {
      if (only) return {TodoStepMatch{}, false};
      only = k;
    }
  }
  if (only) return {MatchOf(todos, *only, true), true};
  return {TodoStepMatch{}, false};
}

// Each completed item must still be completed at its old position and be recognised there. If "A"
// was completed first and the new list is "B", "A", both completed, "A" now matches at 2 instead
// of 1 and the result is false.
bool PreservesCompletedTodoPositions(const std::vector<TodoItem>& old_todos, const std::vector<TodoItem>& new_todos) {
  for (size_t k = 0; k < old_todos.size(); k++) {
    if (text::TrimSpace(old_todos[k].Status) != "completed") continue;
    if (k >= new_todos.size() || text::TrimSpace(new_todos[k].Status) != "completed") return false;
    auto [m, found] = MatchTodoIdentity(old_todos[k], new_todos);
    if (!found || m.Index != Pos(k)) return false;
  }
  return true;
}

// Ledger queries over todo lists.

namespace {

// The pointer refers into the given vector, so callers hold mu_ or own a snapshot while using it.
// The index is written only when a list is found.
const Receipt* LatestTodoWrite(const std::vector<Receipt>& receipts, size_t* index = nullptr) {
  for (size_t k = receipts.size(); k > 0; k--) {
    if (receipts[k - 1].Success && receipts[k - 1].ToolName == tool::names::kTodoWrite) {
      if (index) *index = k - 1;
      return &receipts[k - 1];
    }
  }
  return nullptr;
}

// A failed complete_step with proof after L, preceded (after L) by real
// work, that names item p of the new list.
bool FailedStepRecovers(const std::vector<Receipt>& receipts, size_t L, int64_t p, const std::vector<TodoItem>& todos) {
  const TodoItem& item = todos[static_cast<size_t>(p - 1)];
  // Becomes true at the end of an iteration, so a failed step is weighed against work recorded
  // before it.
  bool worked = false;
  for (size_t k = L + 1; k < receipts.size(); k++) {
    const Receipt& r = receipts[k];
    if (worked && r.ToolName == tool::names::kCompleteStep && !r.Success && !text::TrimSpace(r.Step).empty() &&
        r.StepProof) {
      bool names = false;
      bool ruled_out = false;
      // The match stored with the receipt has three outcomes: the same item settles it, an
      // unrelated one rules it out, and a related but different one leaves it to matching the step
      // text against the new list.
      if (r.TodoStep && r.TodoStep->Found) {
        if (sameTodoMatch(item, *r.TodoStep)) {
          names = true;
        } else if (!todoContentRelates(item, *r.TodoStep)) {
          ruled_out = true;
        }
      }
      if (!names && !ruled_out) {
        const TodoStepMatch m = matchTodoStep(r.Step, todos);
        names = m.Found && m.Index == p;
      }
      if (names) return true;
    }
    // Successful reads, list updates and step sign-offs do not count as work.
    if (r.Success && r.ToolName != "todo_write" && r.ToolName != "complete_step" && !r.Read) worked = true;
  }
  return false;
}

}  // namespace

// The flag separates "no list was written" from a written list that is empty. The items are copied
// while the lock is held.
std::pair<std::vector<TodoItem>, bool> Ledger::LatestTodos() const {
  std::lock_guard lock(mu_);
  if (const Receipt* r = LatestTodoWrite(receipts_)) return {r->Todos, true};
  return {{}, false};
}

std::pair<std::vector<TodoStepMatch>, bool> Ledger::IncompleteLatestTodos() const {
  auto [todos, ok] = LatestTodos();
  if (!ok) return {{}, false};
  return {IncompleteTodos(todos), true};
}

// A true flag means only that the step was not blank and a list exists; whether an item matched is
// in the Found field of the match.
std::pair<TodoStepMatch, bool> Ledger::MatchLatestTodoStep(std::string_view step) const {
  step = text::TrimSpace(step);
  if (step.empty()) return {TodoStepMatch{}, false};
  auto [todos, ok] = LatestTodos();
  if (!ok) return {TodoStepMatch{}, false};
  return {matchTodoStep(step, todos), true};
}

// A completed item is accepted if it was already completed in the previous list, has a successful
// complete_step, or has a failed one that FailedStepRecovers accepts. The flag is false when there
// is no earlier list to compare with, so an empty result with true means nothing is unverified.
std::pair<std::vector<TodoStepMatch>, bool> Ledger::UnverifiedCompletedTodos(const std::vector<TodoItem>& todos) const {
  const std::vector<TodoItem> items = normalizeTodos(todos);
  // The snapshot outlives prev, which points into it, so the lock need not be held during the
  // matching.
  const auto receipts = snapshotReceipts();
  size_t L = 0;
  const Receipt* prev = LatestTodoWrite(receipts, &L);
  if (prev == nullptr) return {{}, false};
  std::vector<TodoStepMatch> out;
  for (size_t k = 0; k < items.size(); k++) {
    if (items[k].Status != "completed") continue;
    const int64_t p = Pos(k);
    if (previousTodoCompleted(p, prev->Todos, items[k]) || hasSuccessfulCompleteStepForTodo(receipts, p, items) ||
        FailedStepRecovers(receipts, L, p, items))
      continue;
    out.push_back(MatchOf(items, k, false));
  }
  return {std::move(out), true};
}

// A list written empty counts here, but not in HasSuccessfulAcceptanceCriteria.
bool Ledger::HasSuccessfulTodoWrite() const {
  std::lock_guard lock(mu_);
  return LatestTodoWrite(receipts_) != nullptr;
}

// Any successful list with items will do, even if a later one replaced it with an empty list.
bool Ledger::HasSuccessfulAcceptanceCriteria() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(), [](const Receipt& r) {
    return r.Success && r.ToolName == tool::names::kTodoWrite && !r.Todos.empty();
  });
}

// A successful complete_step counts as progress here, although FailedStepRecovers does not take it
// as work.
bool Ledger::HasSuccessfulTodoProgressReceipt() const {
  std::lock_guard lock(mu_);
  return std::any_of(receipts_.begin(), receipts_.end(),
                     [](const Receipt& r) { return r.Success && r.ToolName != "todo_write" && !r.Read; });
}

}  // namespace qm::evidence
