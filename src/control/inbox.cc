// The session inbox of the current session: binding its store, the items
// this controller owns, and the operations on stored items.
#include <filesystem>
#include <thread>

#include "control/controller.h"
#include "log/log.h"
#include "sessioninbox/http_forms.h"
#include "text/strings.h"

namespace qm::control {
namespace si = sessioninbox;
namespace {

// States in which a turn or a steer already has the item; DeleteInboxItem uses them to explain a
// refused delete.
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

std::string firstNonEmptyStr(std::initializer_list<std::string_view> values) {
  for (auto v : values)
    if (!text::TrimSpace(v).empty()) return text::Trimmed(v);
  return "";
}

// ---- Binding and ownership ----

Result<si::Store> Controller::adoptInboxLocked(std::string_view path) {
  // The caller must hold inbox_.mu, since inbox_.store is replaced below; a failed open leaves
  // that field as it was.
  auto store = si::Open(path, {});
  if (!store) return Fail(store.error());
  // The controller keeps the store and the store keeps this callback, so a shared pointer here
  // would tie the two in a cycle and neither would be freed.
  std::weak_ptr<Controller> weak = shared_from_this();
  store->OnChange([weak](const si::InboxSnapshot&) {
    auto c = weak.lock();
    if (!c) return;
    event::Event e;
    e.Kind = event::Kind::kInboxChanged;
    c->emit(std::move(e));
  });
  inbox_.store = *store;
  return *store;
}

// Gives the open store of the current session, opening it on first use or after the path changed:
// with A open and B now current, A is closed and B opened. A session without a path gets an error.
Result<si::Store> Controller::ensureInbox() {
  std::string path = SessionPath();
  if (path.empty()) return Fail(Error::New("inbox requires a persisted session path"));
  // Read before inbox_.mu: the controller's mutex comes first in the lock order.
  event::SinkPtr out = sink();
  std::lock_guard lock(inbox_.mu);
  if (inbox_.store && inbox_.store.SessionPath() == path) return inbox_.store;
  if (inbox_.store) {
    inbox_.store.Close();
    inbox_.store = si::Store();
  }
  auto store = adoptInboxLocked(path);
  if (!store) return store;
  auto snap = store->Snapshot();
  // Reached only when a store was just opened, so calls that find it open do not repeat the
  // notice.
  if (snap.Recovered && snap.RecoveredN > 0) out->Emit(recoveredNotice(snap.RecoveredN));
  return store;
}

// Moves the binding to the current session path, or drops it when there is none. Unlike
// ensureInbox it pauses the old store first and forgets the active items, which belong to the
// session being left.
void Controller::rebindInbox() {
  std::string path = SessionPath();
  std::lock_guard lock(inbox_.mu);
  if (inbox_.store) {
    if (!path.empty() && inbox_.store.SessionPath() == path) return;
    // A folder removed with its session (a cleared one) is not written again.
    std::error_code ec;
    // With an error code, exists does not throw; a failed check counts as absent, and the pause is
    // skipped.
    if (std::filesystem::exists(inbox_.store.Dir(), ec)) (void)inbox_.store.SetPaused(true);
    inbox_.store.Close();
    inbox_.store = si::Store();
    inbox_.activeItemIDs.clear();
    inbox_.claimMessageCounts.clear();
    inbox_.activeOwnership.clear();
  }
  if (path.empty()) return;
  auto store = adoptInboxLocked(path);
  if (!store) {
    log::Warn("controller: open session inbox", {{"err", store.error()}, {"path", path}});
    return;
  }
  auto snap = store->Snapshot();
  if (snap.Recovered && snap.RecoveredN > 0) {
    // The notice is left to the background, as inbox_.mu is still held here. The weak pointer
    // keeps a waiting task from prolonging the controller's life.
    std::weak_ptr<Controller> weak = shared_from_this();
    int n = snap.RecoveredN;
    background_.Go([weak, n](const Context&) {
      if (auto c = weak.lock()) c->emit(recoveredNotice(n));
    });
  }
}

void Controller::pauseInboxOnRotate() {
  si::Store store;
  {
    // Copies the store under the lock and pauses it after release, so inbox_.mu is not held during
    // the write.
    std::lock_guard lock(inbox_.mu);
    store = inbox_.store;
  }
  if (store) (void)store.SetPaused(true);
}

// Takes no lock for activeItemIDs, so the caller must hold inbox_.mu. The second set,
// activeOwnership, has its own mutex and serves ownsItem.
void Controller::trackActive(const std::string& id) {
  if (id.empty()) return;
  inbox_.activeOwnership.add(id);
  inbox_.activeItemIDs.insert(id);
}

// The claim's message count goes too, so a later claim of the same id does not find a stale one.
void Controller::untrackActive(const std::string& id) {
  inbox_.activeOwnership.remove(id);
  inbox_.activeItemIDs.erase(id);
  inbox_.claimMessageCounts.erase(id);
}

void Controller::untrackActiveSet(const std::vector<std::string>& ids) {
  for (const auto& id : ids) untrackActive(id);
}

void Controller::trackAdmission(const std::string& id) {
  if (!id.empty()) inbox_.admittingOwnership.add(id);
}

void Controller::untrackAdmission(const std::string& id) { inbox_.admittingOwnership.remove(id); }

// Reads admitting before active, so an id that enters active before it leaves admitting is found
// even if it moves between the two reads.
bool Controller::ownsItem(std::string_view id) const {
  if (id.empty()) return false;
  return inbox_.admittingOwnership.has(id) || inbox_.activeOwnership.has(id);
}

// ---- Frozen references ----

void Controller::SetInboxRefFreezer(InboxRefFreezer freezer) {
  std::lock_guard lock(mu_);
  refFreezer_ = std::move(freezer);
}

frozenRefs Controller::freezeRefs(std::string_view submit, const std::vector<std::string>& explicit_refs) {
  InboxRefFreezer freezer;
  {
    std::lock_guard lock(mu_);
    freezer = refFreezer_;
  }
  return freezeInboxReferences(freezer, Background(), submit, explicit_refs);
}

// Explicit references are added only to the text that is scanned; the submit text itself stays as
// typed. Without hasRefs nothing is frozen.
frozenRefs freezeInboxReferences(const InboxRefFreezer& freezer, const Context& ctx, std::string_view submit,
                                 const std::vector<std::string>& explicit_refs) {
  std::string scan(submit);
  std::vector<std::string> missing;
  for (const auto& r : explicit_refs) {
    std::string_view p = text::TrimSpace(r);
    if (p.empty()) continue;
    std::string token = "@" + EscapeRefPath(p);
    // Submit text "fix" with the attached path "a.txt" is scanned as "fix @a.txt", if escaping
    // leaves the path as it is.
    scan += " " + token;
    // A typed "@word" that names nothing is plain text, but a path the user
    // attached must exist: the item waits instead of running without it.
    if (freezer.hasRefs && !freezer.hasRefs(token)) missing.push_back("@" + std::string(p) + " — file does not exist");
  }
  frozenRefs out;
  // A missing attachment goes on even when the scan finds no reference, so that its error reaches
  // the item.
  if (!freezer.hasRefs || (!freezer.hasRefs(scan) && missing.empty())) return out;
  if (freezer.resolve) std::tie(out.block, out.errors) = freezer.resolve(ctx, scan);
  // Must follow the resolve step, whose assignment replaces out.errors as a whole.
  out.errors.insert(out.errors.end(), missing.begin(), missing.end());
  if (freezer.images) {
    auto [images, errors] = freezer.images(scan);
    out.images = std::move(images);
    out.errors.insert(out.errors.end(), errors.begin(), errors.end());
  }
  return out;
}

// An item that cannot run still comes back as a success, with blockReason set; callers must test
// that field before using the text. Errors are checked first, then the frozen block, and Refs
// count only when there is no block.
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
  // Built anew, so the images already copied into out are not returned with a blocked item.
  if (!reason.empty()) return appliedRefs{"", {}, reason};
  out.text = si::ApplyFrozenRefs(envelope.SubmitText, contents);
  return out;
}

// ---- Item operations ----

Result<si::InboxItemMeta> Controller::blockAfterWrite(si::Store& store, std::string_view id,
                                                      const std::vector<std::string>& errors) {
  // The state is set before the pause, and a failed pause is ignored. The item is then read again
  // so the caller gets metadata from after the block.
  if (auto r = store.SetState(id, si::StateBlocked, text::Join(errors, "; ")); !r) return Fail(r.error());
  (void)store.SetPaused(true);
  auto [meta, body] = store.ReadItem(id);
  return meta;
}

Result<si::InboxReceipt> Controller::EnqueueInbox(const InboxRequest& req) {
  auto store = ensureInbox();
  if (!store) return Fail(store.error());
  std::string submit = firstNonEmptyStr({req.Submit, req.Raw});
  // Display text is a last resort and only without invocations: blank Submit and Raw with Display
  // "hi" submit "hi". With an invocation an empty submit text is accepted.
  if (submit.empty() && req.Invocations.empty()) submit = text::Trimmed(req.Display);
  if (submit.empty() && req.Invocations.empty()) return Fail(si::ErrInboxEmptyBody);

  si::PromptEnvelope env;
  env.SubmitText = submit;
  env.DisplayText = firstNonEmptyStr({req.Display, submit});
  env.RawText = firstNonEmptyStr({req.Raw, submit});
  for (const auto& inv : req.Invocations) env.Invocations.push_back({inv.Name, inv.Kind, inv.Offset, {}, ""});
  env.Format = req.Format;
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
  er.SessionID = parentSessionID();
  er.Envelope = std::move(env);
  bool blocked = !er.Envelope.ReferenceErrors.empty();
  auto errors = er.Envelope.ReferenceErrors;
  auto receipt = store->Enqueue(er);
  if (!receipt) return Fail(receipt.error());
  // An idempotent receipt stands for an item stored earlier, whose state the repeat must not
  // change.
  if (!receipt->Idempotent && blocked) {
    if (auto r = store->SetState(receipt->ItemID, si::StateBlocked, text::Join(errors, "; ")); !r)
      return Fail(r.error());
    if (auto r = store->SetPaused(true); !r) return Fail(r.error());
    receipt->Paused = true;
  }
  return receipt;
}

si::InboxSnapshot Controller::InboxSnapshot() {
  auto store = ensureInbox();
  if (!store) return {};
  // Runs before the snapshot so that the result shows the recovered items. ownsItem tells the
  // store which items this controller still handles; a failure is only logged.
  auto recovered = store->RecoverOrphanedInFlightOwnedBy([this](std::string_view id) { return ownsItem(id); });
  if (!recovered) log::Warn("controller: recover orphaned inbox items", {{"err", recovered.error()}});
  return store->Snapshot();
}

Result<std::pair<si::InboxItemMeta, si::PromptEnvelope>> Controller::ReadInboxItem(std::string_view id) {
  auto store = ensureInbox();
  if (!store) return Fail(store.error());
  auto [meta, body] = store->ReadItem(id);
  if (!body) return Fail(body.error());
  return std::make_pair(std::move(meta), std::move(*body));
}

Result<si::InboxItemMeta> Controller::UpdateInboxItem(std::string_view id, std::string_view display,
                                                      std::string_view raw, std::string_view submit_in) {
  auto store = ensureInbox();
  if (!store) return Fail(store.error());
  std::string submit = firstNonEmptyStr({submit_in, raw, display});
  auto [meta, current] = store->ReadItem(id);
  if (!current) return Fail(current.error());
  si::PromptEnvelope env = *current;
  env.SubmitText = submit;
  env.DisplayText = firstNonEmptyStr({display, submit});
  env.RawText = firstNonEmptyStr({raw, submit});
  // applyInboxReferences turns to Refs when the frozen block is empty, so references left from the
  // old text would be added to the new one.
  env.Refs.clear();
  env.IdempotencyKey.clear();
  auto frozen = freezeRefs(submit, env.ExplicitRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  env.ReferenceErrors = frozen.errors;
  auto updated = store->UpdateItemWithIdempotency(id, "", env, env);
  if (!updated) return Fail(updated.error());
  if (!frozen.errors.empty()) return blockAfterWrite(*store, id, frozen.errors);
  return updated;
}

Result<si::InboxItemMeta> Controller::AppendInboxItem(std::string_view id, std::string_view text_in,
                                                      std::string_view idempotency,
                                                      const std::map<std::string, std::string>& extra) {
  auto store = ensureInbox();
  if (!store) return Fail(store.error());
  auto [meta, current] = store->ReadItem(id);
  if (!current) return Fail(current.error());
  std::string added = text::Trimmed(text_in);
  if (added.empty()) return Fail(si::ErrInboxEmptyBody);
  std::string base = text::Trimmed(current->SubmitText);
  // Base "a" with added "b" gives the two on separate lines; an empty base gets no leading line
  // break.
  std::string combined = base.empty() ? added : base + "\n" + added;
  si::PromptEnvelope env = *current;
  env.SubmitText = env.DisplayText = env.RawText = combined;
  if (!extra.empty()) env.Extra = extra;
  auto frozen = freezeRefs(combined, env.ExplicitRefs);
  env.FrozenRefBlock = std::move(frozen.block);
  env.FrozenImages = std::move(frozen.images);
  env.ReferenceErrors = frozen.errors;
  // Describes the append alone. A repeat brings the same added text, while env would then hold it
  // twice, so env cannot stand for the request under the idempotency key.
  si::PromptEnvelope request;
  request.SubmitText = request.DisplayText = request.RawText = added;
  request.Source = current->Source;
  request.Extra = extra;
  auto updated = store->UpdateItemWithIdempotency(id, idempotency, env, request);
  if (!updated) return Fail(updated.error());
  if (!frozen.errors.empty() && updated->State != si::StateBlocked) return blockAfterWrite(*store, id, frozen.errors);
  return updated;
}

Error Controller::DeleteInboxItem(std::string_view id) {
  auto store = ensureInbox();
  if (!store) return store.error();
  auto [dropped, err] = DropQueuedSteer(id);
  if (err) return err;
  if (dropped) return Error();
  auto r = store->DeleteItem(id);
  if (r) return Error();
  if (!Is(r.error(), si::ErrInboxItemState)) return r.error();
  // The item is read again to explain the refusal: one in flight gets ErrSteerAlreadyApplied,
  // another state keeps the store's error.
  auto [meta, body] = store->ReadItem(id);
  if (body && inFlightState(meta.State)) return si::ErrSteerAlreadyApplied;
  return r.error();
}

// Each path cancels the running turn, even when the store cannot be opened or paused. The pause
// comes first, so the inbox is already paused when the turn is cancelled.
Error Controller::CancelWithInboxItems(const std::vector<std::string>& ids, std::string_view source) {
  auto store = ensureInbox();
  if (!store) {
    turns_.Cancel();
    return store.error();
  }
  bool wasPaused = store->Snapshot().Paused;
  if (auto r = store->SetPaused(true); !r) {
    turns_.Cancel();
    return r.error();
  }
  auto discarded = store->DiscardPendingItemsOwned(ids, text::TrimSpace(source));
  turns_.Cancel();
  if (!discarded) return discarded.error();
  // Restores the earlier setting: an inbox that was paused stays so. A failed discard has returned
  // above, with the inbox still paused.
  if (!wasPaused) {
    if (auto r = store->SetPaused(false); !r) return r.error();
  }
  return Error();
}

Error Controller::MoveInboxItem(std::string_view id, int64_t index) {
  auto store = ensureInbox();
  if (!store) return store.error();
  auto r = store->MoveItem(id, index);
  return r ? Error() : r.error();
}

Error Controller::SetInboxPausedPassive(bool paused) {
  auto store = ensureInbox();
  if (!store) return store.error();
  auto r = store->SetPaused(paused);
  return r ? Error() : r.error();
}

// Resuming also triggers a dispatch, but only after the store has taken the change;
// SetInboxPausedPassive does the write alone.
Error Controller::SetInboxPaused(bool paused) {
  if (Error err = SetInboxPausedPassive(paused)) return err;
  if (!paused) maybeDispatchInbox();
  return Error();
}

Error Controller::RetryInboxItemPassive(std::string_view id) {
  auto store = ensureInbox();
  if (!store) return store.error();
  auto r = store->RetryItem(id);
  return r ? Error() : r.error();
}

Error Controller::RetryInboxItem(std::string_view id) {
  if (Error err = RetryInboxItemPassive(id)) return err;
  maybeDispatchInbox();
  return Error();
}

Error Controller::RefreshInboxReferences(std::string_view id) {
  auto store = ensureInbox();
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
    // References that still fail are no error of this call: the item is blocked and success
    // returned. Only a failed block is reported.
    return blocked ? Error() : blocked.error();
  }
  return Error();
}

}  // namespace qm::control
