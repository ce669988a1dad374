// Queued follow-ups become turns: one item as a guarded turn, its
// acknowledgement once the transcript is saved, and the dispatcher that
// starts the next item whenever the session may have become free.
#include "control/inbox/inbox_control.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace si = sessioninbox;
namespace {

// Takes the next queued inbox item through its claim, its turn and its settlement. maybeDispatch
// loops over dispatchOnce, which checks that the session is free and passes an item to
// TrySubmitItem. That prepares the turn, claims the item and asks turns_ to admit it, recording
// the id and the message count for the turn. onTurnDone later uses those records to acknowledge
// the item or mark it uncertain. admissionMu covers a whole submission; state_.mu guards the
// tracking data and flags, and is taken inside admissionMu, not the other way round.
constexpr std::chrono::milliseconds kDispatchRetryDelays[] = {
    std::chrono::milliseconds(50), std::chrono::milliseconds(200), std::chrono::milliseconds(500)};
constexpr int kPassIdle = 0, kPassStarted = 1, kPassFailed = 2;

si::InboxReceipt receiptOf(std::string_view id, si::Store& store, std::string_view disposition) {
  si::InboxReceipt r;
  r.ItemID = std::string(id);
  r.Disposition = std::string(disposition);
  r.Capacity = store.Snapshot().Capacity;
  return r;
}

// Busy is the fallback for every result except SessionChanging and Closed, so Started has to be
// handled by the caller before it gets here.
si::InboxReceipt receiptForAdmission(std::string_view id, si::Store& store, TurnAdmission admission) {
  std::string_view disposition = "rejected_busy";
  if (admission == TurnAdmission::SessionChanging) disposition = "rejected_rotating";
  if (admission == TurnAdmission::Closed) disposition = "rejected_closed";
  return receiptOf(id, store, disposition);
}

}  // namespace

// There are three outcomes: a failure, a blocked item (empty TurnFunc with a non-empty reason), or
// a runnable turn with an empty reason. Callers must check the reason before they use the
// function.
Result<std::pair<TurnFunc, std::string>> InboxControl::prepareRun(const si::PromptEnvelope& envelope) {
  si::PromptEnvelope env = envelope;
  auto applied = applyInboxReferences(env);
  if (!applied) return Fail(applied.error());
  if (!applied->blockReason.empty()) return std::make_pair(TurnFunc(), applied->blockReason);
  inboxTurn turn;
  turn.submit = applied->text;
  turn.display = firstNonEmptyStr({env.DisplayText, turn.submit});
  turn.raw = firstNonEmptyStr({env.RawText, turn.submit});
  std::vector<InboxInvocationRequest> invocations;
  for (const auto& inv : env.Invocations) invocations.push_back({inv.Name, inv.Kind, inv.Offset});
  // The single Invocation counts only when the list is empty, so an envelope that carries both
  // does not invoke the skill twice.
  if (invocations.empty() && env.Invocation)
    invocations.push_back({env.Invocation->Name, env.Invocation->Kind, env.Invocation->Offset});
  turn.format = text::Trimmed(env.Format);
  turn.images = applied->images;
  if (!invocations.empty()) {
    // A skill that is gone or changed kind blocks the item with the reason.
    auto prepared = prepareInvocationTurn(turn.submit, invocations);
    if (!prepared) return std::make_pair(TurnFunc(), prepared.error().Message());
    turn.invocation = std::move(*prepared);
  }
  return std::make_pair(turns_->itemTurn(std::move(turn)), std::string());
}

Result<si::InboxReceipt> InboxControl::TrySubmitItem(std::string_view id_in) {
  std::string id(id_in);
  // Held until return, so two submissions cannot both read the same item as queued and go on to
  // claim it.
  std::lock_guard admission(state_.admissionMu);
  auto store = ensure();
  if (!store) return Fail(store.error());
  auto [meta, body] = store->ReadItem(id);
  if (!body) return Fail(body.error());
  if (meta.State != si::StateQueued) return Fail(si::ErrInboxItemState);
  if (store->Snapshot().Paused) return Fail(si::ErrInboxPaused);
  auto prepared = prepareRun(*body);
  if (!prepared) return Fail(prepared.error());
  // A blocked item also pauses the inbox, so later items do not overtake it unnoticed.
  if (!prepared->second.empty()) {
    (void)store->SetState(id, si::StateBlocked, prepared->second);
    (void)store->SetPaused(true);
    return Fail(text::GoErrorf("%w: %s", si::ErrInboxItemState, prepared->second));
  }
  // The guard below is destroyed before the admission lock, so the id is untracked while
  // admissionMu is still held, on every return path.
  trackAdmission(id);
  struct untrack {
    InboxControl* c;
    std::string id;
    ~untrack() { c->untrackAdmission(id); }
  } guard{this, id};
  // Read before the claim and the admission. Once the turn starts it may add messages, and a later
  // count would make a delivered message look undelivered.
  const auto claimed_at = static_cast<int64_t>(session_->messageCount());
  if (auto r = store->ClaimItem(id); !r) return Fail(r.error());
  TurnAdmission admitted = turns_->admit(std::move(prepared->first), [this, id, claimed_at] {
    std::lock_guard lock(state_.mu);
    trackActive(id);
    state_.claimMessageCounts[id] = claimed_at;
  });
  if (admitted == TurnAdmission::Started) return receiptOf(id, *store, "started");
  // The claim succeeded but no turn started, so the item goes back to the queue for a later pass.
  // If even that write fails, the inbox is paused by force.
  if (auto r = store->SetState(id, si::StateQueued, ""); !r) {
    (void)store->ForcePause(true, 1);
    return Fail(r.error());
  }
  return receiptForAdmission(id, *store, admitted);
}

// With several active items this gives whichever comes first in the container, and an empty string
// when there are none.
std::string InboxControl::activeItemID() {
  std::lock_guard lock(state_.mu);
  return state_.activeItemIDs.empty() ? std::string() : *state_.activeItemIDs.begin();
}

// Sorts the active items into delivered and undelivered, then settles each group in the store
// before untracking it. With a claim count of 12, a failed turn that ends at 12 messages leaves
// its item uncertain, while one that ends at 13 goes on to be acknowledged. Items without a claim
// count, such as steers, count as delivered.
void InboxControl::onTurnDone(const Error& turn_err) {
  std::vector<std::string> ids;
  std::vector<std::string> undelivered;
  si::Store store;
  const auto now = static_cast<int64_t>(session_->messageCount());
  {
    std::lock_guard lock(state_.mu);
    for (const auto& id : state_.activeItemIDs) {
      auto claimed = state_.claimMessageCounts.find(id);
      // A failed turn that added no message never put the item's text in
      // the transcript: acknowledging it would lose the message.
      if (turn_err && claimed != state_.claimMessageCounts.end() && now <= claimed->second)
        undelivered.push_back(id);
      else
        ids.push_back(id);
    }
    store = state_.store;
  }
  if (!store || (ids.empty() && undelivered.empty())) return;
  auto untrack = [&](const std::vector<std::string>& list) {
    std::lock_guard lock(state_.mu);
    untrackActiveSet(list);
  };
  if (!undelivered.empty()) {
    std::string reason = "turn failed before the message reached the transcript: " + turn_err.Message();
    for (const auto& id : undelivered) (void)store.SetState(id, si::StateUncertain, reason);
    (void)store.SetPaused(true);
    untrack(undelivered);
  }
  if (ids.empty()) return;
  // An item is acknowledged only once the turn it ran is on disk.
  if (Error err = session_->saveTurn()) {
    log::Warn("controller: inbox turn snapshot", {{"err", err}});
    for (const auto& id : ids)
      (void)store.SetState(id, si::StateUncertain, "turn completed but transcript snapshot failed");
    (void)store.SetPaused(true);
    untrack(ids);
    return;
  }
  bool failed = false;
  for (const auto& id : ids) {
    auto r = store.AckDequeue(id);
    // An item already gone from the store needs no acknowledgement, so not found counts as
    // success.
    if (r || Is(r.error(), si::ErrInboxItemNotFound)) continue;
    log::Warn("controller: inbox ack dequeue", {{"err", r.error()}, {"id", id}});
    (void)store.SetState(id, si::StateUncertain, "turn completed but inbox acknowledgement failed");
    failed = true;
  }
  if (failed) (void)store.SetPaused(true);
  untrack(ids);
}

void InboxControl::resetDispatchRetries() {
  std::lock_guard lock(state_.mu);
  state_.dispatchRetryAttempts = 0;
}

void InboxControl::scheduleDispatchRetry() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(state_.mu);
    // One retry waits at a time. Failures in a row wait 50, 200 and 500 ms; the fourth finds the
    // counter at 3 and schedules nothing. The limit must match the length of the delay table,
    // which the counter indexes.
    if (state_.dispatchRetryScheduled || state_.dispatchRetryAttempts >= 3) return;
    delay = kDispatchRetryDelays[state_.dispatchRetryAttempts];
    ++state_.dispatchRetryAttempts;
    state_.dispatchRetryScheduled = true;
  }
  session_->later(delay, [this] {
    {
      std::lock_guard lock(state_.mu);
      // Cleared before dispatching, so that a failure in this very pass can schedule the next
      // retry.
      state_.dispatchRetryScheduled = false;
    }
    maybeDispatch();
  });
}

// Concurrent or nested calls are merged: a caller that finds a pass running leaves dispatchPending
// set, and the running loop makes another pass for it.
void InboxControl::maybeDispatch() {
  {
    std::lock_guard lock(state_.mu);
    state_.dispatchPending = true;
    if (state_.dispatching) return;
    state_.dispatching = true;
  }
  for (;;) {
    {
      std::lock_guard lock(state_.mu);
      if (!state_.dispatchPending) {
        // The pending check and this reset share one lock, so a request cannot slip in between
        // them and be lost.
        state_.dispatching = false;
        return;
      }
      state_.dispatchPending = false;
    }
    // Starts as failed, so a pass that throws is retried like one that reports failure.
    int outcome = kPassFailed;
    try {
      outcome = dispatchOnce();
    } catch (const std::exception& ex) {
      log::Warn("controller: dispatch inbox item", {{"err", Error::New(ex.what())}});
    }
    if (outcome == kPassFailed)
      scheduleDispatchRetry();
    else
      resetDispatchRetries();
  }
}

// The flag lets one pass skip the hold check. If a dispatcher is already running, that one picks
// it up.
void InboxControl::ResumeHeld() {
  {
    std::lock_guard lock(state_.mu);
    state_.holdPassed = true;
  }
  maybeDispatch();
}

int InboxControl::dispatchOnce() {
  // Taken by the first pass after the resumption, whatever it finds.
  bool held = false;
  {
    std::lock_guard lock(state_.mu);
    held = std::exchange(state_.holdPassed, false);
  }
  if (turns_->approvalPending()) return kPassIdle;
  {
    const turnGate gate = core_.gate();
    // Only an early exit: the gate may change after this block, and then admission in
    // TrySubmitItem rejects the turn and requeues the item.
    if (gate.running || gate.finishing || gate.rotating || gate.closed) return kPassIdle;
  }
  if (session_->sessionPath().empty()) return kPassIdle;
  auto store = ensure();
  if (!store) {
    log::Warn("controller: open inbox for dispatch", {{"err", store.error()}});
    return kPassFailed;
  }
  auto [next, found] = store->NextQueued();
  if (!found) {
    // A queued message goes first; the goal's own turn follows it.
    if (!turns_->goalContinuationHeld()) return kPassIdle;
    if (!held && !hold_->MayStartQueued()) return kPassIdle;
    return turns_->startHeldContinuation() ? kPassStarted : kPassIdle;
  }
  if (!held && !hold_->MayStartQueued()) return kPassIdle;
  auto receipt = TrySubmitItem(next.ID);
  if (!receipt) {
    log::Warn("controller: dispatch inbox item", {{"err", receipt.error()}, {"id", next.ID}});
    return kPassFailed;
  }
  // A rejected admission is idle, not failed, so it resets the retry counter and waits for the
  // next trigger instead of a timer.
  return receipt->Disposition == "started" ? kPassStarted : kPassIdle;
}

Result<si::InboxReceipt> InboxControl::TryEnqueueFollowup(InboxRequest req) {
  req.Intent = std::string(si::IntentFollowup);
  auto receipt = Enqueue(req);
  if (!receipt) return receipt;
  // The receipt describes the enqueue alone; whether the item starts right away is not reported in
  // it.
  if (!turns_->turnRunning()) maybeDispatch();
  return receipt;
}

}  // namespace qm::control
