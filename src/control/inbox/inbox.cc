// The session inbox of the current session: binding its store, the items
// this runtime owns, and the operations on stored items.
#include <filesystem>
#include <stdexcept>
#include <thread>

#include "control/inbox/inbox_control.h"
#include "control/refs/refs.h"
#include "log/log.h"
#include "sessioninbox/http_forms.h"
#include "text/strings.h"

namespace qm::control {
namespace si = sessioninbox;
namespace {

// An item in one of these states has already reached a turn or a steer, which is how DeleteItem
// explains a refused delete.
bool inFlightState(std::string_view state) {
  return state == si::StateRunning || state == si::StateSteerAccepted || state == si::StateSteerConsumed;
}

event::Event recoveredNotice(int n) {
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Code = "inbox_recovered";
  e.Level = event::Level::kWarn;
  e.Text = fmt::format("Recovered {} pending instruction(s). Inbox is paused — review with /queue before resuming.", n);
  return e;
}

}  // namespace

// Blank means empty after trimming, so {"  ", " hi "} gives "hi". Callers list their sources in
// order of preference.
std::string firstNonEmptyStr(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!text::TrimSpace(v).empty()) return text::Trimmed(v);
  return "";
}

// ---- Binding and ownership ----

InboxControl::InboxControl(inboxViews views, SessionCore& core, std::shared_ptr<AutoStartHold> hold)
    : session_(std::move(views.session)), turns_(std::move(views.turns)), core_(core), hold_(std::move(hold)) {
  // Tests the member, since the parameter has been moved from by now. Throwing here means that no
  // InboxControl exists without its hold.
  if (!hold_) throw std::invalid_argument("the inbox needs the hold of its automatic starts");
}

Result<si::Store> InboxControl::adoptLocked(std::string_view path) {
  // Replaces state_.store, so the caller must hold state_.mu. If the open fails, the field keeps
  // its value.
  auto store = si::Open(path, {});
  if (!store) return Fail(store.error());
  // The callback captures the emitter and not this, so a store that outlives the InboxControl does
  // not call into a destroyed object through it.
  store->OnChange([emit = session_->detachedEmitter()](const si::InboxSnapshot&) {
    event::Event e;
    e.Kind = event::Kind::kInboxChanged;
    emit(std::move(e));
  });
  state_.store = *store;
  return *store;
}

// The item operations start here to get the current session's store. A store already open for the
// same path is returned at once; one for another path is closed and replaced. Without a session
// path there is nowhere to store items, and the call fails.
Result<si::Store> InboxControl::ensure() {
  std::string path = session_->sessionPath();
  if (path.empty()) return Fail(Error::New("inbox requires a persisted session path"));
  // Read before state_.mu: the session's mutex comes first in the lock order.
  event::SinkPtr out = core_.sink();
  std::lock_guard lock(state_.mu);
  if (state_.store && state_.store.SessionPath() == path) return state_.store;
  if (state_.store) {
    state_.store.Close();
    // Emptied before the new open, so that a failure there does not leave a closed store behind as
    // the current one.
    state_.store = si::Store();
  }
  auto store = adoptLocked(path);
  if (!store) return store;
  auto snap = store->Snapshot();
  if (snap.Recovered && snap.RecoveredN > 0) out->Emit(recoveredNotice(snap.RecoveredN));
  return store;
}

// Follows a change of session. The old store is paused and closed and its active items are
// forgotten, then the new path is opened; an empty path leaves nothing bound. With the path
// unchanged nothing happens, so active items survive a repeated call.
void InboxControl::rebind() {
  std::string path = session_->sessionPath();
  std::lock_guard lock(state_.mu);
  if (state_.store) {
    if (!path.empty() && state_.store.SessionPath() == path) return;
    // A folder removed with its session (a cleared one) is not written again.
    std::error_code ec;
    if (std::filesystem::exists(state_.store.Dir(), ec)) (void)state_.store.SetPaused(true);
    state_.store.Close();
    state_.store = si::Store();
    state_.activeItemIDs.clear();
    state_.claimMessageCounts.clear();
    state_.activeOwnership.clear();
  }
  if (path.empty()) return;
  auto store = adoptLocked(path);
  if (!store) {
    log::Warn("controller: open session inbox", {{"err", store.error()}, {"path", path}});
    return;
  }
  auto snap = store->Snapshot();
  if (snap.Recovered && snap.RecoveredN > 0) {
    int n = snap.RecoveredN;
    // Scheduled with no delay rather than emitted directly, as state_.mu is still held here. The
    // task carries only the emitter and the count.
    session_->later(Duration::zero(), [emit = session_->detachedEmitter(), n] { emit(recoveredNotice(n)); });
  }
}

void InboxControl::pauseOnRotate() {
  si::Store store;
  {
    // The lock covers only the copy; the pause is written after its release. A failed write is
    // ignored.
    std::lock_guard lock(state_.mu);
    store = state_.store;
  }
  if (store) (void)store.SetPaused(true);
}

// Fills two sets: activeItemIDs, for which the caller must hold state_.mu, and activeOwnership,
// which ownsItem reads. An empty id is not tracked.
void InboxControl::trackActive(const std::string& id) {
  if (id.empty()) return;
  state_.activeOwnership.add(id);
  state_.activeItemIDs.insert(id);
}

// Also drops the message count kept for the claim, which would be stale if the same id were
// claimed again. Removing an unknown id does nothing.
void InboxControl::untrackActive(const std::string& id) {
  state_.activeOwnership.remove(id);
  state_.activeItemIDs.erase(id);
  state_.claimMessageCounts.erase(id);
}

void InboxControl::untrackActiveSet(const std::vector<std::string>& ids) {
  for (const auto& id : ids) untrackActive(id);
}

void InboxControl::trackAdmission(const std::string& id) {
  if (!id.empty()) state_.admittingOwnership.add(id);
}

void InboxControl::untrackAdmission(const std::string& id) { state_.admittingOwnership.remove(id); }

// The order of the two reads matters: an id that is added to active before it is removed from
// admitting cannot be missed, whenever the move happens.
bool InboxControl::ownsItem(std::string_view id) const {
  if (id.empty()) return false;
  return state_.admittingOwnership.has(id) || state_.activeOwnership.has(id);
}

// ---- Frozen references ----

void InboxControl::SetRefFreezer(InboxRefFreezer freezer) {
  std::lock_guard lock(freezerMu_);
  refFreezer_ = std::move(freezer);
}

frozenRefs InboxControl::freezeRefs(std::string_view submit, const std::vector<std::string>& explicit_refs) {
  InboxRefFreezer freezer;
  {
    // The freezer is copied so that its callbacks run without freezerMu_ held and a new one can be
    // set meanwhile.
    std::lock_guard lock(freezerMu_);
    freezer = refFreezer_;
  }
  return freezeInboxReferences(freezer, Background(), submit, explicit_refs);
}

frozenRefs freezeInboxReferences(const InboxRefFreezer& freezer, const Context& ctx, std::string_view submit,
                                 const std::vector<std::string>& explicit_refs) {
  std::string scan(submit);
  std::vector<std::string> missing;
  for (const auto& r : explicit_refs) {
    std::string_view p = text::TrimSpace(r);
    if (p.empty()) continue;
    std::string token = "@" + EscapeRefPath(p);
    // Attached paths join the typed text for the scan only: "fix" with "a.txt" becomes "fix
    // @a.txt", if escaping changes nothing.
    scan += " " + token;
    // A typed "@word" that names nothing is plain text, but a path the user
    // attached must exist: the item waits instead of running without it.
    if (freezer.hasRefs && !freezer.hasRefs(token)) missing.push_back("@" + std::string(p) + " — file does not exist");
  }
  frozenRefs out;
  // Stops early only when the scan finds no reference and no attachment is missing. A missing one
  // must go on, or its error would be lost.
  if (!freezer.hasRefs || (!freezer.hasRefs(scan) && missing.empty())) return out;
  if (freezer.resolve) std::tie(out.block, out.errors) = freezer.resolve(ctx, scan);
  // Appended after the resolve step, which assigns out.errors and would wipe out earlier entries.
  // The list ends up as resolve errors, missing attachments, image errors.
  out.errors.insert(out.errors.end(), missing.begin(), missing.end());
  if (freezer.images) {
    auto [images, errors] = freezer.images(scan);
    out.images = std::move(images);
    out.errors.insert(out.errors.end(), errors.begin(), errors.end());
  }
  return out;
}

// Blocked items are reported through blockReason in a successful result, so callers must check it
// before they use the text. A frozen block takes precedence over Refs, which are materialized only
// when the block is empty.
Result<appliedRefs> applyInboxReferences(const si::PromptEnvelope& envelope) {
  appliedRefs out;
  if (!envelope.ReferenceErrors.empty()) {
    out.blockReason = text::Join(envelope.ReferenceErrors, "; ");
    return out;
  }
  out.images = envelope.FrozenImages;
  if (!envelope.FrozenRefBlock.empty()) {
    out.text = "Referenced context:\n\n" + envelope.FrozenRefBlock + "\n\n" + envelope.SubmitText;
    return out;
  }
  if (envelope.Refs.empty()) {
    out.text = envelope.SubmitText;
    return out;
  }
  auto [reason, contents] = si::MaterializeRefs(envelope.Refs);
  // A fresh record leaves out the images already copied into out, so a blocked item carries
  // neither text nor images.
  if (!reason.empty()) return appliedRefs{"", {}, reason};
  out.text = si::ApplyFrozenRefs(envelope.SubmitText, contents);
  return out;
}

// ---- Item operations ----

Result<si::InboxItemMeta> InboxControl::blockAfterWrite(si::Store& store, std::string_view id,
                                                        const std::vector<std::string>& errors) {
  // Meant for an item whose new envelope is already stored. A failed state change is returned, a
  // failed pause is not; the last read fetches the metadata as it stands after the block.
  if (auto r = store.SetState(id, si::StateBlocked, text::Join(errors, "; ")); !r) return Fail(r.error());
  (void)store.SetPaused(true);
  auto [meta, body] = store.ReadItem(id);
  return meta;
}

Result<si::InboxReceipt> InboxControl::Enqueue(const InboxRequest& req) {
  auto store = ensure();
  if (!store) return Fail(store.error());
  std::string submit = firstNonEmptyStr({req.Submit, req.Raw});
  // Blank Submit and Raw with Display "hi" submit "hit" only if Display says so; with "hi" it
  // submits "hi". An invocation makes an empty submit text acceptable, and Display is then not
  // used for it.
  if (submit.empty() && req.Invocations.empty()) submit = text::Trimmed(req.Display);
  if (submit.empty() && req.Invocations.empty()) return Fail(si::ErrInboxEmptyBody);

  si::PromptEnvelope env;
  env.SubmitText = submit;
  env.DisplayText = firstNonEmptyStr({req.Display, submit});
  env.RawText = firstNonEmptyStr({req.Raw, submit});
  for (const auto& inv : req.Invocations) env.Invocations.push_back({inv.Name, inv.Kind, inv.Offset, {}, ""});
  env.Format = req.Format;
  // References are resolved at this point, and applyInboxReferences later uses the stored result.
  // Errors do not refuse the message: it is stored and then blocked.
  auto frozen = freezeRefs(submit, req.FreezeRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  env.ReferenceErrors = std::move(frozen.errors);
  env.ExplicitRefs = req.FreezeRefs;
  env.IdempotencyKey = req.Idempotency;
  env.Source = req.Source;
  env.Extra = req.Extra;

  si::EnqueueRequest er;
  er.Intent = req.Intent == si::IntentSteer ? std::string(si::IntentSteer) : std::string(si::IntentFollowup);
  er.Source = req.Source;
  er.Idempotency = req.Idempotency;
  er.SessionID = session_->sessionID();
  er.Envelope = std::move(env);
  bool blocked = !er.Envelope.ReferenceErrors.empty();
  auto errors = er.Envelope.ReferenceErrors;
  auto receipt = store->Enqueue(er);
  if (!receipt) return Fail(receipt.error());
  // A repeat returns the receipt of the earlier item, which may have moved on since; blocking it
  // again would undo that.
  if (!receipt->Idempotent && blocked) {
    if (auto r = store->SetState(receipt->ItemID, si::StateBlocked, text::Join(errors, "; ")); !r)
      return Fail(r.error());
    if (auto r = store->SetPaused(true); !r) return Fail(r.error());
    // The receipt was made before the pause, so the flag is set by hand.
    receipt->Paused = true;
  }
  return receipt;
}

si::InboxSnapshot InboxControl::Snapshot() {
  auto store = ensure();
  if (!store) return {};
  // Recovery comes first so that the snapshot shows its outcome. The predicate marks the items
  // this runtime still handles; if recovery fails, the snapshot is returned all the same.
  auto recovered = store->RecoverOrphanedInFlightOwnedBy([this](std::string_view id) { return ownsItem(id); });
  if (!recovered) log::Warn("controller: recover orphaned inbox items", {{"err", recovered.error()}});
  return store->Snapshot();
}

Result<std::pair<si::InboxItemMeta, si::PromptEnvelope>> InboxControl::ReadItem(std::string_view id) {
  auto store = ensure();
  if (!store) return Fail(store.error());
  auto [meta, body] = store->ReadItem(id);
  if (!body) return Fail(body.error());
  return std::make_pair(std::move(meta), std::move(*body));
}

Result<si::InboxItemMeta> InboxControl::UpdateItem(std::string_view id, std::string_view display, std::string_view raw,
                                                   std::string_view submit_in) {
  auto store = ensure();
  if (!store) return Fail(store.error());
  std::string submit = firstNonEmptyStr({submit_in, raw, display});
  auto [meta, current] = store->ReadItem(id);
  if (!current) return Fail(current.error());
  si::PromptEnvelope env = *current;
  env.SubmitText = submit;
  env.DisplayText = firstNonEmptyStr({display, submit});
  env.RawText = firstNonEmptyStr({raw, submit});
  // Refs from the old text must go: applyInboxReferences falls back to them when the new text has
  // no frozen block.
  env.Refs.clear();
  env.IdempotencyKey.clear();
  auto frozen = freezeRefs(submit, env.ExplicitRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  // Copied, not moved, because the errors are read again after the update.
  env.ReferenceErrors = frozen.errors;
  auto updated = store->UpdateItemWithIdempotency(id, "", env, env);
  if (!updated) return Fail(updated.error());
  if (!frozen.errors.empty()) return blockAfterWrite(*store, id, frozen.errors);
  return updated;
}

Result<si::InboxItemMeta> InboxControl::AppendItem(std::string_view id, std::string_view text_in,
                                                   std::string_view idempotency,
                                                   const std::map<std::string, std::string>& extra) {
  auto store = ensure();
  if (!store) return Fail(store.error());
  auto [meta, current] = store->ReadItem(id);
  if (!current) return Fail(current.error());
  std::string added = text::Trimmed(text_in);
  if (added.empty()) return Fail(si::ErrInboxEmptyBody);
  std::string base = text::Trimmed(current->SubmitText);
  // "a" followed by "b" is stored as two lines; with an empty base the added text stands alone.
  std::string combined = base.empty() ? added : base + "\n" + added;
  si::PromptEnvelope env = *current;
  env.SubmitText = env.DisplayText = env.RawText = combined;
  if (!extra.empty()) env.Extra = extra;
  auto frozen = freezeRefs(combined, env.ExplicitRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  env.ReferenceErrors = frozen.errors;
  // Holds the added text alone, so a repeated append yields the same request. The combined text in
  // env would differ, since it would contain the addition twice.
  si::PromptEnvelope request;
  request.SubmitText = request.DisplayText = request.RawText = added;
  request.Source = current->Source;
  request.Extra = extra;
  auto updated = store->UpdateItemWithIdempotency(id, idempotency, env, request);
  if (!updated) return Fail(updated.error());
  // An item that the store already reports as blocked is not blocked again, and the inbox is not
  // paused for it.
  if (!frozen.errors.empty() && updated->State != si::StateBlocked) return blockAfterWrite(*store, id, frozen.errors);
  return updated;
}

Error InboxControl::DeleteItem(std::string_view id) {
  auto store = ensure();
  if (!store) return store.error();
  auto [dropped, err] = DropQueuedSteer(id);
  if (err) return err;
  // When DropQueuedSteer has dropped the item, the store's delete is not tried.
  if (dropped) return Error();
  auto r = store->DeleteItem(id);
  if (r) return Error();
  if (!Is(r.error(), si::ErrInboxItemState)) return r.error();
  // Reached only for a state error. The second read decides the answer: an item in flight gives
  // ErrSteerAlreadyApplied, otherwise the store's error stands.
  auto [meta, body] = store->ReadItem(id);
  if (body && inFlightState(meta.State)) return si::ErrSteerAlreadyApplied;
  return r.error();
}

// The turn is cancelled on each path, so a broken store cannot keep it running. On the normal path
// the order is pause, discard, cancel, and then resume if the inbox was not paused before.
Error InboxControl::CancelWithItems(const std::vector<std::string>& ids, std::string_view source) {
  auto store = ensure();
  if (!store) {
    turns_->cancelTurn();
    return store.error();
  }
  bool wasPaused = store->Snapshot().Paused;
  if (auto r = store->SetPaused(true); !r) {
    turns_->cancelTurn();
    return r.error();
  }
  auto discarded = store->DiscardPendingItemsOwned(ids, text::TrimSpace(source));
  turns_->cancelTurn();
  // Returns with the inbox still paused, so items that were to be discarded are not released by
  // the resume below.
  if (!discarded) return discarded.error();
  if (!wasPaused) {
    if (auto r = store->SetPaused(false); !r) return r.error();
  }
  return Error();
}

Error InboxControl::MoveItem(std::string_view id, int64_t index) {
  auto store = ensure();
  if (!store) return store.error();
  auto r = store->MoveItem(id, index);
  return r ? Error() : r.error();
}

Error InboxControl::SetPausedPassive(bool paused) {
  auto store = ensure();
  if (!store) return store.error();
  auto r = store->SetPaused(paused);
  return r ? Error() : r.error();
}

// Dispatch follows only a successful resume. SetPausedPassive makes the same change without
// starting anything.
Error InboxControl::SetPaused(bool paused) {
  if (Error err = SetPausedPassive(paused)) return err;
  if (!paused) maybeDispatch();
  return Error();
}

Error InboxControl::RetryItemPassive(std::string_view id) {
  auto store = ensure();
  if (!store) return store.error();
  auto r = store->RetryItem(id);
  return r ? Error() : r.error();
}

Error InboxControl::RetryItem(std::string_view id) {
  if (Error err = RetryItemPassive(id)) return err;
  maybeDispatch();
  return Error();
}

// Resolves the references of the stored text again and leaves the texts and the idempotency key as
// they are.
Error InboxControl::RefreshReferences(std::string_view id) {
  auto store = ensure();
  if (!store) return store.error();
  auto [meta, current] = store->ReadItem(id);
  if (!current) return current.error();
  si::PromptEnvelope env = *current;
  env.Refs.clear();
  auto frozen = freezeRefs(env.SubmitText, env.ExplicitRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  env.ReferenceErrors = frozen.errors;
  auto updated = store->UpdateItemWithIdempotency(id, "", env, env);
  if (!updated) return updated.error();
  if (!frozen.errors.empty()) {
    auto blocked = blockAfterWrite(*store, id, frozen.errors);
    // Success here means that the item was stored, not that its references resolved; the blocked
    // state tells of those.
    return blocked ? Error() : blocked.error();
  }
  return Error();
}

}  // namespace qm::control
