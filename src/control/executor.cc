#include "control/executor.h"

namespace qm::control {

AgentExecutor::AgentExecutor(agent::AgentPtr agent)
    : agent_(std::move(agent)), gate_(std::make_shared<forwardingGate>()) {
  // Installed once, before any turn; later changes swap only its target.
  agent_->Services().SetGate(gate_);
}

void AgentExecutor::SetGate(std::shared_ptr<tool::Gate> gate) { gate_->target.store(std::move(gate)); }

// No target yet: nothing gates the call, as with an agent built without a gate.
tool::GateVerdict AgentExecutor::forwardingGate::Check(const Context& ctx, std::string_view tool, std::string_view args,
                                                       bool read_only) {
  auto g = target.load();
  if (!g) return tool::GateVerdict{.Allowed = true};
  return g->Check(ctx, tool, args, read_only);
}

std::shared_ptr<agent::Agent> agentOf(const std::shared_ptr<Executor>& e) {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(e);
  return a ? a->agent() : nullptr;
}

}  // namespace qm::control
