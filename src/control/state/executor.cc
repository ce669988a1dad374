#include "control/state/executor.h"

namespace qm::control {

// Answers the target's optional questions too: a deny list or a rule the
// target holds must reach the tool calls that ask only those.
struct AgentExecutor::forwardingGate : agent::Gate, tool::ExplicitDenyGate, tool::RuleAllowsGate {
  std::atomic<std::shared_ptr<tool::Gate>> target;
  tool::GateVerdict Check(const Context& ctx, std::string_view tool, std::string_view args, bool read_only) override;
  bool ExplicitlyDenies(std::string_view tool, std::string_view args) const override;
  bool RuleAllows(std::string_view tool, std::string_view args, bool read_only) const override;
};

AgentExecutor::AgentExecutor(agent::AgentPtr agent)
    : agent_(std::move(agent)), gate_(std::make_shared<forwardingGate>()) {
  // Installed once, before any turn; later changes swap only its target.
  agent_->Services().SetGate(gate_);
}

void AgentExecutor::SetGate(std::shared_ptr<tool::Gate> gate) { gate_->target.store(std::move(gate)); }

std::shared_ptr<tool::Gate> AgentExecutor::Gate() const { return gate_->target.load(); }

// No target yet: nothing gates the call, as with an agent built without a gate.
tool::GateVerdict AgentExecutor::forwardingGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                                       bool read_only) {
  auto g = target.load();
  if (!g) return tool::GateVerdict{.Allowed = true};
  return g->Check(ctx, tool, args, read_only);
}

bool AgentExecutor::forwardingGate::ExplicitlyDenies(std::string_view tool, std::string_view args) const {
  auto g = target.load();
  auto* deny = dynamic_cast<tool::ExplicitDenyGate*>(g.get());
  return deny && deny->ExplicitlyDenies(tool, args);
}

bool AgentExecutor::forwardingGate::RuleAllows(std::string_view tool, std::string_view args, bool read_only) const {
  auto g = target.load();
  auto* rules = dynamic_cast<tool::RuleAllowsGate*>(g.get());
  return rules && rules->RuleAllows(tool, args, read_only);
}

std::shared_ptr<agent::Agent> agentOf(const std::shared_ptr<Executor>& e) {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(e);
  return a ? a->agent() : nullptr;
}

}  // namespace qm::control
