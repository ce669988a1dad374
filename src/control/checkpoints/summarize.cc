// Summarize from or up to a checkpointed turn: the model-visible context is
// compressed after or before the message at which that turn began. The
// transcript keeps every message; only the agent's projection changes.
#include "control/checkpoints/checkpoint_keeper.h"
#include "text/printf.h"

namespace qm::control {

Error checkpointKeeper::summarize(const Context& ctx, int64_t turn, bool after) {
  if (!session_->hasAgent()) return fail(Error::New("checkpoints unavailable"));
  if (Error e = session_->beginChange()) {
    if (Is(e, ErrTurnRunning)) return fail(Error::New("cannot summarize while a turn is running"));
    return fail(e);
  }
  struct changeEnd {
    checkpointSession& s;
    ~changeEnd() { s.endChange(); }
  } end{*session_};
  // A turn of a resumed session whose checkpoint folder recorded no boundary
  // for it has none either.
  auto [index, found] = boundary(turn);
  if (!found) return fail(text::GoErrorf("summarize unavailable for turn %d (resumed session)", turn));
  if (Error e = session_->summarizeAtBoundary(ctx, index, after)) return fail(e);
  return Error();
}

}  // namespace qm::control
