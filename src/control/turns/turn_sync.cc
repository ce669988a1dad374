// A turn that runs on the caller's task under the turn gate and returns its
// outcome, for callers that wait for the turn's error.
#include <exception>

#include "control/turns/turn_runner.h"
#include "i18n/messages.h"

namespace qm::control {

// Runs fn on the caller's own task while holding the turn gate, and returns its error. The gate is
// checked and claimed under one lock, prepare and fn run outside that lock, and release gives the
// gate back before the queue and task hosts hear of the end. A refused turn or a failed prepare
// returns early, without those two calls.
Error TurnRunner::runSynchronousTurn(const Context& parent, std::function<Error()> prepare, TurnFunc fn) {
  if (Error err = taskHost_->ensureWriteAuthorityReady()) return err;
  auto derived = WithCancel(taskHost_->callerTurnContext(parent));
  const Context ctx = derived.first;
  const CancelFunc cancel = derived.second;
  {
    auto lock = core_.lock();
    const turnGate& gate = core_.gateLocked();
    if (gate.running || gate.finishing || gate.rotating || gate.closed) {
      lock.unlock();
      cancel();
      return Error::New("turn already running");
    }
    if (taskHost_->rejectDraining()) {
      lock.unlock();
      cancel();
      event::Event e;
      e.Kind = event::Kind::kNotice;
      e.Level = event::Level::kWarn;
      e.Text = std::string(i18n::Active().InputDraining);
      taskHost_->emit(std::move(e));
      return Error::New("runtime is draining after rebuild");
    }
    core_.turnCancelLocked() = cancel;
    core_.gateLocked().running = true;
    core_.gateLocked().canceling = false;
    (void)core_.takeTurnFailureLocked();
  }
  Error failed;
  auto release = [&] {
    auto lock = core_.lock();
    // Taken in the same locked step that frees the gate, since the next turn discards any leftover
    // failure when it starts.
    failed = core_.takeTurnFailureLocked();
    core_.gateLocked().running = false;
    core_.gateLocked().canceling = false;
    core_.turnCancelLocked() = CancelFunc();
    turnsIdle_.notify_all();
  };
  // Turns exceptions into errors, so that release runs after a throw too; otherwise running would
  // stay true.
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
  // A failure recorded during the turn replaces fn's own result, even a success.
  if (failed) err = std::move(failed);
  queueHost_->onInboxTurnDone(err);
  taskHost_->recordTurnCompletion();
  return err;
}

}  // namespace qm::control
