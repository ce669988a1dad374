/*
 * Drives the store through its public calls and checks both the snapshots it returns and the files
 * it leaves behind. Many tests plant a manifest on disk first, then open or reuse a store, because
 * each snapshot or change reloads that file. Between them they cover recovery, migration,
 * read-only mode, lock timeouts, rebinding, listeners and the order of writes. Revision numbers
 * serve as the count of commits, so an unchanged revision shows that nothing was written.
 */
#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/context.h"
#include "filelock/filelock.h"
#include "fileutil/atomic.h"
#include "sessioninbox/inbox_test.h"

namespace qm::sessioninbox {
namespace {

using ::testing::HasSubstr;

class StoreTest : public InboxTest {};

// Loading a missing manifest must not create one. The items must come out as an empty JSON array,
// not null.
TEST_F(StoreTest, OpenMakesFolderAndLockButNoManifest) {
  Store s = OpenStore();
  EXPECT_TRUE(std::filesystem::exists(inbox() + "/transaction.lock"));
  EXPECT_FALSE(std::filesystem::exists(manifestPath()));
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Revision, 0);
  EXPECT_EQ(snap.SchemaVersion, 2);
  EXPECT_THAT(*SnapshotJSON(snap), HasSubstr("\"items\":[]"));
  EXPECT_EQ(s.Dir(), inbox());
  EXPECT_EQ(s.SessionPath(), session());
  EXPECT_EQ(Open("  ").error().Message(), "sessioninbox: empty session path");
}

TEST_F(StoreTest, LimitsDefaults) {
  const struct {
    Limits in;
    // Only the item limit varies. The byte limits are 0 in each case and must give 4 * 1024 * 1024
    // = 4194304 and 64 * 1024 * 1024 = 67108864.
    int items;
  } cases[] = {{{0, 0, 0}, 64}, {{-5, 0, 0}, 64}, {{1, 0, 0}, 1}};
  for (const auto& c : cases) {
    auto s = Open(session(), c.in);
    ASSERT_TRUE(s);
    const Capacity cap = s->Snapshot().Capacity;
    EXPECT_EQ(cap.MaxItems, c.items);
    EXPECT_EQ(cap.MaxItemBytes, 4194304);
    EXPECT_EQ(cap.MaxBytes, 67108864);
  }
}

TEST_F(StoreTest, NewerSchemaIsReadOnly) {
  manifest m = emptyManifest("later-build");
  InboxItemMeta item;
  item.ID = "a";
  item.Intent = "followup";
  item.State = "parked";  // a state this build does not know
  m.Items.push_back(item);
  // One above the schema version 2 that this build writes.
  m.SchemaVersion = 3;
  WriteManifest(m);
  // The raw bytes are kept, so the last check catches even a rewrite with equal content but
  // different formatting.
  const std::string before = testing::ReadFile(manifestPath());
  Store s = OpenStore();
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_TRUE(snap.Readonly);
  EXPECT_TRUE(snap.Paused);
  EXPECT_EQ(snap.SchemaVersion, 3);
  EXPECT_TRUE(Is(s.Enqueue(Req("x")).error(), ErrInboxReadOnly));
  EXPECT_EQ(s.SetPaused(false).error().Message(), "inbox schema is newer and is read-only");
  // ForcePause differs from SetPaused here: it reports success although the file stays as it is.
  EXPECT_TRUE(s.ForcePause(true, 1)) << "pausing a read-only inbox succeeds without writing";
  EXPECT_FALSE(s.NextQueued().second);
  EXPECT_EQ(testing::ReadFile(manifestPath()), before);
}

// The planted revision 7 becomes 8 through the single commit that recovery makes. That commit also
// stores this run's id, so the next load sees its own run and does not recover again.
TEST_F(StoreTest, AnotherRunsInFlightItemsBecomeUncertain) {
  manifest m = emptyManifest("other-run");
  for (auto [id, state] : {std::pair{"r", "running"}, std::pair{"q", "queued"}}) {
    InboxItemMeta item;
    item.ID = id;
    item.Intent = "followup";
    item.State = state;
    m.Items.push_back(item);
  }
  m.Revision = 7;
  WriteManifest(m);
  Store s = OpenStore();
  InboxSnapshot snap = s.Snapshot();
  EXPECT_TRUE(snap.Paused);
  EXPECT_TRUE(snap.Recovered);
  // Both items count, although only the running one changed state.
  EXPECT_EQ(snap.RecoveredN, 2);
  EXPECT_EQ(snap.Revision, 8);
  EXPECT_EQ(snap.Items[0].State, "uncertain");
  EXPECT_EQ(snap.Items[1].State, "queued");
  EXPECT_EQ(OnDisk().RunID, processRunID());
  EXPECT_EQ(s.Snapshot().Revision, 8) << "loading again in the same run changes nothing";
}

// Checks the id on disk: a load without items or migration adopts this run's id in memory only.
TEST_F(StoreTest, AnotherRunsEmptyQueueIsLeftAlone) {
  manifest m = emptyManifest("other-run");
  m.Revision = 3;
  WriteManifest(m);
  Store s = OpenStore();
  EXPECT_FALSE(s.Snapshot().Paused);
  EXPECT_EQ(OnDisk().RunID, "other-run") << "not rewritten";
}

// Turns a fresh manifest back into version 1 by dropping its hashes, then lets the next load
// restore them.
TEST_F(StoreTest, VersionOneGainsItsHashes) {
  Store s = OpenStore();
  const InboxReceipt r = Add(s, "x", "k");
  manifest m = OnDisk();
  m.SchemaVersion = 1;
  m.IdempotencyHashes.clear();
  // With this run's id in the file recovery stays out, so the revision rises by one for migration
  // alone.
  m.RunID = processRunID();
  WriteManifest(m);
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Revision, m.Revision + 1);
  const manifest up = OnDisk();
  EXPECT_EQ(up.SchemaVersion, 2);
  EXPECT_EQ(up.IdempotencyHashes.at("k"), "4eea811620c15834077c7800ae44e945bf89b92217342a4057eb42471498a8df");

  // A body that no longer matches fails the transaction and leaves the file.
  WriteManifest(m);
  // The manifest still carries the checksum of the old body, so reading the blob fails before a
  // hash is made from it.
  testing::WriteFile(inbox() + "/blobs/" + r.ItemID + ".json", "{\"submitText\":\"y\"}", 0600);
  auto next = s.SetPaused(true);
  ASSERT_FALSE(next);
  EXPECT_EQ(next.error().Message(), "sessioninbox: migrate idempotency body: sessioninbox: blob checksum mismatch");
  // SetPaused never reached its own change, and the file is still the old version.
  EXPECT_EQ(OnDisk().SchemaVersion, 1);
}

TEST_F(StoreTest, LockHeldPastTheDeadline) {
  Store s = OpenStore();
  Add(s, "x");
  // Shortens the wait, since both SetPaused and Snapshot below have to run into the deadline.
  ScopedLockDeadline shorter(100ms);
  auto held = filelock::Acquire(Background(), inbox() + "/transaction.lock");
  ASSERT_TRUE(held);
  auto r = s.SetPaused(true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "sessioninbox: acquire disk lock: acquire file lock: context deadline exceeded");
  // The snapshot cannot get the lock either. It shows the item from the last load, and no pause,
  // because the failed change left no trace in memory.
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Items.size(), 1u) << "answered from memory";
  EXPECT_FALSE(snap.Paused);
}

TEST_F(StoreTest, RebindShowsOnlyTheNewSession) {
  Store s = OpenStore();
  Add(s, "x");
  const std::string other = (tmp() / "other.jsonl").string();
  ASSERT_TRUE(s.Rebind(other));
  EXPECT_TRUE(s.Snapshot().Items.empty());
  EXPECT_EQ(s.Dir(), (tmp() / "other.inbox").string());

  // A new folder that cannot load still never shows the previous items.
  ASSERT_TRUE(s.Rebind(session()));
  EXPECT_EQ(s.Snapshot().Items.size(), 1u);
  const std::filesystem::path bad = tmp() / "bad.inbox";
  // A directory is not a missing file, so the load fails instead of starting an empty inbox.
  std::filesystem::create_directories(bad / "manifest.json");  // a folder where the file should be
  auto r = s.Rebind((tmp() / "bad.jsonl").string());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("sessioninbox: read manifest: refusing non-regular file"));
  // Snapshot tries the bad folder again, fails, and falls back on the empty manifest that Rebind
  // put in place.
  EXPECT_TRUE(s.Snapshot().Items.empty());
  EXPECT_FALSE(s.NextQueued().second);

  s.Close();
  // The path itself loads well, as shown above, so the refusal comes from the closed flag.
  EXPECT_TRUE(Is(s.Rebind(session()).error(), ErrInboxClosed));
  EXPECT_EQ(s.Snapshot().SchemaVersion, 2) << "a closed store still answers";
}

// A default-constructed store has no state, so each call must answer before touching it: changes
// with ErrInboxClosed, queries with empty values.
TEST_F(StoreTest, MissingStoreIsClosed) {
  Store none;
  EXPECT_TRUE(Is(none.ClaimItem("a").error(), ErrInboxClosed));
  EXPECT_TRUE(Is(none.Enqueue({}).error(), ErrInboxClosed));
  EXPECT_TRUE(Is(none.ReadItem("a").second.error(), ErrInboxClosed));
  EXPECT_TRUE(Is(none.RecoverOrphanedInFlight({}).error(), ErrInboxClosed));
  EXPECT_FALSE(none.NextQueued().second);
  EXPECT_EQ(none.Dir(), "");
  EXPECT_EQ(none.Snapshot().Revision, 0);
  EXPECT_TRUE(none.DiscardPendingItems({" "})) << "no usable id: nothing to do";
}

TEST_F(StoreTest, ListenersRunOutsideTheLockAndMayCallBack) {
  Store s = OpenStore();
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int64_t> seen;
  s.OnChange([&](const InboxSnapshot& snap) {
    // Calling back into the store from a listener must not deadlock.
    const InboxSnapshot again = s.Snapshot();
    std::lock_guard lock(mu);
    // The two tasks may finish in either order, and the first may already see revision 2 in its
    // second snapshot. Taking the larger value, sorting, and checking only the last one makes the
    // result independent of timing.
    seen.push_back(std::max(snap.Revision, again.Revision));
    cv.notify_all();
  });
  Add(s, "x");
  ASSERT_TRUE(s.SetPaused(true));
  std::unique_lock lock(mu);
  // One notification comes from the enqueue at revision 1 and one from the pause at revision 2.
  ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return seen.size() == 2; }));
  std::sort(seen.begin(), seen.end());
  EXPECT_EQ(seen.back(), 2);
  lock.unlock();
  // Nothing changed: no notification for a no-op.
  ASSERT_TRUE(s.SetPaused(true));
}

// Records named write steps and renames in one list, so their relative order can be compared.
TEST_F(StoreTest, CommitWritesBlobBeforeTheManifest) {
  Store s = OpenStore();
  std::vector<std::string> steps;
  std::mutex mu;
  ScopedWriteSteps record([&](std::string_view step) {
    std::lock_guard lock(mu);
    steps.emplace_back(step);
  });
  // The seam notes the target name and then does the real rename, so the commit still takes
  // effect.
  fileutil::ScopedMoveSeams renames([&](const std::filesystem::path& from, const std::filesystem::path& to) {
    {
      std::lock_guard lock(mu);
      steps.push_back("rename " + to.filename().string());
    }
    return fileutil::SystemRename(from, to);
  });
  const InboxReceipt r = Add(s, "x");
  // The body is synced and linked into its folder before the manifest is encoded. A crash before
  // the rename therefore leaves an unreferenced blob, not an item without a body.
  const std::vector<std::string> want = {"blob-temp-synced", "blob-linked",          "blobs-dir-synced",
                                         "manifest-encoded", "rename manifest.json", "manifest-committed"};
  EXPECT_EQ(steps, want);
  // Drops the enqueue steps, leaving those of the claim and the dequeue.
  steps.clear();
  ASSERT_TRUE(s.ClaimItem(r.ItemID));
  ASSERT_TRUE(s.AckDequeue(r.ItemID));
  EXPECT_EQ(steps.back(), "blob-removed") << "a blob goes only after the manifest that drops it";
}

}  // namespace
}  // namespace qm::sessioninbox
