// Pure pieces of the turn pipeline: error explanations, the shell escape's
// texts, the host's composition blocks (their fixed texts and recognisers
// come with the turn state), the planner route and the plan todo list, and
// the readiness continuation prompt.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/state/turn_texts.h"
#include "evidence/todo.h"
#include "provider/errors.h"
#include "provider/message.h"
#include "taskpolicy/taskpolicy.h"

namespace qm::control {

// ---- Turn error explanations ----
// Provider failures become sentences that say what to do; other errors pass.
Error explainError(const Error& err);
std::string apiErrorReason(const provider::APIError& e);
std::string providerContentSafetyMessage(const provider::APIError& e);
std::string providerBodyReason(std::string_view body);

// ---- Shell escape ----
std::string shellCommandPreview(std::string_view command);
// "shell-" and the command's first 32 characters.
std::string shellToolCallID(std::string_view command);
// {"command": command} as JSON.
std::string shellArgumentsJSON(std::string_view command);
std::string shellMutationRisk(std::string_view state, std::string_view failure_phase);

// ---- Composition blocks ----
// The fixed texts and their recognisers: control/state/turn_texts.h.
std::string goalTextForBlock(std::string_view goal);
std::string activeGoalBlock(std::string_view goal, bool full);
// The hook context block of the queued items ("" for none).
std::string hookContextBlock(const std::vector<std::string>& items);

// ---- Planner route and plan todos ----
struct plannerTurnMetadata {
  std::string UserText;
  bool Synthetic = false;
  bool ExplicitPlanMode = false;
  taskpolicy::TaskPolicy Policy;
  bool PolicySet = false;
};
Context withPlannerMetadata(const Context& ctx, plannerTurnMetadata meta);
std::optional<plannerTurnMetadata> plannerMetadataFrom(const Context& ctx);

struct PlannerDecision {
  std::string Route;
  std::string Depth;
  std::string Reason;
  int MaxResearchRounds = 0;
  bool operator==(const PlannerDecision&) const = default;
};
PlannerDecision DecidePlannerRoute(const Context& ctx, std::string_view input);

struct planListItem {
  std::string content;
  int64_t level = 0;
};
std::optional<planListItem> listItem(std::string_view line);
std::vector<evidence::TodoItem> parsePlanTodos(std::string_view plan);
std::string PlanTodosJSON(std::string_view plan);
std::string completedPlanTodosJSON(std::string_view seed);
std::vector<evidence::TodoItem> agentTodoStateFromArgs(std::string_view json);
std::pair<std::string, bool> latestTodoArgsSince(const std::vector<provider::Message>& messages, int64_t index);

// ---- Readiness continuation ----
std::string readinessContinuationPrompt(const std::vector<evidence::TodoItem>& todos, std::string_view reason);

// The first n code points of s.
std::string firstCodePoints(std::string_view s, size_t n);

}  // namespace qm::control
