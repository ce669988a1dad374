#include "control/executor.h"

namespace qm::control {

AgentExecutor::AgentExecutor(agent::AgentPtr agent) : agent_(std::move(agent)), gate_(std::make_shared<forwardingGate>()) {
  // Installed once, before any turn; later changes swap only its target.
  agent_->SetGate(gate_);
}

void AgentExecutor::SetGate(std::shared_ptr<tool::Gate> gate) { gate_->target.store(std::move(gate)); }

void AgentExecutor::SetAsker(std::shared_ptr<agent::Asker> asker) {
  asker_.store(asker);
  agent_->SetAsker(std::move(asker));
}

Result<std::pair<bool, std::string>> AgentExecutor::forwardingGate::Check(const Context& ctx, std::string_view tool,
                                                                         std::string_view args, bool read_only) {
  auto g = target.load();
  if (!g) return std::pair<bool, std::string>{true, std::string()};
  auto v = g->Check(ctx, tool, args, read_only);
  if (v.Err) return Fail(v.Err);
  return std::pair<bool, std::string>{v.Allowed, v.Reason};
}

}  // namespace qm::control
