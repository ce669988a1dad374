/*
 * Exercises contexts, channels and clock timers, mostly with a second thread blocked on the call
 * under test. Long waits run on a FakeClock: WaitForTimers(1) holds the test until the blocked
 * thread has registered its timer, and Advance then ends a 120 s wait at once. Threads are joined
 * before the results they write are checked.
 */
#include "base/context.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>
#include <vector>

#include "base/channel.h"

namespace qm {
namespace {

const ContextKey<std::string> kNameKey{"name"};
const ContextKey<int> kCountKey{"count"};

TEST(Context, CancelReachesChildrenWithCauseButNotParents) {
  auto [parent, cancel_parent] = WithCancel(Background());
  // The value layer sits between the two cancellable contexts, so cancellation and lookup both
  // have to pass through a context that has no cancel function of its own.
  auto [child, cancel_child] = WithCancel(WithValue(parent, kNameKey, std::string("pane")));
  auto [grandchild, cancel_grandchild] = WithCancel(child);

  cancel_child(Error::New("user pressed stop"));
  EXPECT_TRUE(child.Done());
  EXPECT_TRUE(grandchild.Done());
  EXPECT_FALSE(parent.Done());
  // Err() gives the fixed kCanceled identity to branch on, while Cause() keeps the error handed to
  // the cancel function, even two levels down.
  EXPECT_TRUE(Is(grandchild.Err(), kCanceled));
  EXPECT_EQ(grandchild.Cause().Message(), "user pressed stop");
  EXPECT_EQ(*grandchild.Value(kNameKey), "pane");
  EXPECT_EQ(grandchild.Value(kCountKey), nullptr);

  // A child made from an ended parent starts ended.
  auto [late, cancel_late] = WithCancel(child);
  EXPECT_TRUE(late.Done());
  cancel_parent();
  cancel_grandchild();
  cancel_late();
}

TEST(Context, DeadlineOnFakeClockAndEarlierParentDeadlineWins) {
  FakeClock clock;
  auto [outer, cancel_outer] = WithTimeout(Background(), 5s, &clock);
  auto [inner, cancel_inner] = WithTimeout(outer, 60s, &clock);
  // The inner context asks for 60 s but is capped by the outer one: min(5 s, 60 s) = 5 s.
  EXPECT_EQ(*inner.Deadline(), clock.Now() + 5s);
  clock.Advance(4s);
  EXPECT_FALSE(inner.Done());
  // 4 s + 1 s lands exactly on the 5 s deadline, so a deadline counts as passed when the clock
  // equals it.
  clock.Advance(1s);
  EXPECT_TRUE(outer.Done());
  EXPECT_TRUE(inner.Done());
  EXPECT_TRUE(Is(inner.Err(), kDeadlineExceeded));
  EXPECT_EQ(inner.Err().Message(), "context deadline exceeded");

  auto [past, cancel_past] = WithDeadline(Background(), clock.Now() - 1s, &clock);
  EXPECT_TRUE(past.Done());
  cancel_outer();
  cancel_inner();
  cancel_past();
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [ctx, cancel] = WithCancel(WithValue(Background(), kCountKey, 3));
  Context detached = WithoutCancel(ctx);
  cancel();
  EXPECT_FALSE(detached.Done());
  EXPECT_EQ(*detached.Value(kCountKey), 3);
}

TEST(Context, SleepEndsEarlyOnCancelAndRunsOnFakeClock) {
  FakeClock clock;
  auto [ctx, cancel] = WithCancel(Background());
  std::atomic<int> result{-1};
  std::thread t([&] { result = Sleep(ctx, 120s, &clock) ? 1 : 0; });
  // Advancing before the sleeper has registered its timer would start its 120 s from the later
  // time, and the join would hang.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(120s);
  t.join();
  EXPECT_EQ(result, 1);

  std::thread t2([&] { result = Sleep(ctx, 120s, &clock) ? 1 : 0; });
  ASSERT_TRUE(clock.WaitForTimers(1));
  cancel();
  t2.join();
  EXPECT_EQ(result, 0);
  // A cancelled sleep has to take its timer off the clock as well.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

TEST(Channel, CancellationRacingReceiveNeverLosesOrHangs) {
  // Many rounds of a sender and a cancel racing one receive: the receiver either
  // gets the item or sees the cancel, and an item it did not take stays queued.
  for (int round = 0; round < 500; ++round) {
    // Room for one item lets TrySend succeed with no receiver waiting, so an item that loses to
    // the cancel has somewhere to stay.
    auto ch = MakeChannel<int>(1);
    auto [ctx, cancel] = WithCancel(Background());
    std::thread sender([&] { ch->TrySend(round); });
    std::thread canceller([&] { cancel(); });
    Received<int> r = ch->Receive(ctx);
    // Both joins come before the checks: until the sender has finished, a cancelled round could
    // find the queue still empty.
    sender.join();
    canceller.join();
    if (r) {
      EXPECT_EQ(*r.value, round);
      EXPECT_EQ(ch->Size(), 0u);
    } else {
      EXPECT_EQ(r.status, ChanStatus::kCanceled);
      // Rounds start at 0, so the fallback -1 can't be mistaken for an item.
      EXPECT_EQ(ch->TryReceive().value_or(-1), round);
    }
  }
}

TEST(Channel, BoundedSendBlocksUntilReceiveOrCancel) {
  auto ch = MakeChannel<std::string>(2);
  EXPECT_EQ(ch->Send("a"), ChanStatus::kOk);
  EXPECT_EQ(ch->Send("b"), ChanStatus::kOk);
  EXPECT_FALSE(ch->TrySend("c"));

  auto [ctx, cancel] = WithCancel(Background());
  std::thread t([&] {
    std::this_thread::sleep_for(20ms);
    cancel();
  });
  // "a" and "b" fill the two places, so this blocks until the cancel. The receives below yield a,
  // b, d, which shows that "c" was not queued.
  EXPECT_EQ(ch->Send("c", ctx), ChanStatus::kCanceled);
  t.join();

  // Whether this send starts before or after "a" is taken, the queue ends up as b, d. The join
  // before Close() makes sure "d" is in.
  std::thread t2([&] { EXPECT_EQ(ch->Send("d"), ChanStatus::kOk); });
  EXPECT_EQ(*ch->Receive(), "a");
  t2.join();
  ch->Close();
  EXPECT_EQ(ch->Send("e"), ChanStatus::kClosed);
  // Closing refuses new sends but leaves queued items to be received; kClosed shows once they are
  // drained.
  EXPECT_EQ(*ch->Receive(), "b");
  EXPECT_EQ(*ch->Receive(), "d");
  EXPECT_FALSE(ch->Receive().has_value());
  EXPECT_EQ(ch->Receive(Background()).status, ChanStatus::kClosed);
}

TEST(Channel, ReceiveTimeoutOnFakeClock) {
  FakeClock clock;
  auto ch = MakeChannel<int>(1);
  Received<int> r;
  std::thread t([&] { r = ch->Receive(Background(), 120s, &clock); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // One second short of the 120 s timeout, the receive must still be waiting on its timer.
  clock.Advance(119s);
  EXPECT_EQ(clock.PendingTimers(), 1u);
  clock.Advance(1s);
  t.join();
  EXPECT_EQ(r.status, ChanStatus::kTimeout);
}

TEST(Clock, RealTimersFireInOrderAndStop) {
  std::mutex mu;
  std::vector<int> fired;
  auto add = [&](int v) {
    std::lock_guard lock(mu);
    fired.push_back(v);
  };
  auto t3 = SystemClock().AfterFunc(30ms, [&] { add(3); });
  auto t1 = SystemClock().AfterFunc(10ms, [&] { add(1); });
  auto t2 = SystemClock().AfterFunc(20ms, [&] { add(2); });
  // Stop() is true when it kept the callback from running; for t1, which has already fired, it is
  // false at the end.
  EXPECT_TRUE(t2->Stop());
  std::this_thread::sleep_for(80ms);
  std::lock_guard lock(mu);
  EXPECT_EQ(fired, (std::vector<int>{1, 3}));
  EXPECT_FALSE(t1->Stop());
}

}  // namespace
}  // namespace qm
