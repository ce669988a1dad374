// Steering a running turn: guidance goes to the agent's next step, or, when
// no turn can take it any more, is recorded as unapplied by a small turn.
#include "control/controller.h"

namespace qm::control {

bool Controller::TrySteer(std::string_view text) {
  bool running = false;
  {
    std::lock_guard lock(mu_);
    running = gate_.running;
  }
  // The agent refuses when its own run has not begun or has ended.
  return running && executor_ && executor_->Steer(text);
}

void Controller::Steer(std::string_view text) {
  if (!TrySteer(text)) (void)submitSteerFallback(std::string(text));
}

TurnAdmission Controller::submitSteerFallback(std::string text) {
  std::weak_ptr<Controller> weak = shared_from_this();
  return admitGuardedTurn(
      [weak, text = std::move(text)](const Context&) {
        if (auto c = weak.lock(); c && c->executor_) c->executor_->RecordUnappliedSteer(text, {});
        return Error();
      },
      true, true);
}

bool Controller::SteerConsumed() const { return !executor_ || executor_->SteerConsumed(); }

}  // namespace qm::control
