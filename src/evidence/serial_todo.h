// The serial discipline of todo lists: finished items form an unbroken
// prefix, exactly one item is current, and a phase's sub-steps finish before
// the phase is signed off. Positions in messages count from 1, indexes from 0.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/error.h"
#include "evidence/todo.h"

namespace qm::evidence {

// A level-0 item with the level-1 items directly below it, or any other
// item alone: the half-open range [head, end).
struct todoSegment {
  size_t head = 0;
  size_t end = 0;
};
std::vector<todoSegment> todoSegments(const std::vector<TodoItem>& todos);

// "completed", "in_progress", "pending" or "stale", or the refusal.
Result<std::string> validateSerialSegment(const std::vector<TodoItem>& todos, const todoSegment& segment);

// The refusal of a list that breaks the serial rules; the empty list is valid.
Result<> ValidateSerialTodos(const std::vector<TodoItem>& todos);
// A copy in serial shape: completed prefix kept, the first unfinished segment
// made current, everything after it pending.
std::vector<TodoItem> NormalizeSerialTodos(const std::vector<TodoItem>& todos);
bool SameTodos(const std::vector<TodoItem>& a, const std::vector<TodoItem>& b);
// (index of the first unfinished sub-step or -1, whether item i is a phase).
std::pair<int64_t, bool> FirstUnfinishedSubStep(const std::vector<TodoItem>& todos, int64_t i);
// The host's move after item i was signed off; false leaves the list unchanged.
bool AdvanceSerialTodo(std::vector<TodoItem>& todos, int64_t i);
std::vector<TodoStepMatch> IncompleteTodos(const std::vector<TodoItem>& todos);
// The same item in another version of a list: exact identity first, else
// the only item whose text relates.
std::pair<TodoStepMatch, bool> MatchTodoIdentity(const TodoItem& target, const std::vector<TodoItem>& todos);
// Every completed old item is still completed, and found, at its position.
bool PreservesCompletedTodoPositions(const std::vector<TodoItem>& old_todos, const std::vector<TodoItem>& new_todos);

}  // namespace qm::evidence
