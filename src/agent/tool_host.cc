// The agent's side of its tool round: the turn's facts, the todo state, the
// plan contract and the services of the agent that a running tool reaches.
#include "agent/agent.h"
#include "agent/execute_internal.h"
#include "agent/language.h"
#include "agent/context/standing_blocks.h"
#include "evidence/context.h"
#include "tool/call_context.h"

namespace qm::agent {

SessionPtr agentToolHost::Session() const { return a_.Session(); }
std::shared_ptr<evidence::Ledger> agentToolHost::Ledger() const { return a_.ledger_; }
bool agentToolHost::planMode() const { return a_.planMode_.load(); }
bool agentToolHost::vedidaduProfile() const { return a_.vedidaduProfile_; }
std::optional<taskpolicy::TaskPolicy> agentToolHost::TurnPolicy() const { return a_.TurnPolicy(); }
bool agentToolHost::vedidaduCriteriaEstablished() const { return a_.turn_.vedidaduCriteriaEstablished; }
void agentToolHost::establishVedidaduCriteria() { a_.turn_.vedidaduCriteriaEstablished = true; }

std::vector<evidence::TodoItem> agentToolHost::CanonicalTodoState() const { return a_.CanonicalTodoState(); }
bool agentToolHost::hasActiveCanonicalTodo() const { return a_.hasActiveCanonicalTodo(); }
void agentToolHost::setTodoState(std::vector<evidence::TodoItem> todos) { a_.setTodoState(std::move(todos)); }
void agentToolHost::advanceCanonicalTodo(std::string_view step) { a_.advanceCanonicalTodo(step); }

planTransition agentToolHost::recoveryPlanTransition(std::string_view tool, std::string_view args) const {
  return a_.recoveryPlanTransition(tool, args);
}

bool agentToolHost::mutationEscapesPlan(std::string_view tool, std::string_view args) const {
  return a_.mutationEscapesPlan(tool, args);
}

recoveryTask agentToolHost::recoveryTaskFacts() const {
  return {recoveryTaskScopeID(a_.recoveryScope(), a_.runSeq_.load()), a_.recoveryTaskSummary_};
}

void agentToolHost::steerHostNotice(std::string text) { a_.SteerHostNotice(std::move(text)); }

Context agentToolHost::withTurnServices(const Context& ctx, bool planning) const {
  Context c = ctx;
  if (auto ledger = a_.ledger_) {
    c = evidence::WithLedger(c, ledger);
    std::weak_ptr<const Agent> self = a_.weak_from_this();
    c = evidence::WithSessionMessages(c, [self]() -> std::vector<provider::Message> {
      auto a = self.lock();
      auto s = a ? a->Session() : nullptr;
      return s ? s->Snapshot() : std::vector<provider::Message>{};
    });
    if (a_.vedidaduProfile_) c = evidence::WithVedidaduProfile(c);
  }
  if (!planning) c = a_.withContractState(c);
  if (auto resp = a_.responseLanguage_.load(); resp && !resp->empty()) c = WithResponseLanguagePreference(c, *resp);
  if (auto reas = a_.reasoningLanguage_.load(); reas && !reas->empty()) c = WithReasoningLanguagePreference(c, *reas);
  // context_budget answers from this agent's own measure of the window.
  // compress and recall fold and read back this agent's own context.
  if (auto self = std::const_pointer_cast<Agent>(a_.weak_from_this().lock())) {
    // Shares the agent's ownership: the context handling lives as long as its agent.
    c = tool::WithContextBudgetReporter(c, std::shared_ptr<WindowBudgets>(self, &self->context_.Window()));
    std::shared_ptr<ContextRecall> recall(self, &self->context_.Recall());
    c = tool::WithContextCompressor(c, recall);
    c = tool::WithContextRecaller(c, recall);
  }
  return c;
}

tool::SnipHint agentToolHost::snipStrategyFor(std::string_view tool_name) const {
  return agent::snipStrategyFor(a_.tools_.get(), tool_name);
}

std::string agentToolHost::sessionPath() const { return a_.context_.Projection().SessionPath(); }

void agentToolHost::observeRoundOutcome(int64_t ledger_start) { a_.observeOutcomeShadow(false, ledger_start); }

}  // namespace qm::agent
