// Turns that run on the caller's task and return their outcome: the
// synchronous turn under the turn gate, and one queued inbox item run that
// way.
#include <exception>

#include "control/controller.h"
#include "extension/runtime.h"
#include "i18n/messages.h"
#include "text/printf.h"

namespace qm::control {
namespace si = sessioninbox;

// Takes the gate, runs prepare and then fn on the calling thread, and gives the gate back. A
// refusal or a failed prepare returns before onInboxTurnDone is reached.
Error Controller::runSynchronousTurn(const Context& parent, std::function<Error()> prepare, TurnFunc fn) {
  if (Error err = ensureWriteAuthorityReady()) return err;
  auto derived = WithCancel(withLaunchApproval(extension::ContextWithRuntimeOwner(parent, RuntimeOwner())));
  const Context ctx = derived.first;
  const CancelFunc cancel = derived.second;
  {
    // A unique_lock because the refusals unlock early: cancel and emit are not called with mu_
    // held.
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
    // Still under the lock that checked the gate, so two callers cannot both find it free.
    turns_.holdLocked(cancel);
  }
  auto release = [&] {
    std::lock_guard lock(mu_);
    turns_.releaseLocked();
  };
  // Turns an exception into an error, so that the release and cancel after each step still run and
  // the gate is not left held.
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
  onInboxTurnDone(err);
  event::RecordTurnCompletion(sink());
  return err;
}

Error Controller::RunInboxTurn(const Context& ctx, std::string_view id_in) {
  std::string id(id_in);
  auto store = ensureInbox();
  if (!store) return store.error();
  auto [meta, body] = store->ReadItem(id);
  if (!body) return body.error();
  // An early answer only; ClaimItem decides later, once the gate is held.
  if (meta.State != si::StateQueued) return si::ErrInboxItemState;
  auto prepared = prepareInboxRun(*body);
  if (!prepared) return prepared.error();
  // A reason here means the item cannot run as stored. It is blocked and the inbox paused before
  // anything is claimed.
  if (!prepared->second.empty()) {
    (void)store->SetState(id, si::StateBlocked, prepared->second);
    (void)store->SetPaused(true);
    return text::GoErrorf("%w: %s", si::ErrInboxItemState, prepared->second);
  }
  si::Store bound = *store;
  // The claim is the admission here: a paused inbox refuses it.
  auto claim = [this, bound, id]() mutable -> Error {
    // admissionMu is taken before inbox_.mu; keep that order.
    std::lock_guard admission(inbox_.admissionMu);
    trackAdmission(id);
    // Read before the claim, so the count excludes whatever this turn adds; it is stored only when
    // the claim succeeds.
    const auto claimed_at = static_cast<int64_t>(sessionMessageCount());
    auto r = bound.ClaimItem(id);
    if (r) {
      std::lock_guard lock(inbox_.mu);
      trackActive(id);
      inbox_.claimMessageCounts[id] = claimed_at;
    }
    untrackAdmission(id);
    return r ? Error() : r.error();
  };
  return runSynchronousTurn(ctx, std::move(claim), std::move(prepared->first));
}

}  // namespace qm::control
