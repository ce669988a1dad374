// The open inbox of one session: disk transactions, loading (migration,
// recovery after another run, quarantine of a corrupt manifest, read-only
// mode for a newer one), snapshots, listeners and repeated requests.
#include <mutex>
#include <thread>

#include "base/context.h"
#include "fileutil/osfile.h"
#include "sessioninbox/inbox_internal.h"
#include "store/paths.h"
#include "text/strings.h"

namespace qm::sessioninbox {
namespace {

// Each limit falls back on its own: {1, 0, 0} keeps its one item slot and takes both byte
// defaults.
Limits WithDefaults(Limits l) {
  if (l.MaxItems < 1) l.MaxItems = kDefaultMaxItems;
  if (l.MaxItemBytes < 1) l.MaxItemBytes = kDefaultMaxItemBytes;
  if (l.MaxTotalBytes < 1) l.MaxTotalBytes = kDefaultMaxTotalBytes;
  return l;
}

// Items in these states become uncertain when a manifest of another run loads; queued and blocked
// items keep their state.
bool InFlight(std::string_view state) {
  return state == StateRunning || state == StateSteerAccepted || state == StateSteerConsumed;
}

}  // namespace

// One id for the life of the process, shared by its stores. loadOrInitLocked compares it with the
// manifest's to tell its own run from another.
std::string processRunID() {
  static std::once_flag once;
  static std::string id;
  std::call_once(once, [] { id = newRandomID(); });
  return id;
}

// The inbox is loaded once before the handle is given out, so a folder, lock or manifest that
// fails does so here.
Result<Store> Open(std::string_view session_path, Limits limits) {
  const std::string_view trimmed = text::TrimSpace(session_path);
  if (trimmed.empty()) return Failf("sessioninbox: empty session path");
  auto s = std::make_shared<Store::State>();
  s->runID = processRunID();
  s->dir = store::SessionInboxDir(trimmed);
  s->session = std::string(trimmed);
  s->limits = WithDefaults(limits);
  s->man = emptyManifest(s->runID);
  {
    // Nobody else holds s yet, but beginDiskTransactionLocked expects mu to be held. The disk lock
    // is released at the end of the block, then mu.
    std::lock_guard lock(s->mu);
    QM_ASSIGN_OR_RETURN(filelock::Lock release, s->beginDiskTransactionLocked());
  }
  return Store(std::move(s));
}

std::string Store::Dir() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->dir;
}

std::string Store::SessionPath() const {
  if (!s_) return "";
  std::lock_guard lock(s_->mu);
  return s_->session;
}

// A failed load is not rolled back: the store stays on the new session with an empty manifest, and
// later calls try that folder again.
Result<> Store::Rebind(std::string_view session_path) {
  if (!s_) return Fail(ErrInboxClosed);
  const std::string_view trimmed = text::TrimSpace(session_path);
  if (trimmed.empty()) return Failf("sessioninbox: empty session path");
  std::lock_guard lock(s_->mu);
  if (s_->closed) return Fail(ErrInboxClosed);
  s_->session = std::string(trimmed);
  s_->dir = store::SessionInboxDir(trimmed);
  // Until the new folder loads, the store must not show the old session's items.
  s_->man = emptyManifest(s_->runID);
  s_->readonly = false;
  QM_ASSIGN_OR_RETURN(filelock::Lock release, s_->beginDiskTransactionLocked());
  return Ok();
}

// Only sets a flag. Later changes and Rebind answer ErrInboxClosed, while Snapshot still works.
void Store::Close() {
  if (!s_) return;
  std::lock_guard lock(s_->mu);
  s_->closed = true;
}

void Store::OnChange(ChangeListener listener) {
  if (!s_ || !listener) return;
  std::lock_guard lock(s_->mu);
  s_->listeners.push_back(std::move(listener));
}

// A failed transaction is ignored, and the copy is taken from whatever man then holds. The inner
// block gives up the disk lock before the copy; mu stays held throughout.
InboxSnapshot Store::Snapshot() {
  if (!s_) return InboxSnapshot{};
  std::lock_guard lock(s_->mu);
  { auto release = s_->beginDiskTransactionLocked(); }
  return s_->snapshotLocked();
}

// The caller holds mu, and the transaction lasts as long as the returned lock. Loading comes after
// locking, because a manifest read earlier could miss another process's commit and the next write
// would undo it.
Result<filelock::Lock> Store::State::beginDiskTransactionLocked() {
  if (auto r = ensurePrivateDir(dir); !r) return Fail(Wrap(r.error(), "sessioninbox: create inbox directory"));
  // The wait is bounded, so a lock held elsewhere ends in an error instead of blocking with mu
  // held.
  auto [ctx, cancel] = WithTimeout(Background(), lockDeadline());
  auto lock = filelock::Acquire(ctx, dir + "/transaction.lock");
  cancel();
  if (!lock) return Fail(Wrap(lock.error(), "sessioninbox: acquire disk lock"));
  if (auto r = loadOrInitLocked(); !r) return Fail(r.error());
  return std::move(*lock);
}

// Needs mu and the disk lock, since recovery, migration and salvage write. The new state is built
// in a local manifest, so an error on the way leaves man as it was.
Result<> Store::State::loadOrInitLocked() {
  const std::string path = dir + "/manifest.json";
  auto bytes = readRegularFile(path, kManifestReadCap);
  if (!bytes) {
    // No manifest means an empty inbox. Nothing is written for it; the file appears with the first
    // commit.
    if (fileutil::osfile::IsNotExist(bytes.error())) {
      man = emptyManifest(runID);
      readonly = false;
      return Ok();
    }
    return Fail(Wrap(bytes.error(), "sessioninbox: read manifest"));
  }
  auto decoded = decodeManifest(*bytes);
  if (!decoded) {
    (void)quarantineFileLocked(path, "manifest-corrupt");
    // With the manifest unreadable, items are rebuilt from the blobs. The inbox starts paused and
    // is committed at once, so the next load finds a readable manifest.
    std::vector<InboxItemMeta> salvaged = salvageOrphanBlobsLocked();
    manifest m = emptyManifest(runID);
    m.Paused = true;
    m.Recovered = true;
    m.RecoveredN = static_cast<int>(salvaged.size());
    m.ItemsNull = salvaged.empty();
    m.Items = std::move(salvaged);
    readonly = false;
    return commitManifestLocked(std::move(m));
  }
  manifest m = std::move(*decoded);
  // This check precedes migration and recovery, so neither rewrites a newer manifest. The pause
  // exists in memory only, and readonly makes runChange refuse changes.
  if (m.SchemaVersion > kSchemaVersion) {
    m.Paused = true;
    man = std::move(m);
    readonly = true;
    return Ok();
  }
  bool migrated = false;
  // A key without a request hash gets one computed from its item's stored body, read against the
  // item's checksum. Keys that have a hash keep it. One failure aborts the load before man or the
  // file changes.
  if (m.SchemaVersion < kSchemaVersion) {
    for (const auto& [key, target] : m.Idempotency) {
      auto h = m.IdempotencyHashes.find(key);
      if (h != m.IdempotencyHashes.end() && !h->second.empty()) continue;
      const InboxItemMeta* item = nullptr;
      for (const InboxItemMeta& it : m.Items) {
        if (it.ID == target) {
          item = &it;
          break;
        }
      }
      if (item == nullptr) return Fail(Wrap(ErrInboxItemNotFound, "sessioninbox: migrate idempotency target"));
      auto body = readBlobLocked(itemStem(*item), item->Checksum);
      if (!body) return Fail(Wrap(body.error(), "sessioninbox: migrate idempotency body"));
      auto hash = idempotencyRequestHash(*body);
      if (!hash) return Fail(Wrap(hash.error(), "sessioninbox: migrate idempotency hash"));
      m.IdempotencyHashes[key] = *hash;
    }
    m.SchemaVersion = kSchemaVersion;
    migrated = true;
  }
  bool recovered = false;
  // An empty queue has nothing to recover, so another run's manifest without items is neither
  // paused nor rewritten.
  if (!m.RunID.empty() && m.RunID != runID && !m.Items.empty()) {
    const Time now = nowUTC();
    for (InboxItemMeta& item : m.Items) {
      if (InFlight(item.State)) {
        item.State = std::string(StateUncertain);
        item.UpdatedAt = now;
      }
    }
    m.Paused = true;
    m.Recovered = true;
    // Counts the items carried over, not just those changed: one running and one queued item give
    // 2.
    m.RecoveredN = static_cast<int>(m.Items.size());
    recovered = true;
  }
  m.RunID = runID;
  readonly = false;
  if (recovered || migrated) {
    // A failed commit leaves the state as the last transaction saw it.
    return commitManifestLocked(std::move(m));
  }
  // The new RunID stays in memory here and reaches the disk with the next commit. man is set
  // before gcOrphansLocked, which is passed no manifest.
  man = std::move(m);
  gcOrphansLocked();
  return Ok();
}

// Works on the manifest it is given, so one that is not yet committed can be measured too.
Capacity Store::State::capacityOf(const manifest& m) const {
  Capacity c;
  c.Items = static_cast<int>(m.Items.size());
  c.MaxItems = limits.MaxItems;
  for (const InboxItemMeta& item : m.Items) c.Bytes += item.ByteSize;
  c.MaxBytes = limits.MaxTotalBytes;
  c.MaxItemBytes = limits.MaxItemBytes;
  return c;
}

InboxSnapshot Store::State::snapshotLocked() const {
  InboxSnapshot s;
  s.SchemaVersion = man.SchemaVersion;
  s.Revision = man.Revision;
  s.Paused = man.Paused;
  s.Recovered = man.Recovered;
  s.RecoveredN = man.RecoveredN;
  s.Readonly = readonly;
  s.RunID = man.RunID;
  s.Items = man.Items;
  s.Capacity = capacityLocked();
  return s;
}

// The task owns copies of the listeners and the snapshot, so it needs neither mu nor the store's
// state while it runs.
void Store::State::notifyLocked(InboxSnapshot snapshot) {
  if (listeners.empty()) return;
  notifiers.Go([ls = listeners, snap = std::move(snapshot)](const Context&) {
    for (const ChangeListener& l : ls) l(snap);
  });
}

// Looks for the key among queued items first, then among receipts of finished ones. applies stays
// false when the key is unknown or empty, and the caller may go on with the request.
Result<Store::State::ReceiptAnswer> Store::State::idempotentReceiptLocked(std::string_view key,
                                                                          std::string_view request_hash) const {
  ReceiptAnswer a;
  if (key.empty()) return a;
  const std::string k(key);
  if (auto it = man.Idempotency.find(k); it != man.Idempotency.end()) {
    for (size_t i = 0; i < man.Items.size(); ++i) {
      if (man.Items[i].ID != it->second) continue;
      auto h = man.IdempotencyHashes.find(k);
      // A missing or empty stored hash matches any request; a different one means the key was
      // reused for other content.
      if (h != man.IdempotencyHashes.end() && !h->second.empty() && h->second != request_hash)
        return Fail(ErrInboxIdempotencyConflict);
      // Index i is turned into a 1-based position, so an item at index 2 reports 3.
      a.receipt = InboxReceipt{
          it->second, std::string(DispositionIdempotentHit), static_cast<int>(i + 1), man.Paused, capacityLocked(),
          true};
      a.applies = true;
      return a;
    }
  }
  auto r = man.Receipts.find(k);
  // A receipt older than kReceiptTTL counts as absent, which frees its key; at exactly that age it
  // still holds.
  if (r == man.Receipts.end() || nowUTC() - r->second.CompletedAt > kReceiptTTL) return a;
  if (r->second.RequestHash != request_hash) return Fail(ErrInboxIdempotencyConflict);
  a.receipt =
      InboxReceipt{r->second.ItemID, std::string(DispositionIdempotentHit), 0, man.Paused, capacityLocked(), true};
  a.applies = true;
  return a;
}

// True means the same request already reached this item, false that the key is free. A key tied to
// another item or another request hash is a conflict.
Result<bool> Store::State::idempotentAliasReplayLocked(std::string_view key, std::string_view request_hash,
                                                       std::string_view item_id) const {
  if (key.empty()) return false;
  const std::string k(key);
  if (auto it = man.Idempotency.find(k); it != man.Idempotency.end()) {
    auto h = man.IdempotencyHashes.find(k);
    const std::string hash = h == man.IdempotencyHashes.end() ? "" : h->second;
    if ((hash.empty() || hash == request_hash) && it->second == item_id) return true;
    return Fail(ErrInboxIdempotencyConflict);
  }
  auto r = man.Receipts.find(k);
  if (r == man.Receipts.end() || nowUTC() - r->second.CompletedAt > kReceiptTTL) return false;
  if (r->second.RequestHash == request_hash && r->second.ItemID == item_id) return true;
  return Fail(ErrInboxIdempotencyConflict);
}

// Common path of a change: lock, reload, let op build the next manifest from the fresh state, then
// commit. readonly can only be tested after the load, which sets it.
Result<> Store::State::runChange(const ChangeOp& op) {
  std::lock_guard lock(mu);
  QM_ASSIGN_OR_RETURN(filelock::Lock release, beginDiskTransactionLocked());
  if (closed) return Fail(ErrInboxClosed);
  if (readonly) return Fail(ErrInboxReadOnly);
  QM_ASSIGN_OR_RETURN(Change change, op(*this));
  // An op with nothing to change succeeds without a write, a new revision or a notification.
  if (!change.commit) return Ok();
  if (auto r = commitManifestLocked(std::move(change.next)); !r) {
    // No manifest names the new blob after a failed commit, so it is removed again.
    if (!change.new_blob.empty()) removeBlobLocked(change.new_blob);
    return r;
  }
  // Old blobs go only after the commit. Removed earlier, a crash in between would leave a manifest
  // pointing at missing bodies.
  for (const std::string& stem : change.drop_blobs) removeBlobLocked(stem);
  notifyLocked(snapshotLocked());
  return Ok();
}

}  // namespace qm::sessioninbox
