// Task budgets, step limits and the pauses with which a turn ends at a
// limit, so that a host can tell a pause from a failure and continue.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "event/audit.h"
#include "provider/pricing.h"
#include "provider/usage.h"

namespace qm::agent {

// Zero in a field: no limit on that axis.
struct TaskBudget {
  double Cost = 0;
  Duration Wall{};
  int64_t Tokens = 0;

  bool operator==(const TaskBudget&) const = default;
};

// Binds a budget for the turns run with ctx; negative fields become 0.
Context WithTaskBudget(const Context& ctx, TaskBudget budget);
std::optional<TaskBudget> taskBudgetFromContext(const Context& ctx);

// Binds a run step limit (steps > 0) under the trimmed key; otherwise ctx unchanged.
Context withRunStepLimit(const Context& ctx, int steps, std::string_view key);
// (steps, key, ok).
std::tuple<int, std::string, bool> runStepLimitFromContext(const Context& ctx);
// Hides a limit bound further out: a child run keeps its own.
Context withoutRunStepLimit(const Context& ctx);

// The usage counters of a turn or of a task.
struct runBudget {
  std::optional<std::chrono::steady_clock::time_point> started;
  int64_t rounds = 0;
  int64_t requests = 0;
  int64_t promptTokens = 0;
  int64_t outputTokens = 0;
  double cost = 0;
  int64_t pricedRounds = 0;
  bool unpricedTurns = false;

  // A priced usage adds what it costs at those prices.
  void observe(const provider::Usage* usage, const provider::Pricing* pricing);
  event::RunBudgetTotals totals() const;
  // (axis, detail); an empty axis: within budget.
  std::pair<std::string, std::string> exceeded(Duration wall, int64_t tokens, double cost_limit) const;
};

struct maxStepsPause {
  int steps = 0;
  std::string key;
  bool hostOwned = false;
};

struct taskBudgetPause {
  std::string axis;  // "token", "cost" or "time"
  std::string detail;
};

Error MaxStepsPause(int steps, std::string key, bool host_owned);
Error TaskBudgetPause(std::string axis, std::string detail);
bool isToolLoopPause(const Error& err);

struct RunPause {
  std::string kind;  // "max_steps" or "task_budget"
  int steps = 0;
  std::string key;  // the axis for a task budget
  bool hostOwned = false;
  std::string detail;
  bool ok = false;

  bool operator==(const RunPause&) const = default;
};
RunPause InspectRunPause(const Error& err);

// Why the grace round was armed.
struct landCause {
  std::string kind;  // "task_budget" or "max_steps"
  std::string axis;
  std::string detail;
};

inline constexpr std::string_view kBoundaryCallRefusal =
    "blocked: the tool-call round budget is exhausted; no more tools will run in this turn";

}  // namespace qm::agent
