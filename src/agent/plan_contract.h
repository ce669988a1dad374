// The executor's plan contract as the rest of the turn reads it: the facts a
// shadow task contract is built from, the plan's paths a mutation may touch,
// and the todo_write calls that restructure the active plan.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "evidence/todo.h"
#include "path/style.h"
#include "plancontract/plan.h"
#include "taskcontract/taskcontract.h"

namespace qm::agent {

struct planFactsResult {
  std::vector<taskcontract::PlanCriterion> required;
  std::vector<taskcontract::PlanCriterion> regression;
  std::vector<taskcontract::PlanCriterion> optional;
  std::vector<std::string> commands;
  bool risky = false;
  std::vector<std::string> paths;
};
planFactsResult planFacts(const plancontract::Plan& plan);

// Whether one of the call's paths lies outside the plan's files, their
// folders and the paths directly inside those folders; false for a plan
// that names no files.
bool pathsEscapePlan(const plancontract::Plan& plan, const std::vector<std::string>& call_paths, path::PathStyle style);

// Trimmed, inner white space runs made one space.
std::string normalizePlanStep(std::string_view text);
// Same length, and position by position the same level and normalised content.
bool samePlanStructure(const std::vector<evidence::TodoItem>& a, const std::vector<evidence::TodoItem>& b);
// "1. Build [pending]" lines, level-1 items indented by two spaces.
std::string planReviewText(const std::vector<evidence::TodoItem>& todos);
// The Markdown revision diff of two lists with step ids; "" otherwise.
std::string planTransitionDiff(const std::vector<evidence::TodoItem>& before,
                               const std::vector<evidence::TodoItem>& after);

}  // namespace qm::agent
