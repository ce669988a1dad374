/*
 * Drives a runtime owner through the effects it accounts for: sent messages, provider submits,
 * file writes and host streams. Recording calls leave receipts, which are read back by id and
 * which the recoverability and resume decisions are checked against. The generation published on
 * the gate decides where a file write or a host stream belongs, so those tests publish first.
 * Receipts are held for a bounded number of generations, and eviction also releases the once-only
 * message records and the stored file priors.
 */
#include "extension/runtime.h"

#include <fstream>
#include <sstream>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::extension {
namespace {

using ::testing::ElementsAre;

TEST(RuntimeOwnerTest, SentMessagesAreRecordedOncePerGenerationUntilEvicted) {
  auto o = NewRuntimeOwner();
  EXPECT_TRUE(o->RecordMessageSentOnce(5, "turn-5-1", "control"));
  EXPECT_FALSE(o->RecordMessageSentOnce(5, "turn-5-1", "control"));
  EXPECT_TRUE(o->RecordMessageSentOnce(6, "turn-5-1", "control"));  // stored as "#gen-6"
  auto r = o->Receipts->Get("message-sent:turn-5-1");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Owner, "control");
  EXPECT_EQ(r->Component, "turn-5-1");
  EXPECT_EQ(r->Class, EffectClass::kIrreversible);
  EXPECT_EQ(r->CompensationStatus, "not_applicable");
  EXPECT_TRUE(o->Receipts->Get("message-sent:turn-5-1#gen-6"));

  // Once 32 newer generations push 5 out, its message may be recorded again.
  for (uint64_t g = 7; g < 7 + 30; ++g) o->RecordMessageSent(g, "m", "control");
  // Generations 5 and 6 plus 7 to 36 make exactly 32, so 5 is still remembered here. Generation
  // 100 is the 33rd and pushes out the oldest.
  EXPECT_FALSE(o->RecordMessageSentOnce(5, "turn-5-1", "control"));
  o->RecordMessageSent(100, "m", "control");
  EXPECT_FALSE(o->Receipts->Get("message-sent:turn-5-1"));
  EXPECT_TRUE(o->RecordMessageSentOnce(5, "turn-5-1", "control"));

  MessageSendGuard guard;
  EXPECT_TRUE(guard.TryRecord(1, ""));
  // An empty message id cannot identify a duplicate, so it is accepted again.
  EXPECT_TRUE(guard.TryRecord(1, ""));
  EXPECT_TRUE(guard.TryRecord(2, "a"));
  guard.ForgetReceipt({.ID = "message-sent:a#gen-2", .Generation = 2});
  EXPECT_TRUE(guard.TryRecord(2, "a"));
  // This receipt shares the name and generation but is of another kind, so it must not release the
  // message's entry.
  guard.ForgetReceipt({.ID = "provider-submit:a", .Generation = 2});
  EXPECT_FALSE(guard.TryRecord(2, "a"));
}

TEST(RuntimeOwnerTest, IrreversibleWorkIsNotACleanRollbackButAllowsResume) {
  auto o = NewRuntimeOwner();
  o->RecordProviderSubmit(3, "s1", "sidecar");
  auto rec = o->AssessRecoverability(3);
  EXPECT_FALSE(rec.Clean);
  EXPECT_TRUE(rec.HasIrreversible);
  // Blocking stays empty although Clean is false: an effect that cannot be undone is noted, but
  // does not prevent a resume.
  EXPECT_TRUE(rec.Blocking.empty());
  auto d = o->DecideResume(3);
  EXPECT_TRUE(d.AllowResume);
  EXPECT_FALSE(d.CleanRollback);
  EXPECT_THAT(d.Notes, ElementsAre("irreversible effect provider-submit:s1 cannot be rolled back"));
  // Nothing was recorded for generation 4, so nothing stands against a clean rollback.
  EXPECT_TRUE(o->DecideResume(4).CleanRollback);
}

TEST(RuntimeOwnerTest, FileWritesKeepPriorsAndCompensate) {
  testing::TempDir dir;
  auto o = NewRuntimeOwner();
  o->Gate->Publish(4);
  const auto f = dir.Path() / "f.txt";
  // The file already holds the new bytes when the write is recorded; the prior content is handed
  // in separately, three bytes of it.
  std::ofstream(f) << "new";
  const std::string id = o->RecordFileWrite(f.string(), true, "old");
  EXPECT_EQ(id, "file-write:4:1");
  auto r = o->Receipts->Get(id);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Owner, "write_file");
  EXPECT_EQ(r->CompensationStatus, "prior_captured");
  EXPECT_EQ(r->Error, "prior_bytes=3 retained=true");
  EXPECT_TRUE(o->AssessRecoverability(4).Clean);

  // 9 << 20 is 9,437,184 bytes, over the entry limit of 8,388,608. The write still gets a receipt,
  // but without a prior it blocks a clean rollback.
  const std::string big = o->RecordFileWrite(f.string(), true, std::string(9 << 20, 'x'));
  EXPECT_EQ(big, "file-write:4:2");
  EXPECT_EQ(o->Receipts->Get(big)->CompensationStatus, "prior_truncated");
  EXPECT_EQ(o->Receipts->Get(big)->Error, "prior_bytes=9437184 retained=false");
  EXPECT_THAT(o->AssessRecoverability(4).Blocking, ElementsAre(big));
  EXPECT_EQ(o->ApplyFileWriteCompensation(big).Message(), "extension: no prior captured for " + big);
  EXPECT_EQ(o->Receipts->Get(big)->CompensationStatus, "failed");
  EXPECT_EQ(o->Receipts->Get(big)->Owner, "write_file");

  ASSERT_FALSE(o->ApplyFileWriteCompensation(id));
  EXPECT_EQ(testing::ReadFile(f), "old");
  r = o->Receipts->Get(id);
  EXPECT_EQ(r->CompensationStatus, "applied");
  EXPECT_EQ(r->Error, "");
  EXPECT_EQ(r->Generation, 4u);
  // The oversized prior was never counted, so releasing the three bytes of the first one brings
  // the total to zero.
  EXPECT_EQ(o->FilePriors->RetainedBytes(), 0);
  // The prior went with the success.
  EXPECT_EQ(o->ApplyFileWriteCompensation(id).Message(), "extension: no prior captured for " + id);
}

TEST(RuntimeOwnerTest, EvictedWritesForgetTheirPriors) {
  auto o = NewRuntimeOwner();
  o->Gate->Publish(1);
  const std::string id = o->RecordFileWrite("/nowhere", true, "old");
  EXPECT_EQ(o->FilePriors->RetainedBytes(), 3);
  // Generation 1 plus 2 to 33 make 33, one more than is kept, so the write's receipt is evicted
  // and its three prior bytes go with it.
  for (uint64_t g = 2; g <= 33; ++g) o->RecordMessageSent(g, "m", "control");
  EXPECT_EQ(o->FilePriors->RetainedBytes(), 0);
  EXPECT_EQ(o->ApplyFileWriteCompensation(id).Message(), "extension: no prior captured for " + id);
  // The failure is a new receipt, of generation 0.
  EXPECT_EQ(o->Receipts->Get(id)->Generation, 0u);
}

TEST(HostStreamRegistryTest, StreamsOfAnExpiredDrainAreCancelledOnce) {
  FakeClock clock;
  auto o = NewRuntimeOwner(&clock);
  o->Gate->Publish(5);
  const Context ctx = ContextWithRuntimeOwner(Background(), o);
  int tracked = 0, untracked = 0, done = 0;
  auto untrackA = TrackPublishedHostStream(ctx, [&] { ++tracked; });
  auto untrackB = TrackPublishedHostStream(ctx, [&] { ++untracked; });
  auto untrackC = TrackPublishedHostStream(ctx, [&] { ++done; });
  EXPECT_EQ(o->HostStreams->Count(5), 3u);
  untrackB();
  // Untracking a second time must not take away another stream's entry: after B and C are gone, A
  // still counts.
  untrackB();
  untrackC();
  EXPECT_EQ(o->HostStreams->Count(5), 1u);
  o->Gate->Publish(6);
  EXPECT_EQ(tracked, 0);  // draining is not expiry
  clock.Advance(30s);
  o->Gate->SweepAndForceExpire();
  // The second sweep must find nothing left to cancel.
  o->Gate->SweepAndForceExpire();
  EXPECT_EQ(tracked, 1);
  EXPECT_EQ(untracked, 0);
  EXPECT_EQ(done, 0);
  EXPECT_EQ(o->HostStreams->Count(5), 0u);
  untrackA();

  // A stream of an expired generation is cancelled as it is tracked.
  int late = 0;
  o->HostStreams->Track(5, [&] { ++late; });
  EXPECT_EQ(late, 1);
  // Before a first publish nothing is tracked.
  auto fresh = NewRuntimeOwner();
  int never = 0;
  // The trailing call runs the returned function, so something callable must come back even when
  // nothing is tracked.
  TrackPublishedHostStream(ContextWithRuntimeOwner(Background(), fresh), [&] { ++never; })();
  EXPECT_EQ(fresh->HostStreams->Count(0), 0u);
  EXPECT_EQ(o->HostStreams->Track(6, nullptr) != nullptr, true);
}

TEST(RuntimeOwnerTest, ContextCarriesTheOwner) {
  auto o = NewRuntimeOwner();
  EXPECT_EQ(RuntimeOwnerFrom(Background()), nullptr);
  EXPECT_EQ(RuntimeOwnerFrom(ContextWithRuntimeOwner(Background(), o)), o);
  EXPECT_EQ(RuntimeOwnerFrom(ContextWithRuntimeOwner(Background(), nullptr)), nullptr);
  EXPECT_EQ(RuntimeOwnerFromContext(ContextWithRuntimeOwner(Background(), o)), o);
  // The counter is shared by the whole process, so only its growth is compared, not its value.
  const int64_t before = runtimeCounters().DefaultOwnerUses.load();
  EXPECT_EQ(RuntimeOwnerFromContext(Background()), defaultRuntimeOwner());
  EXPECT_EQ(runtimeCounters().DefaultOwnerUses.load(), before + 2);
}

}  // namespace
}  // namespace qm::extension
