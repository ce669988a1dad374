#include "evidence/serial_todo.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"
#include "evidence/receipt_test.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// The status goes in untrimmed and unchecked, so a test can pass padded, empty or invalid ones.
// Level 0 is a plain item or a phase, depending on whether level-1 items follow it.
TodoItem T(std::string content, std::string status, int64_t level = 0, std::string step_id = "") {
  return TodoItem{
      .Content = std::move(content), .Status = std::move(status), .Level = level, .StepID = std::move(step_id)};
}

// Padding is kept, so a test sees whether a status was rewritten or carried over: " completed "
// and "completed" give different strings.
std::string Statuses(const std::vector<TodoItem>& todos) {
  std::string out;
  for (const auto& t : todos) out += (out.empty() ? "" : ",") + t.Status;
  return out;
}

// The full message is compared, which also pins which refusal wins when a list breaks several
// rules. With P and its sub-step s1 both in_progress, the phase has unfinished work below it, yet
// the expected refusal is the second in_progress item. Padding is tolerated around a valid status,
// while case is not: " completed " passes and "Completed" is refused.
TEST(ValidateSerialTodos, Refusals) {
  struct Case {
    std::vector<TodoItem> todos;
    std::string want;  // empty: valid
  } cases[] = {
      {{}, ""},
      {{T("a", "in_progress"), T("b", "pending"), T("c", "")}, ""},
      {{T("a", " completed "), T("b", "in_progress ")}, ""},
      {{T("a", "completed"), T("b", "completed")}, ""},
      {{T("a", "pending"), T("b", ""), T("c", "  ")}, "serial task list has pending work but no in_progress item"},
      {{T("a", "Completed")}, "todo 1 \"a\" has invalid status \"Completed\""},
      {{T("a", "in_progress"), T("b", " done ")}, "todo 2 \"b\" has invalid status \" done \""},
      {{T("a", "in_progress"), T("b \"q\"", "in_progress")},
       "todo 2 \"b \\\"q\\\"\" is a second in_progress item; serial task lists allow exactly one current item"},
      {{T("s", "in_progress", 1)},
       "todo 1 \"s\" is a level-1 sub-step with no phase above it; add a level-0 phase header or use level 0"},
      {{T("a", "in_progress"), T("b", "completed")},
       "todo 2 \"b\" is completed after unfinished work; serial task lists require completed items to form a prefix"},
      {{T("a", "pending"), T("b", "in_progress")},
       "todo 2 \"b\" is in_progress after pending work; the current item must be the first unfinished item"},
      // A phase in progress over completed sub-steps is current, waiting for its sign-off.
      {{T("P", "in_progress"), T("s1", "completed", 1), T("s2", "completed", 1), T("n", "pending")}, ""},
      // The same phase pending is stale.
      {{T("P", "pending"), T("s1", "completed", 1), T("s2", "completed", 1)},
       "serial task list has pending work but no in_progress item"},
      {{T("a", "in_progress"), T("P", "pending"), T("s1", "completed", 1)},
       "todo 3 \"s1\" is completed after unfinished work; serial task lists require completed items to form a prefix"},
      {{T("P", "pending"), T("s1", "completed", 1), T("b", "in_progress")},
       "todo 3 \"b\" is in_progress after pending work; the current item must be the first unfinished item"},
      {{T("P", "pending"), T("s1", "completed", 1), T("s2", "in_progress", 1), T("s3", "pending", 1)}, ""},
      {{T("P", "pending"), T("s1", "pending", 1), T("s2", "completed", 1)},
       "todo 3 \"s2\" is completed after unfinished work; serial task lists require completed items to form a prefix"},
      {{T("P", "pending"), T("s1", "pending", 1), T("s2", "in_progress", 1)},
       "todo 3 \"s2\" is in_progress after pending work; the current item must be the first unfinished item"},
      {{T("P", "completed"), T("s1", "completed", 1), T("s2", "pending", 1)},
       "phase 1 \"P\" is completed but sub-step 3 \"s2\" is unfinished; complete every sub-step, then sign the phase "
       "off with complete_step"},
      {{T("P", "in_progress"), T("s1", "in_progress", 1)},
       "todo 2 \"s1\" is a second in_progress item; serial task lists allow exactly one current item"},
      {{T("P", "in_progress"), T("s1", "pending", 1)},
       "phase 1 \"P\" cannot be in_progress while sub-step 2 \"s1\" is unfinished; keep the phase pending, finish its "
       "sub-steps in order, then mark the phase in_progress to sign it off"},
      {{T("a", "in_progress"), T("P", "completed"), T("s1", "completed", 1)},
       "todo 2 \"P\" is completed after unfinished work; serial task lists require completed items to form a prefix"},
  };
  // The row index k, counted from 0, is printed with a failure, as the rows have no names.
  for (size_t k = 0; k < std::size(cases); k++) {
    auto r = ValidateSerialTodos(cases[k].todos);
    if (cases[k].want.empty()) {
      // The streamed message is evaluated only when the expectation fails, so error() is not
      // called on a valid result.
      EXPECT_TRUE(r) << k << ": " << r.error().Message();
    } else {
      // An assertion rather than an expectation: it leaves the test before the next line could
      // read an error from a result that has none.
      ASSERT_FALSE(r) << k;
      EXPECT_EQ(r.error().Message(), cases[k].want) << k;
    }
  }
}

// The phase row shows the whole rule. P is completed but s2 is not, so P goes back to pending, s1
// stays completed, s2 becomes current, and s3 and n lose their completed status because they come
// after unfinished work. In the last row the sub-steps are all done, so the phase itself becomes
// current.
TEST(NormalizeSerialTodos, Shapes) {
  struct Case {
    std::vector<TodoItem> in;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{T("a", "completed"), T("b", "completed"), T("c", "pending")}, "completed,completed,in_progress"},
      {{T("a", "pending"), T("b", "completed")}, "in_progress,pending"},
      {{T("a", " completed "), T("b", "in_progress"), T("c", "in_progress")}, " completed ,in_progress,pending"},
      // An empty status is not completed: it becomes current.
      {{T("a", ""), T("b", "completed")}, "in_progress,pending"},
      {{T("P", "completed"), T("s1", "completed", 1), T("s2", "pending", 1), T("s3", "completed", 1),
        T("n", "completed")},
       "pending,completed,in_progress,pending,pending"},
      {{T("P", "pending"), T("s1", "completed", 1), T("s2", "completed", 1), T("n", "in_progress")},
       "in_progress,completed,completed,pending"},
  };
  // Besides the expected shape, two properties are checked for each row: the input list is left
  // alone, and the result passes ValidateSerialTodos. A change to one function that the other
  // doesn't follow fails here.
  for (size_t k = 0; k < std::size(cases); k++) {
    const auto before = cases[k].in;
    const auto out = NormalizeSerialTodos(cases[k].in);
    EXPECT_EQ(Statuses(out), cases[k].want) << k;
    EXPECT_EQ(cases[k].in, before) << k;
    EXPECT_TRUE(ValidateSerialTodos(out)) << k;
  }
}

TEST(SameTodos, ComparesNormalisedLists) {
  // The statuses differ, but both lists normalise to in_progress,pending: a is the first
  // unfinished item, and b's completion after it is dropped.
  EXPECT_TRUE(SameTodos({T("a", "pending"), T("b", "pending")}, {T("a", "in_progress"), T("b", "completed")}));
  // Only statuses are evened out. Content is compared exactly, so a trailing space makes a
  // different list, as do a different length and a different step id.
  EXPECT_FALSE(SameTodos({T("a", "pending")}, {T("a ", "pending")}));
  EXPECT_FALSE(SameTodos({T("a", "pending")}, {T("a", "pending"), T("b", "pending")}));
  EXPECT_FALSE(SameTodos({T("a", "pending", 0, "x")}, {T("a", "pending", 0, "y")}));
}

TEST(FirstUnfinishedSubStep, Cases) {
  const std::vector<TodoItem> list = {T("P", "pending"), T("s1", "completed", 1), T("s2", " pending", 1),
                                      T("Q", "pending"), T("q1", "completed", 1), T("x", "pending")};
  // s1 is skipped as completed. The padded " pending" of s2 counts as unfinished, so its index 2
  // is returned, counted from 0 in the whole list and not within the phase.
  EXPECT_EQ(FirstUnfinishedSubStep(list, 0), (std::pair<int64_t, bool>{2, true}));
  // Q is a phase with nothing left open. The true is what separates this from the -1 of an item
  // that is no phase, as in the next checks.
  EXPECT_EQ(FirstUnfinishedSubStep(list, 3), (std::pair<int64_t, bool>{-1, true}));
  // x is at level 0 but has no level-1 item below it, so it is a plain item. A sub-step and an
  // index outside the list give the same answer.
  EXPECT_EQ(FirstUnfinishedSubStep(list, 5), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_EQ(FirstUnfinishedSubStep(list, 1), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_EQ(FirstUnfinishedSubStep(list, -1), (std::pair<int64_t, bool>{-1, false}));
  EXPECT_EQ(FirstUnfinishedSubStep(list, 9), (std::pair<int64_t, bool>{-1, false}));
}

// One list is walked from its first sub-step to its end, so each step depends on the state the
// previous one left. Indexes count from 0 here, unlike the positions in messages.
TEST(AdvanceSerialTodo, WalksPhasesAndItems) {
  std::vector<TodoItem> list = {T("P", "pending"), T("s1", "in_progress", 1), T("s2", "pending", 1),
                                T("Q", "pending"), T("q1", "pending", 1),     T("z", "pending")};
  // Refusals leave the list unchanged.
  auto before = list;
  // P is still pending while s1 is current, so the phase can't be signed off ahead of its
  // sub-steps.
  EXPECT_FALSE(AdvanceSerialTodo(list, 0));   // not in progress
  EXPECT_FALSE(AdvanceSerialTodo(list, 2));   // not in progress
  EXPECT_FALSE(AdvanceSerialTodo(list, 17));  // out of range
  EXPECT_FALSE(AdvanceSerialTodo(list, -1));
  EXPECT_EQ(list, before);

  EXPECT_TRUE(AdvanceSerialTodo(list, 1));
  // The next open sub-step of the same phase takes over. P stays pending, as a phase may not be
  // in_progress while one of its sub-steps is open.
  EXPECT_EQ(Statuses(list), "pending,completed,in_progress,pending,pending,pending");
  // The last sub-step puts the phase in progress for its sign-off.
  EXPECT_TRUE(AdvanceSerialTodo(list, 2));
  EXPECT_EQ(Statuses(list), "in_progress,completed,completed,pending,pending,pending");
  // Completing the phase starts the first pending sub-step of the next phase.
  EXPECT_TRUE(AdvanceSerialTodo(list, 0));
  // Q stays pending although its segment is now the current one: the mark goes to q1, its first
  // open sub-step.
  EXPECT_EQ(Statuses(list), "completed,completed,completed,pending,in_progress,pending");
  EXPECT_TRUE(AdvanceSerialTodo(list, 4));
  // q1 was the only sub-step of Q, so the mark moves up to the phase at index 3 rather than on to
  // z.
  EXPECT_EQ(Statuses(list), "completed,completed,completed,in_progress,completed,pending");
  // A phase with an open sub-step cannot be advanced.
  std::vector<TodoItem> open = {T("P", "in_progress"), T("s", "pending", 1)};
  // Being in_progress is not enough. The sub-step s is still pending, so completing the phase
  // would break the rule the validator enforces.
  EXPECT_FALSE(AdvanceSerialTodo(open, 0));
  // Completing Q starts the next plain item.
  EXPECT_TRUE(AdvanceSerialTodo(list, 3));
  EXPECT_EQ(Statuses(list), "completed,completed,completed,completed,completed,in_progress");
  // The last item has no successor, and the move still succeeds: true means that the item was
  // completed, not that another one was started.
  EXPECT_TRUE(AdvanceSerialTodo(list, 5));
  EXPECT_EQ(Statuses(list), "completed,completed,completed,completed,completed,completed");

  // " in_progress " is treated like "in_progress"; an empty status like pending.
  std::vector<TodoItem> padded = {T("a", " in_progress "), T("b", "")};
  EXPECT_TRUE(AdvanceSerialTodo(padded, 0));
  // The padded status has been replaced by the plain word, unlike in NormalizeSerialTodos, which
  // keeps the padding of a completed prefix.
  EXPECT_EQ(Statuses(padded), "completed,in_progress");
}

// Index is the position in the full list counted from 1, so b is 2 even though it comes first in
// the result. Statuses come back trimmed, and an empty one is reported as pending.
TEST(IncompleteTodos, TrimmedStatusesAndPositions) {
  const auto got = IncompleteTodos({T("a", " completed"), T("b", ""), T("c", " in_progress ", 0, "id")});
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[0], (TodoStepMatch{.Found = true, .Index = 2, .Content = "b", .Status = "pending"}));
  EXPECT_EQ(got[1], (TodoStepMatch{.Found = true, .Index = 3, .Content = "c", .Status = "in_progress"}));
  EXPECT_TRUE(IncompleteTodos({}).empty());
}

TEST(MatchTodoIdentity, ExactThenOnlyRelated) {
  const std::vector<TodoItem> list = {T("Write the parser tests", "pending"), T("Write the parser docs", "pending"),
                                      T("Ship", "completed", 0, "s9")};
  // Differences in case and spacing don't stop an exact match, so the docs item is found although
  // the tests item shares most of its words.
  auto [m, found] = MatchTodoIdentity(T("write the  parser docs", "x"), list);
  ASSERT_TRUE(found);
  EXPECT_EQ(m.Index, 2);
  // Related to both by text, identical to neither: no match.
  EXPECT_FALSE(MatchTodoIdentity(T("Write the parser", "x"), list).second);
  // Related to exactly one.
  auto [m2, found2] = MatchTodoIdentity(T("parser tests", "x"), list);
  ASSERT_TRUE(found2);
  EXPECT_EQ(m2.Index, 1);
  // Step ids decide when both have one; the match carries the stored fields.
  auto [m3, found3] = MatchTodoIdentity(T("other words", "x", 0, "s9"), list);
  ASSERT_TRUE(found3);
  // The texts have nothing in common; the shared step id alone makes the match. The status is
  // "completed" from the list, not the "x" of the target.
  EXPECT_EQ(m3, (TodoStepMatch{.Found = true, .Index = 3, .Content = "Ship", .Status = "completed", .StepID = "s9"}));
}

TEST(PreservesCompletedTodoPositions, Cases) {
  const std::vector<TodoItem> old_list = {T("a", "completed"), T("b", "in_progress")};
  // Only a was completed before, and it is still first. Completing b and appending c are free to
  // happen.
  EXPECT_TRUE(PreservesCompletedTodoPositions(old_list, {T("a", "completed"), T("b", "completed"), T("c", "pending")}));
  // The three refusals are a reopened, a moved to position 2, and a gone from the list.
  EXPECT_FALSE(PreservesCompletedTodoPositions(old_list, {T("a", "in_progress"), T("b", "pending")}));
  EXPECT_FALSE(PreservesCompletedTodoPositions(old_list, {T("b", "completed"), T("a", "completed")}));
  EXPECT_FALSE(PreservesCompletedTodoPositions(old_list, {}));
  // With no completed item in the old list there is nothing to preserve, so even an empty new list
  // passes.
  EXPECT_TRUE(PreservesCompletedTodoPositions({T("a", "pending")}, {}));
}

Receipt TodoWrite(std::vector<TodoItem> todos, bool success = true) {
  Receipt r;
  r.ToolName = "todo_write";
  r.Success = success;
  r.Todos = std::move(todos);
  return r;
}

// Success and proof are separate arguments because a failed sign-off that still carries proof can
// count as backing for a completion.
Receipt Step(std::string step, bool success = true, bool proof = true) {
  Receipt r = Tool("complete_step", success);
  r.Step = std::move(step);
  r.StepProof = proof;
  return r;
}

// A single ledger is filled step by step, so the answers below depend on what was recorded above
// them. In the queries that return a pair, the second value says whether there was a list, or a
// usable step, to answer from.
TEST(LedgerTodos, LatestListQueries) {
  Ledger l(PathStyle::Posix);
  EXPECT_FALSE(l.LatestTodos().second);
  EXPECT_FALSE(l.IncompleteLatestTodos().second);
  EXPECT_FALSE(l.MatchLatestTodoStep("1").second);
  EXPECT_FALSE(l.HasSuccessfulTodoWrite());
  EXPECT_FALSE(l.UnverifiedCompletedTodos({T("a", "completed")}).second);

  l.Record(TodoWrite({}));
  EXPECT_TRUE(l.HasSuccessfulTodoWrite());
  EXPECT_FALSE(l.HasSuccessfulAcceptanceCriteria());
  l.Record(TodoWrite({T(" Parse input ", " in_progress"), T("Emit output", "pending")}));
  l.Record(TodoWrite({T("never", "pending")}, false));
  EXPECT_TRUE(l.HasSuccessfulAcceptanceCriteria());
  auto [todos, ok] = l.LatestTodos();
  ASSERT_TRUE(ok);
  // The text was recorded as " Parse input " and comes back trimmed. The failed write of "never"
  // came later, yet it did not replace this list.
  EXPECT_EQ(todos[0].Content, "Parse input");
  auto [inc, ok2] = l.IncompleteLatestTodos();
  ASSERT_TRUE(ok2);
  EXPECT_EQ(inc.size(), 2u);

  // A blank step is treated as no question at all, so the second value is false even though a list
  // exists.
  EXPECT_FALSE(l.MatchLatestTodoStep("  ").second);
  auto [m, has] = l.MatchLatestTodoStep("emit output");
  EXPECT_TRUE(has);
  EXPECT_TRUE(m.Found);
  EXPECT_EQ(m.Index, 2);
  auto [none, has2] = l.MatchLatestTodoStep("something else entirely");
  // Here the list exists but nothing in it relates to the text: the second value is true while
  // Found is false.
  EXPECT_TRUE(has2);
  EXPECT_FALSE(none.Found);

  EXPECT_FALSE(l.HasSuccessfulTodoProgressReceipt());
  Receipt read = Tool("read_file");
  read.Read = true;
  l.Record(read);
  EXPECT_FALSE(l.HasSuccessfulTodoProgressReceipt());
  l.Record(Tool("grep", false));
  EXPECT_FALSE(l.HasSuccessfulTodoProgressReceipt());
  l.Record(Tool("edit_file"));
  EXPECT_TRUE(l.HasSuccessfulTodoProgressReceipt());
}

TEST(LedgerTodos, UnverifiedCompletedTodos) {
  const std::vector<TodoItem> first = {T("Parse input", "completed"), T("Emit output", "in_progress"),
                                       T("Write docs", "pending")};
  const std::vector<TodoItem> next = {T("Parse input", "completed"), T("Emit output", " completed "),
                                      T("Write docs", "completed")};
  // Reduces the result to positions, counted from 1 in the list under test.
  auto positions = [](const std::pair<std::vector<TodoStepMatch>, bool>& r) {
    std::vector<int64_t> out;
    for (const auto& m : r.first) out.push_back(m.Index);
    return out;
  };
  {
    // Nothing backs the two new completions; the old one was completed before.
    Ledger l(PathStyle::Posix);
    l.Record(TodoWrite(first));
    auto got = l.UnverifiedCompletedTodos(next);
    ASSERT_TRUE(got.second);
    EXPECT_EQ(positions(got), (std::vector<int64_t>{2, 3}));
    // The entry is "Emit output", whose status was given as " completed " and is reported trimmed.
    EXPECT_EQ(got.first[0].Status, "completed");
  }
  {
    // A successful sign-off of item 2 backs it.
    Ledger l(PathStyle::Posix);
    l.Record(TodoWrite(first));
    l.Record(Step("2"));
    // "2" names the step by its position, which was resolved to "Emit output". Only "Write docs"
    // at 3 is left without backing.
    EXPECT_EQ(positions(l.UnverifiedCompletedTodos(next)), (std::vector<int64_t>{3}));
  }
  {
    // A failed sign-off with proof after real work recovers the step.
    Ledger l(PathStyle::Posix);
    l.Record(TodoWrite(first));
    l.Record(Tool("edit_file"));
    l.Record(Step("Emit output", false, true));
    EXPECT_EQ(positions(l.UnverifiedCompletedTodos(next)), (std::vector<int64_t>{3}));
  }
  {
    // Without proof, without work before it, or with only a read before it: no recovery.
    for (int variant = 0; variant < 3; variant++) {
      Ledger l(PathStyle::Posix);
      l.Record(TodoWrite(first));
      if (variant == 1) l.Record(Tool("edit_file"));
      if (variant == 2) {
        Receipt read = Tool("read_file");
        read.Read = true;
        l.Record(read);
      }
      l.Record(Step("Emit output", false, variant != 1));
      EXPECT_EQ(positions(l.UnverifiedCompletedTodos(next)), (std::vector<int64_t>{2, 3})) << variant;
    }
  }
  {
    // A sign-off recorded against another todo does not count for this one.
    Ledger l(PathStyle::Posix);
    l.Record(TodoWrite({T("Parse input", "in_progress"), T("Emit output", "pending")}));
    l.Record(Step("1"));  // matched to "Parse input" when recorded
    // The new list swaps the two items. The sign-off follows "Parse input" to position 2, so only
    // "Emit output" at 1 is reported. Reading "1" against the new order would credit the wrong
    // item.
    auto got = l.UnverifiedCompletedTodos({T("Emit output", "completed"), T("Parse input", "completed")});
    EXPECT_EQ(positions(got), (std::vector<int64_t>{1}));
  }
}

}  // namespace
}  // namespace qm::evidence
