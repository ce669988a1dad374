#include "control/state/executor.h"

#include <stdexcept>

namespace qm::control {

AgentExecutor::AgentExecutor(agent::AgentPtr agent)
    : agent_(std::move(agent)),
      gate_(agent_ ? std::dynamic_pointer_cast<tool::GateSwitch>(agent_->Services().gate()) : nullptr) {
  // The controller swaps the gate whole on every approval-mode change; the
  // agent keeps the one it was made with, so that one must be the switch.
  if (!agent_) throw std::invalid_argument("AgentExecutor: no agent");
  if (!gate_) throw std::invalid_argument("AgentExecutor: the agent was not made with a tool::GateSwitch");
}

void AgentExecutor::SetGate(std::shared_ptr<tool::Gate> gate) { gate_->Switch(std::move(gate)); }

std::shared_ptr<tool::Gate> AgentExecutor::Gate() const { return gate_->Target(); }

std::shared_ptr<agent::Agent> agentOf(const std::shared_ptr<Executor>& e) {
  auto a = std::dynamic_pointer_cast<AgentExecutor>(e);
  return a ? a->agent() : nullptr;
}

}  // namespace qm::control
