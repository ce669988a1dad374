#include "control/durable_steps.h"

#include "control/session/session_lifecycle.h"
#include "log/log.h"

namespace qm::control {

bool showsCompletedStep(const event::Event& e) {
  switch (e.Kind) {
    case event::Kind::kMessage:
    case event::Kind::kToolResult: return true;
    // The calls of a response that brought no text; a preview streamed
    // before the response ended, or a call's card refreshed, is no step.
    case event::Kind::kToolDispatch: return !e.Tool.Partial && !e.Tool.Refreshed;
    default: return false;
  }
}

void durableStepSink::Emit(event::Event e) {
  if (showsCompletedStep(e)) {
    if (auto hold = owner_.lock()) {
      // A failed write does not stop the turn; the next step or save tries again.
      if (Error err = lifecycle_.saves().persistSteps()) log::Warn("controller: step snapshot", {{"err", err}});
    }
  }
  if (inner_) inner_->Emit(std::move(e));
}

}  // namespace qm::control
