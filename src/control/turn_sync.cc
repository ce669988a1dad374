// A turn that runs on the caller's task under the turn gate and returns its
// outcome, for callers that wait for the turn's error.
#include <exception>

#include "control/controller.h"
#include "extension/runtime.h"
#include "i18n/messages.h"

namespace qm::control {

Error Controller::runSynchronousTurn(const Context& parent, std::function<Error()> prepare, TurnFunc fn) {
  if (Error err = ensureWriteAuthorityReady()) return err;
  auto derived = WithCancel(withLaunchApproval(extension::ContextWithRuntimeOwner(parent, RuntimeOwner())));
  const Context ctx = derived.first;
  const CancelFunc cancel = derived.second;
  {
    std::unique_lock lock(mu_);
    const turnGate& gate = turns_.gateLocked();
    if (gate.running || gate.finishing || gate.rotating || gate.closed) {
      lock.unlock();
      cancel();
      return Error::New("turn already running");
    }
    if (generations_.rejectDraining()) {
      lock.unlock();
      cancel();
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Text = std::string(i18n::Active().InputDraining);
      emit(std::move(e));
      return Error::New("runtime is draining after rebuild");
    }
    turns_.holdLocked(cancel);
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    turns_.releaseLocked();
  };
  auto guarded = [](const std::function<Error()>& step) -> Error {
    try {
      return step();
    } catch (const std::exception& ex) {
      return Errorf("internal error: {}", ex.what());
    } catch (...) {
      return Error::New("internal error: unknown failure");
    }
  };
  if (prepare) {
    if (Error err = guarded(prepare)) {
      release();
      cancel();
      return err;
    }
  }
  Error err = guarded([&] { return fn(ctx); });
  release();
  cancel();
  inbox_.onTurnDone(err);
  event::RecordTurnCompletion(sink());
  return err;
}

}  // namespace qm::control
