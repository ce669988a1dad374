// Queue operations: picking the next item, moving items between states,
// changing intent and order, removal with a disposition, pausing.
#include <set>

#include "sessioninbox/inbox_internal.h"
#include "text/strings.h"

namespace qm::sessioninbox {
namespace {

using Change = Store::State::Change;

// The index also holds in a fresh clone of the manifest, because cloning keeps the order of Items.
int FindItem(const manifest& m, std::string_view id) {
  for (size_t i = 0; i < m.Items.size(); ++i) {
    if (m.Items[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// These are the states AckDequeue can finish and orphan recovery turns into uncertain.
bool InFlightState(std::string_view s) {
  return s == StateRunning || s == StateSteerAccepted || s == StateSteerConsumed;
}

// The keys whose idempotency entry names the item.
std::vector<std::string> KeysOf(const manifest& m, std::string_view id) {
  // Several keys may name one item. They are copied out so that callers can erase from Idempotency
  // while walking the result.
  std::vector<std::string> keys;
  for (const auto& [key, target] : m.Idempotency) {
    if (target == id) keys.push_back(key);
  }
  return keys;
}

// Records the removal of items[index] under its keys and takes it out.
void RemoveWithReceipt(manifest& m, size_t index, std::string_view disposition, Time now) {
  // A copy, because the erase below destroys or overwrites the element. The receipt is recorded
  // before the keys leave the maps, as rememberReceipt is handed no request hash although a
  // receipt has a field for one.
  const std::string id = m.Items[index].ID;
  const std::vector<std::string> keys = KeysOf(m, id);
  m.rememberReceipt(keys, id, disposition, now);
  m.Items.erase(m.Items.begin() + static_cast<std::ptrdiff_t>(index));
  for (const std::string& k : keys) {
    m.Idempotency.erase(k);
    m.IdempotencyHashes.erase(k);
  }
}

// An operation on one item found by id: the test decides, the edit changes
// the clone; no commit when the test says so.
Result<> ItemChange(Store::State* s, std::string_view id, const std::function<Error(const InboxItemMeta&)>& test,
                    const std::function<void(manifest&, size_t, Change&)>& edit) {
  // An empty Store passes a null state here, and the caller gets the same error as for a closed
  // inbox.
  if (s == nullptr) return Fail(ErrInboxClosed);
  return s->runChange([&](Store::State& st) -> Result<Change> {
    const int i = FindItem(st.man, id);
    if (i < 0) return Fail(ErrInboxItemNotFound);
    // Tested on the loaded state before anything is cloned, so a refusal leaves the manifest and
    // its revision as they were.
    if (Error e = test(st.man.Items[i])) return Fail(e);
    Change c;
    c.commit = true;
    // The edit touches only the clone; st.man is left alone if the commit fails.
    c.next = st.man.clone();
    edit(c.next, static_cast<size_t>(i), c);
    return c;
  });
}

std::string Trimmed(std::string_view id) { return std::string(text::TrimSpace(id)); }

}  // namespace

// Returns a copy and reserves nothing. The lock is gone on return, so a caller must still win the
// item through ClaimItem, which checks the state again.
std::pair<InboxItemMeta, bool> Store::NextQueued() {
  if (!s_) return {InboxItemMeta{}, false};
  std::lock_guard lock(s_->mu);
  { auto release = s_->beginDiskTransactionLocked(); }
  // The transaction's outcome is not examined, so the manifest held in memory answers either way.
  const manifest& m = s_->man;
  if (m.Paused || s_->readonly) return {InboxItemMeta{}, false};
  // Two passes give followups precedence over list order: with a queued steer first and a queued
  // followup second, the followup is returned. The second pass takes the first queued item of
  // whatever intent.
  for (const InboxItemMeta& item : m.Items) {
    if (item.State == StateQueued && item.Intent == IntentFollowup) return {item, true};
  }
  for (const InboxItemMeta& item : m.Items) {
    if (item.State == StateQueued) return {item, true};
  }
  return {InboxItemMeta{}, false};
}

Result<> Store::ClaimItem(std::string_view raw_id) {
  if (!s_) return Fail(ErrInboxClosed);
  const std::string id = Trimmed(raw_id);
  return s_->runChange([&](State& st) -> Result<Change> {
    // Pausing is tested before the lookup, so an unknown id on a paused inbox gets ErrInboxPaused,
    // not ErrInboxItemNotFound.
    if (st.man.Paused) return Fail(ErrInboxPaused);
    const int i = FindItem(st.man, id);
    if (i < 0) return Fail(ErrInboxItemNotFound);
    if (st.man.Items[i].State != StateQueued) return Fail(ErrInboxItemState);
    // The initializers follow the field order of Change: commit, next, new_blob, drop_blobs.
    Change c{true, st.man.clone(), "", {}};
    InboxItemMeta& item = c.next.Items[i];
    item.State = std::string(StateRunning);
    item.BlockReason.clear();
    item.UpdatedAt = nowUTC();
    return c;
  });
}

Result<> Store::AckDequeue(std::string_view raw_id) {
  return ItemChange(
      s_.get(), Trimmed(raw_id),
      [](const InboxItemMeta& item) { return InFlightState(item.State) ? Error() : ErrInboxItemState; },
      [](manifest& m, size_t i, Change& c) {
        // The stem must be read before the removal; afterwards index i names the following item or
        // lies past the end.
        c.drop_blobs.push_back(itemStem(m.Items[i]));
        RemoveWithReceipt(m, i, DispositionAcknowledged, nowUTC());
      });
}

// Only blocked and uncertain items go back to queued. The item keeps its place in the list, so it
// does not fall behind later ones.
Result<> Store::RetryItem(std::string_view raw_id) {
  return ItemChange(
      s_.get(), Trimmed(raw_id),
      [](const InboxItemMeta& item) {
        return item.State == StateBlocked || item.State == StateUncertain ? Error() : ErrInboxItemState;
      },
      [](manifest& m, size_t i, Change&) {
        m.Items[i].State = std::string(StateQueued);
        m.Items[i].BlockReason.clear();
        m.Items[i].UpdatedAt = nowUTC();
      });
}

// Accepts an item in whatever state it is and checks no transition. The new value is judged at the
// commit, where an unknown state fails manifest validation and the item stays as it was.
Result<> Store::SetState(std::string_view raw_id, std::string_view state, std::string_view block_reason) {
  return ItemChange(
      s_.get(), Trimmed(raw_id), [](const InboxItemMeta&) { return Error(); },
      [&](manifest& m, size_t i, Change&) {
        m.Items[i].State = std::string(state);
        m.Items[i].BlockReason = std::string(block_reason);
        m.Items[i].UpdatedAt = nowUTC();
      });
}

Result<> Store::ConvertIntent(std::string_view id, std::string_view intent) {
  // The comparison is exact: every value but the steer constant, "STEER" included, means followup.
  // Unlike its neighbours, this operation does not trim the id, so one with blanks is not found.
  const std::string value(intent == IntentSteer ? IntentSteer : IntentFollowup);
  return ItemChange(
      s_.get(), id, [](const InboxItemMeta& item) { return isPendingState(item.State) ? Error() : ErrInboxItemState; },
      [&](manifest& m, size_t i, Change&) {
        m.Items[i].Intent = value;
        m.Items[i].UpdatedAt = nowUTC();
      });
}

Result<> Store::MoveItem(std::string_view raw_id, int64_t position) {
  if (!s_) return Fail(ErrInboxClosed);
  const std::string id = Trimmed(raw_id);
  return s_->runChange([&](State& st) -> Result<Change> {
    const int i = FindItem(st.man, id);
    if (i < 0) return Fail(ErrInboxItemNotFound);
    if (!isPendingState(st.man.Items[i].State)) return Fail(ErrInboxItemState);
    const int64_t n = static_cast<int64_t>(st.man.Items.size());
    // The item was found, so n is at least 1 and the bounds are in order. With five items, -3
    // becomes 0 and 99 becomes 4.
    const int64_t target = std::clamp<int64_t>(position, 0, n - 1);
    Change c;
    // A Change with commit left false writes nothing, so the revision stays.
    if (target == i) return c;
    c.commit = true;
    c.next = st.man.clone();
    InboxItemMeta item = std::move(c.next.Items[i]);
    c.next.Items.erase(c.next.Items.begin() + i);
    // target is the item's index in the finished list, hence the insertion after the erase. Moving
    // d from 3 to 1 in a b c d e gives a d b c e. The largest target, n - 1, equals the shortened
    // list's end, which insert accepts.
    c.next.Items.insert(c.next.Items.begin() + target, std::move(item));
    return c;
  });
}

Result<> Store::SetPaused(bool paused) {
  if (!s_) return Fail(ErrInboxClosed);
  return s_->runChange([&](State& st) -> Result<Change> {
    Change c;
    if (st.man.Paused == paused) return c;
    c.commit = true;
    c.next = st.man.clone();
    c.next.Paused = paused;
    // Resuming also clears the recovery marks; pausing leaves them as they are.
    if (!paused) {
      c.next.Recovered = false;
      c.next.RecoveredN = 0;
    }
    return c;
  });
}

// Runs its own frame instead of runChange because a read-only inbox must count as success here,
// not as a refusal. Unlike SetPaused, it commits even when the inbox is already paused.
Result<> Store::ForcePause(bool recovered, int64_t count) {
  if (!s_) return Fail(ErrInboxClosed);
  std::lock_guard lock(s_->mu);
  QM_ASSIGN_OR_RETURN(filelock::Lock release, s_->beginDiskTransactionLocked());
  // A read-only inbox already reads as paused; nothing may be written to it.
  if (s_->readonly) return Ok();
  if (s_->closed) return Fail(ErrInboxClosed);
  manifest next = s_->man.clone();
  next.Paused = true;
  if (recovered) {
    next.Recovered = true;
    // The count replaces the old one and is not added to it; zero or less keeps it. Calls with
    // (true, 3), (true, 0) and (false, 5) therefore leave 3.
    if (count > 0) next.RecoveredN = static_cast<int>(count);
  }
  QM_TRY(s_->commitManifestLocked(std::move(next)));
  s_->notifyLocked(s_->snapshotLocked());
  return Ok();
}

// accept sees only the item's state, and disposition is what the receipts will say. The blob goes
// only after the manifest without the item is committed.
Result<> Store::removeItemInState(std::string_view raw_id, const std::function<bool(std::string_view)>& accept,
                                  std::string_view disposition) {
  return ItemChange(
      s_.get(), Trimmed(raw_id),
      [&](const InboxItemMeta& item) { return accept(item.State) ? Error() : ErrInboxItemState; },
      [&](manifest& m, size_t i, Change& c) {
        c.drop_blobs.push_back(itemStem(m.Items[i]));
        RemoveWithReceipt(m, i, disposition, nowUTC());
      });
}

Result<> Store::DeleteItem(std::string_view id) { return removeItemInState(id, isPendingState, DispositionDeleted); }

// Covers just the accepted state: a consumed steer or a running item is refused.
Result<> Store::CancelAcceptedSteer(std::string_view id) {
  return removeItemInState(
      id, [](std::string_view s) { return s == StateSteerAccepted; }, DispositionCancelled);
}

Result<> Store::DiscardPendingItems(const std::vector<std::string>& ids) { return DiscardPendingItemsOwned(ids, ""); }

Result<> Store::DiscardPendingItemsOwned(const std::vector<std::string>& raw_ids, std::string_view owner) {
  std::set<std::string> ids;
  for (const std::string& id : raw_ids) {
    std::string t = Trimmed(id);
    if (!t.empty()) ids.insert(std::move(t));
  }
  // Comes before the closed check, so a list that is empty or holds only blanks succeeds even on
  // an empty or closed store.
  if (ids.empty()) return Ok();
  if (!s_) return Fail(ErrInboxClosed);
  return s_->runChange([&](State& st) -> Result<Change> {
    // An empty owner matches every source. Ids that are unknown or belong to another source are
    // passed over without an error.
    auto belongs = [&](const InboxItemMeta& item) {
      return ids.contains(item.ID) && (owner.empty() || item.Source == owner);
    };
    // This pass makes the discard all or nothing: one matching item that is no longer pending
    // refuses the whole call before anything is removed.
    for (const InboxItemMeta& item : st.man.Items) {
      if (belongs(item) && !isPendingState(item.State)) return Fail(ErrInboxItemState);
    }
    Change c;
    c.next = st.man.clone();
    std::vector<InboxItemMeta> removed;
    std::vector<InboxItemMeta> rest;
    // Splitting into two lists keeps the relative order of the items that stay.
    for (InboxItemMeta& item : c.next.Items) (belongs(item) ? removed : rest).push_back(std::move(item));
    if (removed.empty()) return Change{};
    c.commit = true;
    c.next.Items = std::move(rest);
    const Time now = nowUTC();
    for (const InboxItemMeta& item : removed) {
      // KeysOf reads only the Idempotency map, so it still works although the item has already
      // left c.next.Items.
      const std::vector<std::string> keys = KeysOf(c.next, item.ID);
      c.next.rememberReceipt(keys, item.ID, DispositionDiscarded, now);
      for (const std::string& k : keys) {
        c.next.Idempotency.erase(k);
        c.next.IdempotencyHashes.erase(k);
      }
      c.drop_blobs.push_back(itemStem(item));
    }
    return c;
  });
}

// In-flight recovery.

Result<int> Store::RecoverOrphanedInFlightOwnedBy(const std::function<bool(std::string_view)>& owned) {
  if (!s_) return Fail(ErrInboxClosed);
  std::lock_guard lock(s_->mu);
  // The callback runs with mu held, so it must not call back into this store: the mutex is not
  // recursive. It may be asked more than once about the same item.
  auto orphan = [&](const InboxItemMeta& item) {
    // The test is asked before the state is looked at.
    const bool is_owned = owned(item.ID);
    return !is_owned && InFlightState(item.State);
  };
  // A first look at the manifest in memory avoids the disk transaction when there is nothing to
  // recover. It also means that a closed or read-only inbox without orphans returns 0 and not an
  // error.
  bool any = false;
  for (const InboxItemMeta& item : s_->man.Items) {
    if (orphan(item)) {
      any = true;
      break;
    }
  }
  if (!any) return 0;
  QM_ASSIGN_OR_RETURN(filelock::Lock release, s_->beginDiskTransactionLocked());
  if (s_->closed) return Fail(ErrInboxClosed);
  if (s_->readonly) return Fail(ErrInboxReadOnly);
  manifest next = s_->man.clone();
  const Time now = nowUTC();
  int count = 0;
  // The items are judged again now that the transaction is held; the first look only decided
  // whether to begin one.
  for (InboxItemMeta& item : next.Items) {
    if (!orphan(item)) continue;
    item.State = std::string(StateUncertain);
    item.BlockReason = "in-flight owner is no longer active";
    item.UpdatedAt = now;
    ++count;
  }
  if (count == 0) return 0;
  next.Paused = true;
  next.Recovered = true;
  // The count adds up over recoveries but never exceeds the number of items: 3 recovered before
  // plus 1 now, with three items, stays 3.
  next.RecoveredN = std::min(next.RecoveredN + count, static_cast<int>(next.Items.size()));
  QM_TRY(s_->commitManifestLocked(std::move(next)));
  s_->notifyLocked(s_->snapshotLocked());
  return count;
}

Result<int> Store::RecoverOrphanedInFlight(const std::vector<std::string>& owned_ids) {
  // std::less<> lets contains take a string_view without building a string.
  std::set<std::string, std::less<>> owned;
  for (const std::string& id : owned_ids) {
    // Ids are not trimmed, so one with blanks matches nothing and its in-flight item counts as
    // orphaned.
    if (!id.empty()) owned.insert(id);
  }
  return RecoverOrphanedInFlightOwnedBy([&](std::string_view id) { return owned.contains(id); });
}

}  // namespace qm::sessioninbox
