#include "control/durable_steps.h"

#include "control/inflight/inflight.h"
#include "control/session/session_lifecycle.h"
#include "control/state/session_core.h"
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
    if (auto hold = core_.keepAlive()) {
      if (Error err = lifecycle_.saves().persistSteps()) {
        Error failed = sessionSaveFailed(err);
        log::Warn("controller: step not saved, not shown", {{"err", err}});
        // The turn ends with it; a step outside a turn has only a notice to say so.
        if (core_.failTurn(failed) || !inner_) return;
        event::Event n;
        n.Kind = event::Kind::kNotice;
        n.Level = event::Level::kWarn;
        n.Text = failed.Message();
        inner_->Emit(std::move(n));
        return;
      }
    }
  }
  if (inner_) inner_->Emit(std::move(e));
}

}  // namespace qm::control
