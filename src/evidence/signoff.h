// Whether a todo was signed off with complete_step, and what a sign-off
// cites as verification.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "evidence/receipt.h"
#include "evidence/todo.h"

namespace qm::evidence {

// Some successful complete_step among receipts names the todo at position
// (from 1) of todos, by its recorded match or by matching its step again.
bool hasSuccessfulCompleteStepForTodo(const std::vector<Receipt>& receipts, int64_t position,
                                      const std::vector<TodoItem>& todos);
// The previous list already had item completed, at position or elsewhere.
bool previousTodoCompleted(int64_t position, const std::vector<TodoItem>& previous, const TodoItem& item);
// Trimmed commands of the evidence items of kind exactly "verification".
std::vector<std::string> completeStepVerificationCommands(std::string_view args);

}  // namespace qm::evidence
