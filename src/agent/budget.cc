/*
 * Counts what a turn and a task consume, and ends a run in good order once a limit is reached.
 * Each round's usage goes into two counters, one for the turn and one for the task; checkRunLimits
 * compares the task's with the budget and the step number with the round limit. The first limit
 * hit arms one grace round, in which the model is asked for a final answer. If it still calls
 * tools, stopUnexecutedBoundaryCalls refuses them and returns a typed pause error, which
 * InspectRunPause can read back. Budgets and step limits bound to a context travel with it.
 */
#include "agent/budget.h"

#include <cmath>

#include "agent/agent.h"
#include "billing/money.h"
#include "event/sink.h"
#include "provider/message.h"
#include "text/duration.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::agent {

namespace {

const ContextKey<TaskBudget> kTaskBudgetKey{};
struct runStepLimit {
  int steps = 0;
  std::string key;
};
const ContextKey<runStepLimit> kRunStepLimitKey{};

}  // namespace

// Negative limits become zero, which exceeded() treats as no limit on that axis.
Context WithTaskBudget(const Context& ctx, TaskBudget b) {
  if (b.Cost < 0) b.Cost = 0;
  if (b.Wall < Duration::zero()) b.Wall = Duration::zero();
  if (b.Tokens < 0) b.Tokens = 0;
  return WithValue(ctx, kTaskBudgetKey, b);
}

// An empty result means no budget is bound. That differs from a bound budget of zeros, which
// replaces the agent's own and so lifts its limits.
std::optional<TaskBudget> taskBudgetFromContext(const Context& ctx) {
  const TaskBudget* b = ctx.Value(kTaskBudgetKey);
  return b ? std::optional<TaskBudget>(*b) : std::nullopt;
}

// A count of zero or less leaves the context as it is, including a limit set further out;
// withoutRunStepLimit is the way to lift one.
Context withRunStepLimit(const Context& ctx, int steps, std::string_view key) {
  if (steps <= 0) return ctx;
  return WithValue(ctx, kRunStepLimitKey, runStepLimit{steps, text::Trimmed(key)});
}

Context withoutRunStepLimit(const Context& ctx) {
  if (!ctx.Value(kRunStepLimitKey)) return ctx;
  // An outer value cannot be removed, so a zero limit is laid over it, and runStepLimitFromContext
  // reports that as absent.
  return WithValue(ctx, kRunStepLimitKey, runStepLimit{0, ""});
}

std::tuple<int, std::string, bool> runStepLimitFromContext(const Context& ctx) {
  const runStepLimit* l = ctx.Value(kRunStepLimitKey);
  if (!l || l->steps <= 0) return {0, "", false};
  return {l->steps, l->key, true};
}

// A round without usage counts as a round but leaves tokens, cost and pricing state alone.
void runBudget::observe(const provider::Usage* usage, const provider::Pricing* pricing) {
  ++rounds;
  if (!usage) return;
  requests += usage->RequestCount > 0 ? usage->RequestCount : 1;
  promptTokens += usage->PromptTokens;
  outputTokens += usage->CompletionTokens;
  if (pricing) {
    cost += provider::Cost(pricing, usage);
    ++pricedRounds;
  } else {
    // One unpriced round makes the sum incomplete, so from then on the cost limit no longer
    // applies and totals() reports Priced as false.
    unpricedTurns = true;
  }
}

event::RunBudgetTotals runBudget::totals() const {
  event::RunBudgetTotals t;
  t.Rounds = rounds;
  t.Requests = requests;
  t.PromptTokens = promptTokens;
  t.OutputTokens = outputTokens;
  t.Cost = cost;
  t.Priced = !unpricedTurns && pricedRounds > 0;
  if (started) {
    t.ElapsedMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - *started).count();
  }
  return t;
}

// Checks tokens, then cost, then time, and reports only the first limit reached. Reaching a limit
// is enough: 900 prompt and 100 output tokens meet a budget of 1000. Two empty strings mean no
// limit was hit.
std::pair<std::string, std::string> runBudget::exceeded(Duration wall, int64_t tokens, double cost_limit) const {
  const int64_t used = promptTokens + outputTokens;
  if (tokens > 0 && used >= tokens) {
    return {"token", text::Sprintf("task used %d tokens, reaching the %d budget", used, tokens)};
  }
  if (cost_limit > 0 && pricedRounds > 0 && !unpricedTurns && cost >= cost_limit) {
    return {"cost", text::Sprintf("task spend %.4f reached the %.4f budget", cost, cost_limit)};
  }
  if (wall > Duration::zero()) {
    const Duration elapsed =
        started ? std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - *started) : Duration::zero();
    if (elapsed >= wall) {
      // Rounding serves the message only; the comparison above uses the exact time.
      const auto secs =
          std::chrono::seconds(static_cast<int64_t>(std::llround(std::chrono::duration<double>(elapsed).count())));
      return {"time",
              text::Sprintf("task ran %s, past the %s budget", text::FormatDuration(secs), text::FormatDuration(wall))};
    }
  }
  return {"", ""};
}

Error MaxStepsPause(int steps, std::string key, bool host_owned) {
  // The text is built first because the key is moved into the typed error below.
  std::string msg = text::Sprintf(
      "paused after %d tool-call rounds (%s) — the work so far is saved; send another message to continue, or set %s "
      "higher or to 0 for no limit",
      steps, key, key);
  return Error::Typed(maxStepsPause{steps, std::move(key), host_owned}, std::move(msg));
}

Error TaskBudgetPause(std::string axis, std::string detail) {
  std::string msg = text::Sprintf(
      "paused after reaching this task's %s budget (%s) — the work so far is saved; send another message to continue",
      axis, detail);
  return Error::Typed(taskBudgetPause{std::move(axis), std::move(detail)}, std::move(msg));
}

bool isToolLoopPause(const Error& err) { return As<maxStepsPause>(err) || As<taskBudgetPause>(err); }

// For a task budget the axis takes the place of the settings key and the pause counts as
// host-owned. Any other error gives a default RunPause.
RunPause InspectRunPause(const Error& err) {
  if (const auto* p = As<maxStepsPause>(err)) return {"max_steps", p->steps, p->key, p->hostOwned, "", true};
  if (const auto* p = As<taskBudgetPause>(err)) return {"task_budget", 0, p->axis, true, p->detail, true};
  return {};
}

// ---- The agent's side ----

void Agent::observeRunBudget(const OptUsage& usage) {
  const provider::Usage* u = usage ? &*usage : nullptr;
  turn_.budget.observe(u, pricing_.get());
  // The task's clock starts with its first observed turn and is not restarted by later ones, so
  // its elapsed time includes the gaps between turns.
  if (!task_.started) task_.started = turn_.budget.started;
  task_.observe(u, pricing_.get());
  event::RunBudgetSample sample{turn_.budget.totals(), task_.totals(), ""};
  if (pricing_) sample.Currency = billing::CurrencySymbol(pricing_->Currency);
  event::RecordRunBudget(services_.sink().get(), sample);
}

std::vector<std::string> Agent::HostProgressSignatures() const {
  return ledger_ ? ledger_->SuccessfulProgressSignaturesSince(0) : std::vector<std::string>{};
}

// Also clears the start time and the unpriced flag, so the next observed round starts the clock
// from its own turn and the cost limit can apply again.
void Agent::ResetTaskBudget() { task_ = runBudget{}; }

std::string Agent::nudge() const {
  constexpr std::string_view kStop =
      "Do not call any more tools. Synthesize a final answer from the work already completed: what was "
      "accomplished, what remains, and any decision the user should make.";
  if (turn_.cause.kind == "task_budget") {
    return text::Sprintf(
        "This task has reached its %s budget. %s Use the evidence already collected and label what is still "
        "uncertain; the user can continue in the next message.",
        turn_.cause.axis, kStop);
  }
  // When the host owns the limit, the text does not suggest that the user raise a setting.
  std::string tail =
      turn_.runLimitHostOwned
          ? "Use the evidence already collected, label remaining uncertainty, and keep the final answer "
            "actionable."
          : text::Sprintf("The user can increase %s or continue in the next turn if more work is needed.",
                          turn_.runMaxStepsKey);
  return text::Sprintf("Your tool-call round limit (%s) has been reached. %s %s", turn_.runMaxStepsKey, kStop, tail);
}

void Agent::armFinalizationRound(std::string kind, std::string axis, std::string detail) {
  // A second limit in the same turn changes nothing: the first cause stays and the model is
  // prompted once.
  if (turn_.graceRound) return;
  turn_.graceRound = true;
  // Must be set before nudge(), which chooses its wording by the cause.
  turn_.cause = landCause{std::move(kind), std::move(axis), std::move(detail)};
  if (SessionPtr s = Session()) {
    provider::Message m;
    m.Role = "user";
    m.Content = withTurnPreferences(nudge());
    s->Add(std::move(m));
  }
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Code = "tool_budget";
  e.Detail = turn_.cause.detail;
  e.Text = turn_.cause.kind == "task_budget" ? "This task reached its spend budget; asking for a final answer."
                                             : "Tool round limit reached; asking the assistant to summarize progress.";
  emitEvent(std::move(e));
}

Error Agent::gracePause() {
  emitTurnShadows(turn_.turnInput, true);
  if (turn_.cause.kind == "task_budget") return TaskBudgetPause(turn_.cause.axis, turn_.cause.detail);
  return MaxStepsPause(turn_.runMaxSteps, turn_.runMaxStepsKey, turn_.runLimitHostOwned);
}

std::pair<Error, bool> Agent::stopUnexecutedBoundaryCalls(const std::vector<provider::ToolCall>& calls) {
  if (!turn_.graceRound) return {Error(), false};
  SessionPtr s = Session();
  // Every refused call gets a tool message with its id, so no call is left in the session without
  // a result.
  for (const auto& c : calls) {
    provider::Message m;
    m.Role = "tool";
    m.Content = std::string(kBoundaryCallRefusal);
    m.ToolCallID = c.ID;
    m.Name = c.Name;
    if (s) s->Add(std::move(m));
  }
  return {gracePause(), true};
}

void Agent::checkRunLimits(const Context& ctx, int step) {
  TaskBudget limit = options_budget_;
  // A budget in the context replaces the agent's own as a whole; the two are not merged axis by
  // axis.
  if (auto bound = taskBudgetFromContext(ctx)) limit = *bound;
  auto [axis, detail] = task_.exceeded(limit.Wall, limit.Tokens, limit.Cost);
  if (!axis.empty()) {
    armFinalizationRound("task_budget", std::move(axis), std::move(detail));
    return;
  }
  // Arms one round early so the final answer fits the limit: with 10 rounds it fires at step 9. A
  // limit of 0 switches the check off.
  if (turn_.runMaxSteps > 0 && step + 1 >= turn_.runMaxSteps) {
    armFinalizationRound("max_steps", "",
                         text::Sprintf("budget (%s=%d) exhausted: one grace round to finalize", turn_.runMaxStepsKey,
                                       turn_.runMaxSteps));
  }
}

}  // namespace qm::agent
