// A turn that runs on the caller's task under the turn gate and returns its
// outcome, for callers that wait for the turn's error.
#include <exception>

#include "control/turn_runner.h"
#include "i18n/messages.h"

namespace qm::control {

// Holds the turn gate from admission until fn has returned. prepare runs under the gate as well;
// if it fails, fn is skipped and so are the completion callbacks at the end.
Error TurnRunner::runSynchronousTurn(const Context& parent, std::function<Error()> prepare, TurnFunc fn) {
  if (Error err = host_->ensureWriteAuthorityReady()) return err;
  auto derived = WithCancel(host_->callerTurnContext(parent));
  const Context ctx = derived.first;
  const CancelFunc cancel = derived.second;
  {
    std::unique_lock lock(mu_);
    if (gate_.running || gate_.finishing || gate_.rotating || gate_.closed) {
      // The lock is dropped before cancel and emit, so code they reach can take mu_ without a
      // deadlock.
      lock.unlock();
      cancel();
      return Error::New("turn already running");
    }
    if (host_->rejectDraining()) {
      lock.unlock();
      cancel();
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Text = std::string(i18n::Active().InputDraining);
      host_->emit(std::move(e));
      return Error::New("runtime is draining after rebuild");
    }
    cancel_ = cancel;
    gate_.running = true;
    gate_.canceling = false;
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    gate_.running = false;
    gate_.canceling = false;
    cancel_ = CancelFunc();
    turnsIdle_.notify_all();
  };
  // Turns an exception into an error, so release still runs and the gate does not stay shut.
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
  // The gate opens before the host callbacks, so a turn started from one of them is not refused as
  // already running.
  release();
  cancel();
  host_->onInboxTurnDone(err);
  host_->recordTurnCompletion();
  return err;
}

}  // namespace qm::control
