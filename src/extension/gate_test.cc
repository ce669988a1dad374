/*
 * Exercises the gate on a fake clock, so drain limits are crossed exactly and without real
 * waiting. The direct tests publish, drain and sweep on one thread; the watch tests let an
 * executor task do the sweep, first waiting for its timer to exist, then advancing the clock, then
 * polling for the result. The last test covers AwaitReady with real threads and no gate.
 */
#include "extension/gate.h"

#include <atomic>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/receipts.h"

namespace qm::extension {
namespace {

using ::testing::ElementsAre;
using ::testing::UnorderedElementsAre;

// Polls in real time for work done on another thread: up to 2000 sleeps of 2 ms, about 4 s, then
// one last check that gives the answer.
bool soon(const std::function<bool()>& done) {
  for (int i = 0; i < 2000 && !done(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  return done();
}

// The receipt store and the gate both keep using the clock, so it is declared first and destroyed
// last.
struct GateRig {
  FakeClock clock;
  std::shared_ptr<ReceiptStore> receipts = std::make_shared<ReceiptStore>(ReceiptStoreOptions{.clock = &clock});
  std::shared_ptr<PublishGate> gate = std::make_shared<PublishGate>(receipts, &clock);
};

TEST(PublishGateTest, PublishAdmitsOnlyThePublishedGeneration) {
  GateRig rig;
  auto& g = *rig.gate;
  EXPECT_TRUE(g.AdmitNewWork(0));  // nothing published: everything
  g.Publish(0);
  EXPECT_EQ(g.Published(), 0u);
  g.Publish(5);
  EXPECT_EQ(g.Published(), 5u);
  EXPECT_TRUE(g.DrainingGenerations().empty());
  struct Case {
    uint64_t gen;
    bool admit, stale;
  };
  // With 5 published, 6 is neither admitted nor stale: admission needs equality, staleness needs a
  // lower number. Generation 0 is refused too once something is published.
  for (const Case& c : std::vector<Case>{{5, true, false}, {4, false, true}, {6, false, false}, {0, false, false}}) {
    EXPECT_EQ(g.AdmitNewWork(c.gen), c.admit) << c.gen;
    EXPECT_EQ(g.IsStale(c.gen), c.stale) << c.gen;
  }
  g.Publish(5);  // again: no drain of 5
  EXPECT_FALSE(g.IsDraining(5));
  g.Publish(6);
  EXPECT_TRUE(g.IsDraining(5));
  EXPECT_TRUE(g.IsStale(5));
  EXPECT_FALSE(g.AdmitNewWork(5));
  EXPECT_TRUE(g.AdmitNewWork(6));
  EXPECT_FALSE(g.Watching());  // publishing arms nothing

  std::vector<std::pair<uint64_t, std::string>> dropped;
  g.SetOnStale([&](uint64_t gen, std::string_view why) { dropped.emplace_back(gen, std::string(why)); });
  EXPECT_TRUE(g.DropStale(5, "provider_chunk"));
  EXPECT_FALSE(g.DropStale(6, "provider_chunk"));
  EXPECT_FALSE(g.DropStale(0, "provider_chunk"));
  EXPECT_THAT(dropped, ElementsAre(std::pair<uint64_t, std::string>{5, "provider_chunk"}));

  // Draining again restarts the clock; publishing a draining generation ends its drain.
  g.BeginDrain(6);
  EXPECT_TRUE(g.IsDraining(6));
  EXPECT_EQ(g.Published(), 6u);
  // Steps back from 6 to 5, showing that the published generation may go down and that the
  // replaced one drains even though its number is higher.
  g.Publish(5);
  EXPECT_FALSE(g.IsDraining(5));
  EXPECT_TRUE(g.IsDraining(6));
}

TEST(PublishGateTest, DrainsExpireAtTheLimitFiringCancelsAndRecordingTimeouts) {
  GateRig rig;
  auto& g = *rig.gate;
  g.Publish(5);
  g.Publish(6);
  int fired = 0;
  auto unregister = g.RegisterDrainCancel(5, [&] { ++fired; });
  int removed = 0;
  // Registered for the same generation but removed before expiry, so its counter must stay 0 while
  // the other cancel fires.
  auto gone = g.RegisterDrainCancel(5, [&] { ++removed; });
  gone();
  gone();
  EXPECT_EQ(fired, 0);
  // One nanosecond short of the default limit, the sweep must still find nothing.
  rig.clock.Advance(30s - 1ns);
  EXPECT_TRUE(g.SweepAndForceExpire().empty());
  rig.clock.Advance(1ns);  // exactly the limit counts
  EXPECT_THAT(g.SweepAndForceExpire(), ElementsAre(5u));
  EXPECT_EQ(fired, 1);
  EXPECT_EQ(removed, 0);
  EXPECT_FALSE(g.IsDraining(5));
  EXPECT_TRUE(g.IsExpired(5));
  unregister();  // after firing: nothing

  auto r = rig.receipts->Get("drain-timeout-5");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Class, EffectClass::kIrreversible);
  EXPECT_EQ(r->CompensationStatus, "not_applicable");
  EXPECT_EQ(r->Error, "extension: generation 5 drain timed out");
  EXPECT_EQ(r->Generation, 5u);
  // 5 is no longer draining and has no cancels left, yet the call still records, under the same
  // receipt ID.
  g.ForceExpireDrain(5);  // twice: the one receipt is updated
  EXPECT_EQ(rig.receipts->ForGeneration(5).size(), 1u);

  // Late registrations run at once: an expired generation, and a stale one never draining.
  int late = 0;
  g.RegisterDrainCancel(5, [&] { ++late; });
  // 3 has no expired marker; it is below the published 6 and not draining, which is the other way
  // to run at once.
  g.RegisterDrainCancel(3, [&] { ++late; });
  EXPECT_EQ(late, 2);
  // The published generation, a newer one and a draining one wait.
  g.BeginDrain(2);
  g.RegisterDrainCancel(2, [&] { ++late; });
  g.RegisterDrainCancel(6, [&] { ++late; });
  g.RegisterDrainCancel(9, [&] { ++late; });
  EXPECT_EQ(late, 2);
  // Expires 2 without moving the clock. Only its own cancel runs, taking late from 2 to 3; those
  // for 6 and 9 stay stored.
  g.ForceExpireDrain(2);
  EXPECT_EQ(late, 3);
  EXPECT_FALSE(g.IsDraining(2));
  EXPECT_TRUE(rig.receipts->Get("drain-timeout-2"));

  // Publishing an expired generation clears its marker.
  g.Publish(5);
  EXPECT_FALSE(g.IsExpired(5));
}

TEST(PublishGateTest, ExpiredMarkersKeepOnlyTheNewest256) {
  GateRig rig;
  // Firing marks a generation even with no drain or cancels. 300 markers against a limit of 256
  // push out the oldest 44, so 1 to 44 are gone and 45 is the oldest left.
  for (uint64_t gen = 1; gen <= 300; ++gen) rig.gate->FireDrainCancels(gen);
  EXPECT_FALSE(rig.gate->IsExpired(44));
  EXPECT_TRUE(rig.gate->IsExpired(45));
  EXPECT_TRUE(rig.gate->IsExpired(300));
}

TEST(PublishGateTest, OneWatchTaskSleepsUntilTheEarliestDrainExpires) {
  GateRig rig;
  auto& g = *rig.gate;
  // The zero limit is ignored, so the 50 ms set just before it stays.
  g.WithDrainTTL(50ms).WithDrainTTL(0s);
  EXPECT_EQ(g.DrainTTL(), 50ms);
  g.Publish(5);
  g.Publish(6);
  std::atomic<int> fired{0};
  g.RegisterDrainCancel(5, [&] { ++fired; });
  g.ScheduleDrainWatch();
  g.ScheduleDrainWatch();  // armed already: no second task
  // The task must be asleep before the clock moves; a timer created after the advance would start
  // its 50 ms from the later time and not fire.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  EXPECT_EQ(rig.clock.PendingTimers(), 1u);
  rig.clock.Advance(50ms);
  // The task clears the flag after its sweep, so once Watching() is false the cancel has run and
  // the receipt is recorded.
  ASSERT_TRUE(soon([&] { return !g.Watching(); }));
  EXPECT_EQ(fired.load(), 1);
  EXPECT_FALSE(g.AdmitNewWork(5));
  EXPECT_TRUE(g.AdmitNewWork(6));
  auto r = rig.receipts->Get("drain-timeout-5");
  ASSERT_TRUE(r);
  // The gate sets no times on the receipt; startedAt is the fake clock's time after the 50 ms
  // advance, and completedAt is the zero time.
  EXPECT_EQ(*ToJSON(*r), R"({"id":"drain-timeout-5","owner":"","generation":5,"class":3,)"
                         R"("startedAt":"2026-01-01T00:00:00.05Z","completedAt":"0001-01-01T00:00:00Z",)"
                         R"("compensationStatus":"not_applicable","error":"extension: generation 5 drain timed out"})");
  EXPECT_EQ(rig.clock.PendingTimers(), 0u);  // nothing drains: the task ended
}

TEST(PublishGateTest, TheWatchRearmsForTheNextDrain) {
  GateRig rig;
  auto& g = *rig.gate;
  g.Publish(7);
  g.Publish(8);  // 7 drains from t0
  rig.clock.Advance(10s);
  g.Publish(9);  // 8 drains from t0+10s
  rig.clock.Advance(2s);
  g.ScheduleDrainWatch();  // at t0+12s: 18 s to go for 7
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(18s - 1ms);
  EXPECT_THAT(g.DrainingGenerations(), UnorderedElementsAre(7u, 8u));
  rig.clock.Advance(1ms);
  // Polls the drain and not Watching(), because 8 still drains and the watch arms itself again.
  ASSERT_TRUE(soon([&] { return !g.IsDraining(7); }));
  EXPECT_TRUE(g.IsDraining(8));
  // Armed again for 8's remaining 10 s.
  ASSERT_TRUE(rig.clock.WaitForTimers(1));
  rig.clock.Advance(10s - 1ms);
  EXPECT_TRUE(g.IsDraining(8));
  rig.clock.Advance(1ms);
  // The drain of 8 ends before its receipt is recorded, so Watching() must be false as well before
  // the receipt is looked up.
  ASSERT_TRUE(soon([&] { return !g.IsDraining(8) && !g.Watching(); }));
  EXPECT_TRUE(rig.receipts->Get("drain-timeout-8"));
}

TEST(AwaitReadyTest, WaitsForTheSignalOrTheContext) {
  EXPECT_FALSE(AwaitReady(Background(), nullptr));
  auto [ctx, cancel] = WithCancel(Background());
  cancel();
  ReadySignal never;
  // The context has already ended, so the wait returns without blocking and its error comes back.
  EXPECT_TRUE(AwaitReady(ctx, &never));
  ReadySignal ready;
  std::thread raise([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    ready.Raise();
  });
  // Background() is not cancelled here, so the raise from the other thread is what releases this
  // wait.
  EXPECT_FALSE(AwaitReady(Background(), &ready));
  raise.join();
  EXPECT_TRUE(ready.Raised());
}

}  // namespace
}  // namespace qm::extension
