// Steering a running turn: guidance goes to the agent's next step, or, when
// no turn can take it any more, is recorded as unapplied by a small turn.
#include "control/state/executor.h"
#include "control/turns/turn_runner.h"

namespace qm::control {

bool TurnRunner::TrySteer(std::string_view text) {
  bool running = false;
  {
    auto lock = core_.lock();
    running = core_.gateLocked().running;
  }
  // The agent refuses when its own run has not begun or has ended.
  return running && executor_ && executor_->Steer(text);
}

void TurnRunner::Steer(std::string_view text) {
  if (!TrySteer(text)) (void)submitSteerFallback(std::string(text));
}

TurnAdmission TurnRunner::submitSteerFallback(std::string text) {
  // The executor is the runner's own and lives as long as the turn task's hold.
  std::weak_ptr<Executor> weak = executor_;
  return admitGuardedTurn(
      [weak, text = std::move(text)](const Context&) {
        if (auto e = weak.lock()) e->RecordUnappliedSteer(text, {});
        return Error();
      },
      RunningTurn::parkBehind, FinishingTurn::parkBehind);
}

bool TurnRunner::SteerConsumed() const { return !executor_ || executor_->SteerConsumed(); }

}  // namespace qm::control
