// Queued follow-ups become turns: one item as a guarded turn, its
// acknowledgement once the transcript is saved, and the dispatcher that
// starts the next item whenever the session may have become free.
#include <thread>

#include "agent/agent.h"
#include "control/controller.h"
#include "control/turn_orchestrator.h"
#include "log/log.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::control {
namespace si = sessioninbox;
namespace {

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

}  // namespace

// The images always go in as candidates, but reach the user message only when image input is
// enabled. That setting is read when the turn runs, not when it is prepared.
turnImages frozenTurnImages(const Controller& c, const std::vector<std::string>& images) {
  // Frozen at enqueue: the files are not read again when the item runs.
  turnImages out;
  out.candidates = images;
  if (c.imageInputEnabled()) out.user = images;
  return out;
}

// Call this only after Started has been ruled out, since any result without its own case comes out
// as busy.
si::InboxReceipt Controller::receiptForAdmissionResult(std::string_view id, si::Store& store, TurnAdmission admission) {
  std::string_view disposition = "rejected_busy";
  if (admission == TurnAdmission::SessionChanging) disposition = "rejected_rotating";
  if (admission == TurnAdmission::Closed) disposition = "rejected_closed";
  return receiptOf(id, store, disposition);
}

// Failure means the references could not be processed at all. A non-empty string in a successful
// result means the item is blocked and the TurnFunc is empty, so it must not be called.
Result<std::pair<TurnFunc, std::string>> Controller::prepareInboxRun(const si::PromptEnvelope& envelope) {
  si::PromptEnvelope env = envelope;
  auto applied = applyInboxReferences(env);
  if (!applied) return Fail(applied.error());
  if (!applied->blockReason.empty()) return std::make_pair(TurnFunc(), applied->blockReason);
  std::string submit = applied->text;
  // The display and raw texts fall back to the submitted text, so an envelope with neither still
  // has something to show and record.
  std::string display = firstNonEmptyStr({env.DisplayText, submit});
  std::string raw = firstNonEmptyStr({env.RawText, submit});
  std::vector<InboxInvocationRequest> invocations;
  for (const auto& inv : env.Invocations) invocations.push_back({inv.Name, inv.Kind, inv.Offset});
  // The single field is a fallback for envelopes without a list; using both could run one skill
  // twice.
  if (invocations.empty() && env.Invocation)
    invocations.push_back({env.Invocation->Name, env.Invocation->Kind, env.Invocation->Offset});
  std::string format = text::Trimmed(env.Format);
  std::vector<std::string> images = applied->images;
  // The turn functions capture this instead of a strong pointer, so a prepared turn does not keep
  // the Controller alive. If it is gone by then, they return no error and do nothing.
  std::weak_ptr<Controller> weak = shared_from_this();
  if (!invocations.empty()) {
    // A skill that is gone or changed kind blocks the item with the reason.
    auto prepared = prepareInvocationTurn(submit, invocations);
    if (!prepared) return std::make_pair(TurnFunc(), prepared.error().Message());
    // Everything the turn needs is copied or moved into the closure, because the envelope and
    // these locals are gone when it runs.
    TurnFunc run = [weak, turn = std::move(*prepared), raw, display, format, images](const Context& ctx) -> Error {
      auto c = weak.lock();
      if (!c) return Error();
      Context turn_ctx = format.empty() ? ctx : agent::WithResponseFormat(ctx, format);
      return c->runPreparedInvocationTurn(turn_ctx, turn, raw, display, images);
    };
    return std::make_pair(std::move(run), std::string());
  }
  TurnFunc run = [weak, submit, raw, display, format, images](const Context& ctx) -> Error {
    auto c = weak.lock();
    if (!c) return Error();
    // The response format travels in the context, so it applies to this turn alone.
    Context turn_ctx = format.empty() ? ctx : agent::WithResponseFormat(ctx, format);
    preparedTurn t;
    t.promptText = submit;
    t.rawInput = raw;
    t.displayText = display;
    t.preparedImages = frozenTurnImages(*c, images);
    return turnOrchestrator(*c).runTurnLoopWithPreparedTurn(turn_ctx, t);
  };
  return std::make_pair(std::move(run), std::string());
}

// Works in a fixed order under admissionMu: check state and pause, prepare, claim, admit.
// Preparing before the claim means an item that cannot run goes from queued to blocked without
// having been claimed.
Result<si::InboxReceipt> Controller::TrySubmitInboxItem(std::string_view id_in) {
  std::string id(id_in);
  std::lock_guard admission(inbox_.admissionMu);
  auto store = ensureInbox();
  if (!store) return Fail(store.error());
  auto [meta, body] = store->ReadItem(id);
  if (!body) return Fail(body.error());
  if (meta.State != si::StateQueued) return Fail(si::ErrInboxItemState);
  if (store->Snapshot().Paused) return Fail(si::ErrInboxPaused);
  auto prepared = prepareInboxRun(*body);
  if (!prepared) return Fail(prepared.error());
  if (!prepared->second.empty()) {
    (void)store->SetState(id, si::StateBlocked, prepared->second);
    (void)store->SetPaused(true);
    return Fail(text::GoErrorf("%w: %s", si::ErrInboxItemState, prepared->second));
  }
  trackAdmission(id);
  // Covers the time between the claim and the admission result on all return paths. It is
  // destroyed before the admission lock is released.
  struct untrack {
    Controller* c;
    std::string id;
    ~untrack() { c->untrackAdmission(id); }
  } guard{this, id};
  // The baseline for onInboxTurnDone. It has to be taken before the turn can add its first
  // message.
  const auto claimed_at = static_cast<int64_t>(sessionMessageCount());
  if (auto r = store->ClaimItem(id); !r) return Fail(r.error());
  // The callback records the item as active together with its baseline, under one lock, so the end
  // of the turn does not see one without the other.
  TurnAdmission admitted = turns_.admitGuardedTurn(std::move(prepared->first), false, false, [this, id, claimed_at] {
    std::lock_guard lock(inbox_.mu);
    trackActive(id);
    inbox_.claimMessageCounts[id] = claimed_at;
  });
  if (admitted == TurnAdmission::Started) return receiptOf(id, *store, "started");
  // No turn took the claimed item, so it is queued again. A failure here would leave it claimed
  // with nothing running it, hence the forced pause.
  if (auto r = store->SetState(id, si::StateQueued, ""); !r) {
    (void)store->ForcePause(true, 1);
    return Fail(r.error());
  }
  return receiptForAdmissionResult(id, *store, admitted);
}

std::string Controller::activeInboxItemID() {
  std::lock_guard lock(inbox_.mu);
  return inbox_.activeItemIDs.empty() ? std::string() : *inbox_.activeItemIDs.begin();
}

// A successful turn counts as delivered even if the message count did not grow. A failed one
// counts only if it grew: from a baseline of 5, ending at 5 is undelivered and ending at 6 is
// delivered. Every path writes the item's state before untracking it.
void Controller::onInboxTurnDone(const Error& turn_err) {
  std::vector<std::string> ids;
  std::vector<std::string> undelivered;
  si::Store store;
  const auto now = static_cast<int64_t>(sessionMessageCount());
  {
    std::lock_guard lock(inbox_.mu);
    for (const auto& id : inbox_.activeItemIDs) {
      auto claimed = inbox_.claimMessageCounts.find(id);
      // A failed turn that added no message never put the item's text in
      // the transcript: acknowledging it would lose the message.
      if (turn_err && claimed != inbox_.claimMessageCounts.end() && now <= claimed->second)
        undelivered.push_back(id);
      else
        ids.push_back(id);
    }
    // Copied under the lock so that the store calls below run without it. An unset store means
    // there is nothing to settle.
    store = inbox_.store;
  }
  if (!store || (ids.empty() && undelivered.empty())) return;
  auto untrack = [&](const std::vector<std::string>& list) {
    std::lock_guard lock(inbox_.mu);
    untrackActiveSet(list);
  };
  // Uncertain rather than queued, together with a pause, so the message is kept but not resent
  // automatically.
  if (!undelivered.empty()) {
    std::string reason = "turn failed before the message reached the transcript: " + turn_err.Message();
    for (const auto& id : undelivered) (void)store.SetState(id, si::StateUncertain, reason);
    (void)store.SetPaused(true);
    untrack(undelivered);
  }
  if (ids.empty()) return;
  // An item is acknowledged only once the turn it ran is on disk.
  if (auto [saved, err] = snapshotWithDurability(true, false, false); err) {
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
    // Not found means the item has already left the inbox, which is the result wanted here.
    if (r || Is(r.error(), si::ErrInboxItemNotFound)) continue;
    log::Warn("controller: inbox ack dequeue", {{"err", r.error()}, {"id", id}});
    (void)store.SetState(id, si::StateUncertain, "turn completed but inbox acknowledgement failed");
    // Remembered until the loop ends, so one failed acknowledgement does not stop the others from
    // being tried.
    failed = true;
  }
  if (failed) (void)store.SetPaused(true);
  untrack(ids);
}

void Controller::resetInboxDispatchRetries() {
  std::lock_guard lock(inbox_.mu);
  inbox_.dispatchRetryAttempts = 0;
}

// Waits 50 ms after the first failure, 200 after the second and 500 after the third, then gives up
// until a pass that does not fail resets the counter.
void Controller::scheduleInboxDispatchRetry() {
  std::chrono::milliseconds delay;
  {
    std::lock_guard lock(inbox_.mu);
    // A waiting retry already covers this failure. The limit of 3 also keeps the index within the
    // delay table.
    if (inbox_.dispatchRetryScheduled || inbox_.dispatchRetryAttempts >= 3) return;
    delay = kDispatchRetryDelays[inbox_.dispatchRetryAttempts];
    ++inbox_.dispatchRetryAttempts;
    inbox_.dispatchRetryScheduled = true;
  }
  std::weak_ptr<Controller> weak = shared_from_this();
  background_.Go([weak, delay](const Context& ctx) {
    if (!Sleep(ctx, delay)) return;  // closing
    auto c = weak.lock();
    if (!c) return;
    {
      std::lock_guard lock(c->inbox_.mu);
      // Must come before the dispatch: while it is set, a failing pass could not schedule its
      // successor.
      c->inbox_.dispatchRetryScheduled = false;
    }
    c->maybeDispatchInbox();
  });
}

// One thread at a time runs the loop. Others only set dispatchPending and return, which earns one
// more pass however many of them called.
void Controller::maybeDispatchInbox() {
  {
    std::lock_guard lock(inbox_.mu);
    inbox_.dispatchPending = true;
    if (inbox_.dispatching) return;
    inbox_.dispatching = true;
  }
  for (;;) {
    {
      std::lock_guard lock(inbox_.mu);
      // Tested and cleared under the same lock that callers use to set it, so a late request
      // either gets another pass or finds dispatching false and runs its own.
      if (!inbox_.dispatchPending) {
        inbox_.dispatching = false;
        return;
      }
      inbox_.dispatchPending = false;
    }
    // Holds if dispatchInboxOnce throws, so an exception also leads to a retry.
    int outcome = kPassFailed;
    try {
      outcome = dispatchInboxOnce();
    } catch (const std::exception& ex) {
      log::Warn("controller: dispatch inbox item", {{"err", Error::New(ex.what())}});
    }
    if (outcome == kPassFailed)
      scheduleInboxDispatchRetry();
    else
      resetInboxDispatchRetries();
  }
}

int Controller::dispatchInboxOnce() {
  // A missing approval object counts as nothing pending.
  if (approval_ && approval_->hasPending()) return kPassIdle;
  {
    std::lock_guard lock(mu_);
    // A reference to shared state, so it is read only within this block. mu_ is released before
    // the store is opened and the item submitted.
    const turnGate& gate = turns_.gateLocked();
    if (gate.running || gate.finishing || gate.rotating || gate.closed) return kPassIdle;
  }
  if (SessionPath().empty()) return kPassIdle;
  auto store = ensureInbox();
  if (!store) {
    log::Warn("controller: open inbox for dispatch", {{"err", store.error()}});
    return kPassFailed;
  }
  auto [next, found] = store->NextQueued();
  if (!found) return kPassIdle;
  auto receipt = TrySubmitInboxItem(next.ID);
  if (!receipt) {
    log::Warn("controller: dispatch inbox item", {{"err", receipt.error()}, {"id", next.ID}});
    return kPassFailed;
  }
  // Busy, rotating and closed rejections all end as idle: the item is back in the queue and no
  // retry timer is set.
  return receipt->Disposition == "started" ? kPassStarted : kPassIdle;
}

Result<si::InboxReceipt> Controller::TryEnqueueFollowup(InboxRequest req) {
  req.Intent = std::string(si::IntentFollowup);
  auto receipt = EnqueueInbox(req);
  if (!receipt) return receipt;
  // While a turn is running the item simply stays queued. A dispatch failure does not change the
  // receipt, because the enqueue itself succeeded.
  if (!turns_.Running()) maybeDispatchInbox();
  return receipt;
}

}  // namespace qm::control
