// Creating items and reading or replacing their bodies.
#include "sessioninbox/inbox_internal.h"
#include "text/strings.h"

namespace qm::sessioninbox {
namespace {

using Change = Store::State::Change;

bool HasInvocation(const PromptEnvelope& e) { return e.Invocation.has_value() || !e.Invocations.empty(); }

bool Blank(std::string_view s) { return text::TrimSpace(s).empty(); }

int FindItemIndex(const manifest& m, std::string_view id) {
  for (size_t i = 0; i < m.Items.size(); ++i) {
    if (m.Items[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

// Adds up the sizes recorded in the manifest, so the limit checks need not open a blob.
int64_t TotalBytes(const manifest& m) {
  int64_t n = 0;
  for (const InboxItemMeta& item : m.Items) n += item.ByteSize;
  return n;
}

}  // namespace

// Completing, encoding and hashing need no store state and are done before runChange. The callback
// then looks for a repeat, checks the limits, writes the blob and returns a changed copy of the
// manifest to commit; a Change without commit set leaves the manifest as it is.
Result<InboxReceipt> Store::Enqueue(const EnqueueRequest& req) {
  if (!s_) return Fail(ErrInboxClosed);
  const PromptEnvelope env = completeEnqueueEnvelope(req.Envelope);
  if (Blank(env.DisplayText) && Blank(env.RawText) && Blank(env.SubmitText) && !HasInvocation(env))
    return Fail(ErrInboxEmptyBody);
  // Any intent other than steer, including an empty or unknown one, becomes followup.
  const std::string intent(req.Intent == IntentSteer ? IntentSteer : IntentFollowup);
  // A key on the request wins over the one in the envelope. It is trimmed, so "k " and "k" are the
  // same key, and a blank one counts as not given.
  const std::string key = Blank(req.Idempotency) ? env.IdempotencyKey : std::string(text::TrimSpace(req.Idempotency));
  if (!key.empty() && !validIdempotencyKey(key)) return Failf("sessioninbox: invalid idempotency key");
  const std::string source = Blank(req.Source) ? env.Source : std::string(text::TrimSpace(req.Source));
  QM_ASSIGN_OR_RETURN(EncodedEnvelope body, encodeEnvelope(env));
  // The request's Intent is not part of the hash, so sending the same body and key with another
  // intent is still a repeat.
  QM_ASSIGN_OR_RETURN(std::string request_hash, idempotencyRequestHash(env));

  InboxReceipt receipt;
  auto done = s_->runChange([&](State& st) -> Result<Change> {
    // Comes before the limit checks, so a retry of an accepted enqueue gets its answer even when
    // the inbox is full.
    QM_ASSIGN_OR_RETURN(State::ReceiptAnswer hit, st.idempotentReceiptLocked(key, request_hash));
    if (hit.applies) {
      receipt = hit.receipt;
      return Change{};
    }
    if (body.size > st.limits.MaxItemBytes) return Fail(ErrInboxItemTooLarge);
    // Compares the count before adding, hence >=: with a limit of 2 and 2 items stored, a third is
    // refused. The byte checks include the new body, hence >: 50 stored plus 50 new passes a limit
    // of 100.
    if (static_cast<int64_t>(st.man.Items.size()) >= st.limits.MaxItems) return Fail(ErrInboxItemLimit);
    if (TotalBytes(st.man) + body.size > st.limits.MaxTotalBytes) return Fail(ErrInboxByteLimit);
    const Time now = nowUTC();
    InboxItemMeta item;
    item.ID = newRandomID();
    item.SessionID = Blank(req.SessionID) ? agentBranchID(st.session) : req.SessionID;
    item.Intent = intent;
    item.State = std::string(StateQueued);
    item.Revision = st.man.Revision + 1;
    item.BlobName = item.ID;
    item.Source = source;
    item.CreatedAt = now;
    item.UpdatedAt = now;
    item.Preview = PreviewText(env.DisplayText, kItemPreviewLimit);
    item.ByteSize = body.size;
    item.Checksum = body.checksum;
    item.Idempotency = key;
    item.Refs = refSummaries(env.Refs);
    item.RunID = st.runID;
    // The blob must be on disk before the manifest that names it is committed. In the other order
    // a process killed in between would leave an item without a body.
    QM_TRY(st.writeBlobLocked(item.ID, body.bytes));
    Change c;
    c.commit = true;
    c.new_blob = item.ID;
    c.next = st.man.clone();
    c.next.ItemsNull = false;
    // Copied because the next line moves item away, while the key map and the receipt still need
    // the id.
    const std::string id = item.ID;
    c.next.Items.push_back(std::move(item));
    if (!key.empty()) {
      c.next.Idempotency[key] = id;
      c.next.IdempotencyHashes[key] = request_hash;
    }
    receipt.ItemID = id;
    receipt.Disposition = std::string(DispositionQueuedFollowup);
    // Positions count from 1 and the new item is last, so its position is the item count, whatever
    // state the items before it are in.
    receipt.Position = static_cast<int>(c.next.Items.size());
    receipt.Paused = c.next.Paused;
    receipt.Capacity = st.capacityOf(c.next);
    return c;
  });
  // The callback fills receipt before the commit, so it may be handed out only once runChange has
  // succeeded.
  if (!done) return Fail(done.error());
  return receipt;
}

// Answers with a pair so that a body that can't be read still comes with its metadata. Failures
// before the item is found return an empty InboxItemMeta.
std::pair<InboxItemMeta, Result<PromptEnvelope>> Store::ReadItem(std::string_view raw_id) {
  if (!s_) return {InboxItemMeta{}, Fail(ErrInboxClosed)};
  const std::string id(text::TrimSpace(raw_id));
  std::lock_guard lock(s_->mu);
  // The handle stays in scope until the return, so the item lookup and the blob read belong to the
  // same disk transaction.
  auto release = s_->beginDiskTransactionLocked();
  if (!release) return {InboxItemMeta{}, Fail(release.error())};
  if (s_->closed) return {InboxItemMeta{}, Fail(ErrInboxClosed)};
  const int i = FindItemIndex(s_->man, id);
  if (i < 0) return {InboxItemMeta{}, Fail(ErrInboxItemNotFound)};
  const InboxItemMeta item = s_->man.Items[i];
  auto body = s_->readBlobLocked(itemStem(item), item.Checksum);
  if (!body) return {item, Fail(body.error())};
  return {item, std::move(*body)};
}

Result<InboxItemMeta> Store::UpdateItem(std::string_view id, const PromptEnvelope& envelope) {
  return UpdateItemWithIdempotency(id, "", envelope, PromptEnvelope{});
}

Result<InboxItemMeta> Store::UpdateItemWithIdempotency(std::string_view raw_id, std::string_view raw_key,
                                                       const PromptEnvelope& envelope, const PromptEnvelope& request) {
  if (!s_) return Fail(ErrInboxClosed);
  const std::string id(text::TrimSpace(raw_id));
  const std::string key(text::TrimSpace(raw_key));
  if (!key.empty() && !validIdempotencyKey(key)) return Failf("sessioninbox: invalid idempotency key");
  // An edit is trimmed but not completed, so SubmitText is not filled from the other texts, and an
  // edit with only DisplayText is refused as empty.
  const PromptEnvelope env = normalizeEnvelope(envelope);
  if (Blank(env.SubmitText) && !HasInvocation(env)) return Fail(ErrInboxEmptyBody);
  QM_ASSIGN_OR_RETURN(EncodedEnvelope body, encodeEnvelope(env));
  std::string request_hash;
  if (!key.empty()) {
    // Hashes the caller's request and not the resulting body. In an append, a retry is recognised
    // by the text to be added, whatever merged envelope comes with it.
    QM_ASSIGN_OR_RETURN(request_hash, idempotencyRequestHash(completeEnqueueEnvelope(request)));
  }

  InboxItemMeta result;
  std::string old_stem;
  std::string new_stem;
  auto done = s_->runChange([&](State& st) -> Result<Change> {
    const int i = FindItemIndex(st.man, id);
    if (i < 0) return Fail(ErrInboxItemNotFound);
    // Checked before the replay lookup, so repeating an applied update also fails once the item
    // has left the pending states.
    if (!isPendingState(st.man.Items[i].State)) return Fail(ErrInboxItemState);
    QM_ASSIGN_OR_RETURN(bool replay, st.idempotentAliasReplayLocked(key, request_hash, id));
    if (replay) {
      result = st.man.Items[i];
      return Change{};
    }
    if (body.size > st.limits.MaxItemBytes) return Fail(ErrInboxItemTooLarge);
    // The old body is being replaced, so its size is taken off first: 100 stored, 60 of them this
    // item's, and a new body of 80 make 120.
    if (TotalBytes(st.man) - st.man.Items[i].ByteSize + body.size > st.limits.MaxTotalBytes)
      return Fail(ErrInboxByteLimit);
    // The new body gets a name of its own, so the old blob stays whole and readable for as long as
    // the committed manifest points to it.
    new_stem = id + "." + newRandomID();
    QM_TRY(st.writeBlobLocked(new_stem, body.bytes));
    Change c;
    c.commit = true;
    c.new_blob = new_stem;
    c.next = st.man.clone();
    // The index found in st.man also holds for c.next, because clone keeps the items in order.
    InboxItemMeta& item = c.next.Items[i];
    // Must be read before BlobName changes, or the old blob's name would be lost and the new one
    // would be dropped in its place.
    old_stem = itemStem(item);
    item.BlobName = new_stem;
    item.ByteSize = body.size;
    item.Checksum = body.checksum;
    item.Preview = PreviewText(env.DisplayText, kItemPreviewLimit);
    item.Refs = refSummaries(env.Refs);
    item.UpdatedAt = nowUTC();
    item.Revision = st.man.Revision + 1;
    if (!key.empty()) {
      c.next.Idempotency[key] = id;
      c.next.IdempotencyHashes[key] = request_hash;
    }
    // A new body may remove the reason for the block, so the item is queued again. Other pending
    // states, such as uncertain, are kept.
    if (item.State == StateBlocked) {
      item.State = std::string(StateQueued);
      item.BlockReason.clear();
    }
    result = item;
    if (old_stem != new_stem) c.drop_blobs.push_back(old_stem);
    return c;
  });
  if (!done) return Fail(done.error());
  return result;
}

}  // namespace qm::sessioninbox
