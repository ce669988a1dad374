// Steering items: a message stored in the inbox and handed to the running
// turn's steering queue, falling back to a follow-up when no turn can take it;
// and what the agent reports it did with a steer.
#include "control/inbox/inbox_control.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace si = sessioninbox;
namespace {

// Steers a stored message into the running turn, or turns it into a follow-up when no turn takes
// it. TrySteerItem holds admissionMu while it checks the item, marks it accepted and offers it to
// the turn, and the lock is released before any dispatch. From then on the item moves by reports:
// consumed items stay active until the turn ends, while dropped or unapplied ones leave the active
// set at once. The in-flight states tested here are those in which a repeated steer is answered
// without queueing the message again.
bool inFlight(std::string_view state) {
  return state == si::StateRunning || state == si::StateSteerAccepted || state == si::StateSteerConsumed;
}

}  // namespace

// The order matters: the dispatcher can reach TrySubmitItem, which takes admissionMu itself and
// would block on a lock this thread still held.
void InboxControl::unlockSteerAdmission(bool dispatch) {
  state_.admissionMu.unlock();
  if (dispatch) maybeDispatch();
}

Result<std::pair<si::InboxItemMeta, si::PromptEnvelope>> InboxControl::readSteerCandidate(si::Store& store,
                                                                                          std::string_view id) {
  auto [meta, body] = store.ReadItem(id);
  if (!body) return Fail(body.error());
  if (!inFlight(meta.State)) return std::make_pair(std::move(meta), std::move(*body));
  // An in-flight state may be left over from a turn that no longer owns the item. Recovery passes
  // over items that ownsItem claims, and the second read shows which case this was.
  auto recovered = store.RecoverOrphanedInFlightOwnedBy([this](std::string_view item) { return ownsItem(item); });
  if (!recovered) return Fail(recovered.error());
  auto [again, againBody] = store.ReadItem(id);
  if (!againBody) return Fail(againBody.error());
  return std::make_pair(std::move(again), std::move(*againBody));
}

// The message is stored before it is steered, so a failed steer returns an error but leaves the
// item in the inbox.
Result<si::InboxReceipt> InboxControl::TryEnqueueAndSteer(InboxRequest req) {
  req.Intent = std::string(si::IntentSteer);
  auto receipt = Enqueue(req);
  if (!receipt) return receipt;
  return TrySteerItem(receipt->ItemID);
}

Result<si::InboxReceipt> InboxControl::TrySteerItem(std::string_view id_in) {
  std::string id(id_in);
  state_.admissionMu.lock();
  bool dispatchAfter = false;
  // Declared first and so destroyed last: the lock opens after the admission is untracked. It
  // holds dispatchAfter by reference, so the value set just before a return is the one used.
  struct release {
    InboxControl* c;
    bool& dispatch;
    ~release() { c->unlockSteerAdmission(dispatch); }
  } unlock{this, dispatchAfter};

  auto store = ensure();
  if (!store) return Fail(store.error());
  auto candidate = readSteerCandidate(*store, id);
  if (!candidate) return Fail(candidate.error());
  auto& [meta, body] = *candidate;
  si::InboxReceipt receipt;
  receipt.ItemID = id;
  receipt.Capacity = store->Snapshot().Capacity;
  if (inFlight(meta.State)) {
    receipt.Disposition = "steer_accepted";
    receipt.Idempotent = true;
    receipt.Paused = store->Snapshot().Paused;
    return receipt;
  }
  if (meta.State != si::StateQueued && meta.State != si::StateUncertain) return Fail(si::ErrInboxItemState);
  if (store->Snapshot().Paused) return Fail(si::ErrInboxPaused);
  // An uncertain item gets another try by becoming queued first. It stays queued if the gate then
  // rejects the steer.
  if (meta.State == si::StateUncertain) {
    if (auto r = store->SetState(id, si::StateQueued, ""); !r) return Fail(r.error());
  }
  {
    const turnGate gate = core_.gate();
    if (gate.closed) {
      receipt.Disposition = "rejected_closed";
      return receipt;
    }
    if (gate.rotating) {
      receipt.Disposition = "rejected_rotating";
      dispatchAfter = true;
      return receipt;
    }
  }
  si::Store bound = *store;
  // Captures its own store handle and id rather than this object, and reads the item when called,
  // so the text and references are those stored at that moment.
  auto loader = [bound, id]() mutable -> Result<std::string> {
    auto [m, b] = bound.ReadItem(id);
    if (!b) return Fail(b.error());
    std::string plain = text::Trimmed(b->SubmitText);
    if (plain.empty()) plain = text::Trimmed(b->DisplayText);
    if (plain.empty()) return Fail(text::GoErrorf("inbox item %s has empty body", id));
    auto applied = applyInboxReferences(*b);
    if (!applied) return Fail(applied.error());
    if (!applied->blockReason.empty())
      return Fail(text::GoErrorf("frozen reference unavailable: %s", applied->blockReason));
    if (!applied->images.empty()) return Fail(Error::New("image guidance requires a follow-up turn"));
    return firstNonEmptyStr({applied->text, plain});
  };
  trackAdmission(id);
  struct untrack {
    InboxControl* c;
    std::string id;
    ~untrack() { c->untrackAdmission(id); }
  } guard{this, id};
  // Images cannot be given as guidance, so such an item skips the accepted state and goes straight
  // to the follow-up path.
  bool images = !body.FrozenImages.empty();
  if (!images) {
    // Written before the hand-over, because the turn may consume the steer at once and a later
    // write would overwrite the consumed state.
    if (auto r = store->SetState(id, si::StateSteerAccepted, ""); !r) return Fail(r.error());
  }
  bool accepted = false;
  if (!images) {
    accepted = core_.whileTurnRuns([&] {
      if (!turns_->steerItem(id, loader)) return false;
      std::lock_guard inboxLock(state_.mu);
      // Tracked inside the callback, so the id is already active when onTurnDone collects the
      // items to settle.
      trackActive(id);
      return true;
    });
  }
  // Undo the accepted state first, then change the intent; the dispatch follows once the lock is
  // released.
  if (!accepted) {
    if (!images) {
      if (auto r = store->SetState(id, si::StateQueued, ""); !r) {
        (void)store->ForcePause(true, 1);
        return Fail(r.error());
      }
    }
    if (auto r = store->ConvertIntent(id, si::IntentFollowup); !r) return Fail(r.error());
    dispatchAfter = true;
    receipt.Disposition = "queued_followup";
  } else {
    receipt.Disposition = "steer_accepted";
  }
  receipt.Paused = store->Snapshot().Paused;
  return receipt;
}

// The first value tells whether the steer left the turn's queue, the second whether the store
// followed. True with an error means it was dropped but its stored state was not updated.
std::pair<bool, Error> InboxControl::DropQueuedSteer(std::string_view id_in) {
  std::string id(id_in);
  auto store = ensure();
  if (!store) return {false, store.error()};
  if (!turns_->dropSteer(id)) return {false, Error()};
  {
    std::lock_guard lock(state_.mu);
    untrackActive(id);
  }
  auto r = store->CancelAcceptedSteer(id);
  return {true, r ? Error() : r.error()};
}

void InboxControl::onSteerConsumed(std::string_view id) {
  if (id.empty()) return;
  auto store = ensure();
  if (!store) return;
  (void)store->SetState(id, si::StateSteerConsumed, "");
}

// Untracking keeps onTurnDone from acknowledging a message the agent did not apply, so this must
// run before the turn is settled. The uncertain state lets TrySteerItem take the item again once
// the inbox is no longer paused.
void InboxControl::onUnappliedSteer(std::string_view id_in) {
  std::string id(id_in);
  if (id.empty()) return;
  auto store = ensure();
  if (!store) return;
  (void)store->SetState(id, si::StateUncertain, "steer accepted but unapplied before turn exit");
  (void)store->SetPaused(true);
  std::lock_guard lock(state_.mu);
  untrackActive(id);
}

}  // namespace qm::control
