// Summarize from or up to a checkpointed turn: the model-visible context is
// compressed after or before the message at which that turn began. The
// transcript keeps every message; only the agent's projection changes.
#include "control/controller.h"
#include "text/printf.h"

namespace qm::control {

Error Controller::summarizeAt(const Context& ctx, int64_t turn, bool after) {
  if (!executor_) return rewindFail(Error::New("checkpoints unavailable"));
  if (Error e = beginRotation()) {
    if (Is(e, ErrTurnRunning)) return rewindFail(Error::New("cannot summarize while a turn is running"));
    return rewindFail(e);
  }
  struct rotationEnd {
    Controller* c;
    ~rotationEnd() { c->endRotation(); }
  } end{this};
  // A turn of a resumed session whose checkpoint folder recorded no boundary
  // for it has none either.
  auto [index, found] = checkpointBoundary(turn);
  if (!found) return rewindFail(text::GoErrorf("summarize unavailable for turn %d (resumed session)", turn));
  if (Error e = executor_->SummarizeAtBoundary(ctx, index, after)) return rewindFail(e);
  return Error();
}

}  // namespace qm::control
