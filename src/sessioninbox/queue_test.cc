/*
 * Exercises the queue operations through the public Store methods, then checks the snapshot, the
 * manifest on disk or both. Most tests seed items in chosen states, run one operation after
 * another, and compare states, order, receipts and revision numbers. The revision serves as the
 * witness that a refused or pointless call committed nothing. Later steps in a test often build on
 * earlier ones, so their order matters.
 */
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "sessioninbox/inbox_test.h"

namespace qm::sessioninbox {
namespace {

class QueueTest : public InboxTest {
 protected:
  // Items with the given intents and states, in order, committed by this run.
  std::vector<std::string> Seed(Store& s, std::vector<std::pair<std::string, std::string>> items) {
    std::vector<std::string> ids;
    for (const auto& [intent, state] : items) {
      // Texts and keys follow the position: the third item has text "t2" and key "key2", which
      // tests use to find its receipt. Numbering restarts at each call, so a second Seed on the
      // same store would reuse keys.
      const InboxReceipt r = Add(s, "t" + std::to_string(ids.size()), "key" + std::to_string(ids.size()), intent);
      if (state != "queued") {
        // SetState checks no transition, so an item can be put straight into a state it would
        // normally reach through other operations.
        EXPECT_TRUE(s.SetState(r.ItemID, state, "why"));
      }
      ids.push_back(r.ItemID);
    }
    return ids;
  }
  // Answers "(gone)" for a missing item, so removal can be checked with the same comparison as a
  // state.
  std::string State(Store& s, const std::string& id) {
    for (const auto& item : s.Snapshot().Items) {
      if (item.ID == id) return item.State;
    }
    return "(gone)";
  }
};

TEST_F(QueueTest, NextQueuedPrefersFollowups) {
  const struct {
    std::vector<std::pair<std::string, std::string>> items;
    int want;  // index, -1 for none
  } cases[] = {
      {{{"steer", "queued"}, {"followup", "queued"}}, 1},
      {{{"steer", "queued"}}, 0},
      {{{"followup", "running"}, {"followup", "blocked"}}, -1},
  };
  int n = 0;
  for (const auto& c : cases) {
    // Each case gets its own session, since the keys made by Seed start again at key0.
    auto s = Open((tmp() / ("s" + std::to_string(n++) + ".jsonl")).string());
    ASSERT_TRUE(s);
    const auto ids = Seed(*s, c.items);
    const auto [item, ok] = s->NextQueued();
    EXPECT_EQ(ok, c.want >= 0);
    if (c.want >= 0) {
      EXPECT_EQ(item.ID, ids[c.want]);
    }
    // Pausing comes last in each case, so even the cases that had an item to offer must now offer
    // none.
    ASSERT_TRUE(s->SetPaused(true));
    EXPECT_FALSE(s->NextQueued().second) << "nothing while paused";
  }
}

TEST_F(QueueTest, StateOperationsRefuseWhatTheyMust) {
  Store s = OpenStore();
  // The positions matter below: items[4] is the uncertain item and key2 belongs to the accepted
  // steer.
  const auto ids = Seed(s, {{"followup", "queued"},
                            {"followup", "blocked"},
                            {"followup", "steer_accepted"},
                            {"followup", "running"},
                            {"followup", "uncertain"}});
  const std::string& queued = ids[0];
  const std::string& blocked = ids[1];
  const std::string& accepted = ids[2];
  const std::string& running = ids[3];
  const std::string& uncertain = ids[4];
  // The operations are stored as functions so that they run in the loop, after the revision has
  // been noted.
  const struct {
    std::string name;
    std::function<Result<>()> op;
    Error want;
  } refusals[] = {
      {"claim blocked", [&] { return s.ClaimItem(blocked); }, ErrInboxItemState},
      {"claim missing", [&] { return s.ClaimItem("nope"); }, ErrInboxItemNotFound},
      {"retry queued", [&] { return s.RetryItem(queued); }, ErrInboxItemState},
      {"ack queued", [&] { return s.AckDequeue(queued); }, ErrInboxItemState},
      {"move running", [&] { return s.MoveItem(running, 0); }, ErrInboxItemState},
      {"delete accepted steer", [&] { return s.DeleteItem(accepted); }, ErrInboxItemState},
      {"cancel queued", [&] { return s.CancelAcceptedSteer(queued); }, ErrInboxItemState},
      {"convert with blank", [&] { return s.ConvertIntent(" " + queued, "steer"); }, ErrInboxItemNotFound},
      {"convert running", [&] { return s.ConvertIntent(running, "steer"); }, ErrInboxItemState},
  };
  const int64_t rev = s.Snapshot().Revision;
  for (const auto& c : refusals) {
    auto r = c.op();
    ASSERT_FALSE(r) << c.name;
    EXPECT_TRUE(Is(r.error(), c.want)) << c.name << ": " << r.error().Message();
  }
  EXPECT_EQ(s.Snapshot().Revision, rev) << "a refusal writes nothing";

  // The item itself is acceptable to SetState; it is the commit that rejects the unknown state.
  // The next check shows that the state in memory did not change either.
  auto ack = s.SetState(queued, "acknowledged", "");
  ASSERT_FALSE(ack);
  EXPECT_EQ(ack.error().Message(), "sessioninbox: invalid manifest: invalid inbox item intent or state");
  EXPECT_EQ(State(s, queued), "queued");

  // The blanks around the id show that RetryItem trims it, in contrast to the ConvertIntent
  // refusal above.
  ASSERT_TRUE(s.RetryItem(" " + uncertain + " "));
  const auto items = s.Snapshot().Items;
  EXPECT_EQ(items[4].State, "queued");
  EXPECT_EQ(items[4].BlockReason, "");
  // The call succeeds but the wrong case counts as followup, so the intent does not change.
  ASSERT_TRUE(s.ConvertIntent(queued, "STEER"));
  EXPECT_EQ(s.Snapshot().Items[0].Intent, "followup");
  ASSERT_TRUE(s.ConvertIntent(queued, "steer"));
  EXPECT_EQ(s.Snapshot().Items[0].Intent, "steer");
  ASSERT_TRUE(s.CancelAcceptedSteer(accepted));
  EXPECT_EQ(OnDisk().Receipts.at("key2").Disposition, "cancelled");
}

TEST_F(QueueTest, ClaimAndAckLeaveReceipts) {
  Store s = OpenStore();
  ASSERT_TRUE(s.SetPaused(true));
  // An id that exists nowhere makes the order visible: had the lookup come first, the error would
  // be ErrInboxItemNotFound.
  EXPECT_TRUE(Is(s.ClaimItem("does-not-exist").error(), ErrInboxPaused)) << "paused comes before the lookup";
  ASSERT_TRUE(s.SetPaused(false));
  const InboxReceipt r = Add(s, "x", "K");
  ASSERT_TRUE(s.ClaimItem(r.ItemID));
  EXPECT_EQ(s.Snapshot().Items[0].State, "running");
  ASSERT_TRUE(s.AckDequeue(r.ItemID));
  const manifest m = OnDisk();
  EXPECT_TRUE(m.Items.empty());
  EXPECT_EQ(m.Receipts.at("K").Disposition, "acknowledged");
  EXPECT_EQ(m.Receipts.at("K").ItemID, r.ItemID);
  // The key has moved from the live map to the receipts, so it is held in one place only.
  EXPECT_FALSE(m.Idempotency.contains("K"));
  // The blob is named after the item id and must go with the item.
  EXPECT_FALSE(std::filesystem::exists(inbox() + "/blobs/" + r.ItemID + ".json"));

  // The same request again is answered from the receipt; other input conflicts.
  auto again = s.Enqueue(Req("x", "K"));
  ASSERT_TRUE(again);
  EXPECT_EQ(again->Disposition, "idempotent_hit");
  // The item is no longer in the queue, so the answer from the receipt carries position 0.
  EXPECT_EQ(again->Position, 0);
  EXPECT_EQ(again->ItemID, r.ItemID);
  EXPECT_TRUE(Is(s.Enqueue(Req("y", "K")).error(), ErrInboxIdempotencyConflict));
}

TEST_F(QueueTest, ReceiptsAnswerForSevenDays) {
  FakeClock clock;
  // The store takes its time from the process default clock, so replacing that is enough; it is
  // done before the store is opened.
  ScopedDefaultClock use(clock);
  Store s = OpenStore();
  const InboxReceipt r = Add(s, "x", "K");
  ASSERT_TRUE(s.ClaimItem(r.ItemID));
  ASSERT_TRUE(s.AckDequeue(r.ItemID));
  clock.Advance(std::chrono::hours(24 * 7));
  // Different text is sent on purpose: a conflict can only arise while the receipt still holds the
  // old request's hash, and it enqueues nothing that would disturb the next step.
  EXPECT_TRUE(Is(s.Enqueue(Req("y", "K")).error(), ErrInboxIdempotencyConflict)) << "exactly 7 days still answers";
  // One nanosecond past the limit the receipt no longer counts, and the same key starts a new
  // item.
  clock.Advance(1ns);
  auto fresh = s.Enqueue(Req("y", "K"));
  ASSERT_TRUE(fresh);
  EXPECT_EQ(fresh->Disposition, "queued_followup");
  EXPECT_NE(fresh->ItemID, r.ItemID);
}

TEST_F(QueueTest, DeleteRecordsReceipt) {
  Store s = OpenStore();
  const InboxReceipt r = Add(s, "x", "K");
  // The item is still queued, so no claim is needed before deleting it.
  ASSERT_TRUE(s.DeleteItem(r.ItemID));
  const manifest m = OnDisk();
  EXPECT_EQ(m.Receipts.at("K").Disposition, "deleted");
  EXPECT_FALSE(m.Idempotency.contains("K"));
  EXPECT_FALSE(m.IdempotencyHashes.contains("K"));
}

TEST_F(QueueTest, MoveClamps) {
  Store s = OpenStore();
  const auto ids = Seed(s, {{"followup", "queued"},
                            {"followup", "queued"},
                            {"followup", "queued"},
                            {"followup", "queued"},
                            {"followup", "queued"}});
  auto order = [&] {
    std::vector<std::string> out;
    for (const auto& item : s.Snapshot().Items) out.push_back(item.ID);
    return out;
  };
  ASSERT_TRUE(s.MoveItem(ids[2], -3));
  EXPECT_EQ(order(), (std::vector<std::string>{ids[2], ids[0], ids[1], ids[3], ids[4]}));
  // 99 is cut to 4, the last index of five items.
  ASSERT_TRUE(s.MoveItem(ids[2], 99));
  EXPECT_EQ(order(), (std::vector<std::string>{ids[0], ids[1], ids[3], ids[4], ids[2]}));
  // The item stands at index 2 after the two moves above, so this is a move of one place towards
  // the front.
  ASSERT_TRUE(s.MoveItem(ids[3], 1));
  EXPECT_EQ(order(), (std::vector<std::string>{ids[0], ids[3], ids[1], ids[4], ids[2]}));
  const int64_t rev = s.Snapshot().Revision;
  ASSERT_TRUE(s.MoveItem(ids[3], 1));
  EXPECT_EQ(s.Snapshot().Revision, rev) << "a move to its own place commits nothing";
}

TEST_F(QueueTest, PauseFlags) {
  Store s = OpenStore();
  ASSERT_TRUE(s.SetPaused(true));
  const int64_t rev = s.Snapshot().Revision;
  ASSERT_TRUE(s.SetPaused(true));
  // Pausing twice commits once.
  EXPECT_EQ(s.Snapshot().Revision, rev);

  ASSERT_TRUE(s.ForcePause(true, 3));
  EXPECT_EQ(s.Snapshot().RecoveredN, 3);
  ASSERT_TRUE(s.ForcePause(true, 0));
  EXPECT_EQ(s.Snapshot().RecoveredN, 3) << "a count of 0 leaves it";
  // Without the recovered flag the count of 5 is ignored.
  ASSERT_TRUE(s.ForcePause(false, 5));
  EXPECT_EQ(s.Snapshot().RecoveredN, 3);
  // Each of the three ForcePause calls above adds one revision, although the inbox was already
  // paused.
  EXPECT_EQ(s.Snapshot().Revision, rev + 3) << "ForcePause commits even without a change";
  ASSERT_TRUE(s.SetPaused(false));
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_FALSE(snap.Recovered);
  EXPECT_EQ(snap.RecoveredN, 0);
  s.Close();
  EXPECT_TRUE(Is(s.ForcePause(true, 1).error(), ErrInboxClosed));
}

TEST_F(QueueTest, DiscardOwned) {
  Store s = OpenStore();
  auto add = [&](std::string_view key, std::string_view source) {
    EnqueueRequest req = Req(key, key);
    req.Source = std::string(source);
    return s.Enqueue(req)->ItemID;
  };
  const std::string a = add("ka", "W");
  const std::string b = add("kb", "D");
  ASSERT_TRUE(s.ClaimItem(b));
  // The running item b has another source, so it neither blocks the call nor is touched by it; the
  // blank id is dropped.
  ASSERT_TRUE(s.DiscardPendingItemsOwned({a, " ", b}, "W"));
  EXPECT_EQ(State(s, a), "(gone)");
  EXPECT_EQ(State(s, b), "running");
  EXPECT_EQ(OnDisk().Receipts.at("ka").Disposition, "discarded");

  const std::string c = add("kc", "W");
  const std::string d = add("kd", "W");
  ASSERT_TRUE(s.ClaimItem(d));
  // Here both items belong to the owner and d is running, so c must survive as well.
  EXPECT_TRUE(Is(s.DiscardPendingItemsOwned({c, d}, "W").error(), ErrInboxItemState));
  EXPECT_EQ(State(s, c), "queued") << "nothing is removed";

  s.Close();
  // Lists without a usable id are answered before the store is looked at, which is why these
  // succeed after Close.
  EXPECT_TRUE(s.DiscardPendingItems({}));
  EXPECT_TRUE(s.DiscardPendingItems({"  "}));
}

TEST_F(QueueTest, RecoverOrphans) {
  Store s = OpenStore();
  const auto ids = Seed(s, {{"followup", "running"}, {"steer", "steer_consumed"}, {"followup", "queued"}});
  const std::string before = testing::ReadFile(manifestPath());
  // Both in-flight items are claimed as owned and the queued one does not count, so the manifest
  // must stay the same byte for byte.
  auto none = s.RecoverOrphanedInFlight({ids[0], ids[1]});
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, 0);
  EXPECT_EQ(testing::ReadFile(manifestPath()), before);

  // The second id has a leading blank, so the consumed steer counts as orphaned while the running
  // item stays owned.
  auto got = s.RecoverOrphanedInFlight({ids[0], "", " " + ids[1]});
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, 1) << "an id with blanks does not match";
  const InboxSnapshot snap = s.Snapshot();
  EXPECT_EQ(snap.Items[0].State, "running");
  EXPECT_EQ(snap.Items[1].State, "uncertain");
  EXPECT_EQ(snap.Items[1].BlockReason, "in-flight owner is no longer active");
  EXPECT_EQ(snap.Items[2].State, "queued");
  EXPECT_TRUE(snap.Paused);
  EXPECT_TRUE(snap.Recovered);
  EXPECT_EQ(snap.RecoveredN, 1);

  // The count never passes the number of items.
  ASSERT_TRUE(s.ForcePause(true, 3));
  // Nobody owns anything now, yet only the running item is left in flight, as the other is already
  // uncertain. The sum of 3 and 1 is held at 3, the number of items.
  auto more = s.RecoverOrphanedInFlightOwnedBy([](std::string_view) { return false; });
  ASSERT_TRUE(more);
  EXPECT_EQ(*more, 1);
  EXPECT_EQ(s.Snapshot().RecoveredN, 3);
}

TEST_F(QueueTest, RecoverOnReadOnlyChangesNothing) {
  manifest m = emptyManifest("later");
  // One above kSchemaVersion, which makes the store open read-only.
  m.SchemaVersion = 3;
  InboxItemMeta item;
  item.ID = "r";
  item.Intent = "followup";
  // The item must be in flight: without an orphan, recovery would return 0 before it reached the
  // read-only check.
  item.State = "running";
  m.Items.push_back(item);
  WriteManifest(m);
  Store s = OpenStore();
  auto r = s.RecoverOrphanedInFlight({});
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ErrInboxReadOnly));
  EXPECT_EQ(OnDisk().Items[0].State, "running");
}

}  // namespace
}  // namespace qm::sessioninbox
