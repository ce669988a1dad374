// The executor's plan contract: kept as a private copy under todoMu_, read
// by the tool calls (criterion ids), the readiness check (outstanding
// criteria) and Auto Guard (paths outside the plan, plan transitions).
#include "agent/plan_contract.h"

#include <set>

#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "evidence/context.h"
#include "evidence/serial_todo.h"
#include "evidence/tool_call.h"
#include "path/path.h"
#include "platform/host.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

using evidence::TodoItem;

// Flattens the steps in plan order. Criteria are kept as they come, duplicates included, while
// commands and paths are listed once across all steps, at their first appearance.
planFactsResult planFacts(const plancontract::Plan& plan) {
  planFactsResult f;
  // One set serves both lists: commands go in as they are and paths behind a "path:" prefix, so a
  // path spelled like a command, say build, still gets listed.
  std::set<std::string> seen;
  for (const auto& step : plan.Steps) {
    for (const auto& c : step.Acceptance) {
      taskcontract::PlanCriterion pc{c.ID, c.Text};
      // Optional is tested first, so a criterion marked both optional and regression counts as
      // optional.
      if (c.Optional) {
        f.optional.push_back(std::move(pc));
      } else if (c.Regression) {
        f.regression.push_back(std::move(pc));
      } else {
        f.required.push_back(std::move(pc));
      }
    }
    for (const auto& v : step.Verification) {
      if (seen.insert(v.Command).second) f.commands.push_back(v.Command);
    }
    if (!step.Risks.empty()) f.risky = true;
    auto addPath = [&](const std::string& p) {
      if (!p.empty() && seen.insert("path:" + p).second) f.paths.push_back(p);
    };
    for (const auto& p : step.VerifiedFiles) addPath(p);
    for (const auto& p : step.CandidateFiles) addPath(p);
  }
  return f;
}

// A plan naming src/a/x.cc admits that file, src/a and, through the folder, src/a/y.cc;
// src/a/sub/z.cc escapes because neither it nor src/a/sub is in the set. One escaping path is
// enough, and a call without paths does not escape.
bool pathsEscapePlan(const plancontract::Plan& plan, const std::vector<std::string>& call_paths,
                     path::PathStyle style) {
  std::set<std::string> planned;
  for (const auto& step : plan.Steps) {
    for (const auto* files : {&step.VerifiedFiles, &step.CandidateFiles}) {
      for (const auto& p : *files) {
        if (text::TrimSpace(p).empty()) continue;
        std::string clean = path::Clean(p, style);
        // The folder goes in first because the next line moves clean away.
        planned.insert(path::Dir(clean, style));
        planned.insert(std::move(clean));
      }
    }
  }
  if (planned.empty()) return false;
  for (const auto& p : call_paths) {
    std::string clean = path::Clean(p, style);
    if (!planned.contains(clean) && !planned.contains(path::Dir(clean, style))) return true;
  }
  return false;
}

std::string normalizePlanStep(std::string_view t) { return text::Join(text::Fields(t), " "); }

// Status and step ids are left out, so ticking an item off keeps the structure, while adding or
// rewording one changes it.
bool samePlanStructure(const std::vector<TodoItem>& a, const std::vector<TodoItem>& b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    if (a[i].Level != b[i].Level || normalizePlanStep(a[i].Content) != normalizePlanStep(b[i].Content)) return false;
  }
  return true;
}

std::string planReviewText(const std::vector<TodoItem>& todos) {
  std::vector<std::string> lines;
  for (size_t i = 0; i < todos.size(); ++i) {
    const auto& t = todos[i];
    std::string status = text::Trimmed(t.Status);
    if (status.empty()) status = "pending";
    // Numbers run on across levels: a phase with two sub-steps gives 1, 2 and 3, the last two
    // indented.
    lines.push_back(
        text::Sprintf("%s%d. %s [%s]", t.Level == 1 ? "  " : "", i + 1, normalizePlanStep(t.Content), status));
  }
  return text::Join(lines, "\n");
}

namespace {

plancontract::Plan todoPlan(const std::vector<TodoItem>& todos, int64_t revision) {
  plancontract::Plan p;
  p.Objective = "task list";
  p.Revision = revision;
  std::string phase;
  for (const auto& t : todos) {
    plancontract::Step s;
    s.ID = t.StepID;
    s.Title = t.Content;
    // A level-1 item hangs under the nearest earlier item of another level. For ids p1, a, b, p2
    // with a and b at level 1, both get parent p1; a level-1 item ahead of the first phase gets an
    // empty parent.
    if (t.Level == 1) {
      s.ParentID = phase;
    } else {
      phase = t.StepID;
    }
    p.Steps.push_back(std::move(s));
  }
  return p;
}

bool allHaveStepIDs(const std::vector<TodoItem>& todos) {
  for (const auto& t : todos) {
    if (t.StepID.empty()) return false;
  }
  return true;
}

}  // namespace

std::string planTransitionDiff(const std::vector<TodoItem>& before, const std::vector<TodoItem>& after) {
  // One item without an id in either list gives up the diff. Emptiness is tested separately
  // because allHaveStepIDs is true for an empty list.
  if (before.empty() || after.empty() || !allHaveStepIDs(before) || !allHaveStepIDs(after)) return "";
  auto diff = plancontract::Compare(todoPlan(before, 1), todoPlan(after, 2));
  if (!diff.Moved()) return "";
  return plancontract::RenderDiff(diff);
}

// ---- The agent's contract ----

void Agent::SetPlanContract(std::optional<plancontract::Plan> plan) {
  std::lock_guard lock(todoMu_);
  planContract_ = std::move(plan);
}

std::optional<plancontract::Plan> Agent::planContractSnapshot() const {
  std::lock_guard lock(todoMu_);
  return planContract_;
}

std::vector<std::string> Agent::acceptanceCriterionIDs() const {
  auto plan = planContractSnapshot();
  std::vector<std::string> ids;
  if (!plan) return ids;
  for (const auto& step : plan->Steps) {
    for (const auto& c : step.Acceptance) {
      if (!c.ID.empty()) ids.push_back(c.ID);
    }
  }
  return ids;
}

Context Agent::withContractState(const Context& ctx) const {
  if (planMode_.load()) return ctx;
  Context c = evidence::WithTodoState(ctx, CanonicalTodoState());
  if (auto ids = acceptanceCriterionIDs(); !ids.empty()) c = evidence::WithAcceptanceCriteria(c, std::move(ids));
  return c;
}

std::vector<std::string> Agent::outstandingPlanCriteria() const {
  if (!planContractSnapshot()) return {};
  auto live = LiveContract();
  if (!live) return {};
  return live->Outstanding();
}

bool Agent::mutationEscapesPlan(std::string_view tool, std::string_view args) const {
  auto plan = planContractSnapshot();
  if (!plan) return false;
  // The receipt is built just to extract the paths from the arguments, with the tool described as
  // one that writes the paths it names.
  auto paths = evidence::ReceiptFromToolCall(tool, args, true, {.ReadOnly = false, .WritesNamedPaths = true}).Paths;
  return pathsEscapePlan(*plan, paths, platform::HostPathStyle());
}

planTransition Agent::recoveryPlanTransition(std::string_view tool, std::string_view args) const {
  if (tool != "todo_write" || planMode_.load()) return {};
  auto current = CanonicalTodoState();
  if (current.empty() || evidence::IncompleteTodos(current).empty()) return {};
  auto next =
      evidence::ReceiptFromToolCall("todo_write", args, true, {.ReadOnly = true, .WritesNamedPaths = false}).Todos;
  if (next.empty() || !evidence::ValidateSerialTodos(next)) return {};
  // A rewrite that disturbs the completed items, or that changes statuses alone, is no transition
  // and gives the empty result.
  if (!evidence::PreservesCompletedTodoPositions(current, next) || samePlanStructure(current, next)) return {};
  return {true, planReviewText(current), planReviewText(next), planTransitionDiff(current, next)};
}

}  // namespace qm::agent
