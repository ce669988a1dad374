/*
 * Exercises the broadcaster and its subscriber queues, partly through Emit and partly by pushing
 * frames straight into a queue. The broadcaster tests follow sequence numbers through
 * subscription, replay, ring trimming and reset; the subscriber tests check which frames are
 * dropped and how a blocked receive ends. Threads appear only where a consumer has to wait while
 * something else acts. Most receives carry a time-out, so a lost frame shows up as a failed
 * comparison and not as a hang.
 */
#include "serve/http/broadcaster.h"

#include <gtest/gtest.h>

#include <atomic>
#include <numeric>
#include <thread>

#include "billing/quote.h"

namespace qm::serve {
namespace {

event::Event ev(event::Kind k, std::string text = "") {
  event::Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// Collects up to n sequence numbers and stops early on a time-out or a closed channel, so the
// caller sees a shorter list than it expected.
std::vector<int64_t> drain(const std::shared_ptr<FrameChannel>& ch, size_t n) {
  std::vector<int64_t> seqs;
  while (seqs.size() < n) {
    auto f = ch->Receive(Background(), std::chrono::seconds(5));
    if (!f) break;
    seqs.push_back(f.value->Seq);
  }
  return seqs;
}

void emitNotices(Broadcaster& bc, int n) {
  for (int i = 0; i < n; ++i) bc.Emit(ev(event::Kind::kNotice, "n"));
}

TEST(Broadcaster, NumbersAllButTransientKinds) {
  auto bc = std::make_shared<Broadcaster>();
  auto [ch, unsubscribe] = bc->Subscribe();
  emitNotices(*bc, 3);
  bc->Emit(ev(event::Kind::kText, "piece"));
  // The text event is transient: it arrives in order but as number 0, leaves the watermark at 3
  // and is missing from the replay below.
  EXPECT_EQ(drain(ch, 4), (std::vector<int64_t>{1, 2, 3, 0}));
  EXPECT_EQ(bc->Watermark(), 3);
  auto r = bc->Replay(0);
  ASSERT_EQ(r.frames.size(), 3u);
  EXPECT_EQ(*r.frames[2], R"({"kind":"notice","text":"n","level":"info","seq":3})");
  unsubscribe();
  unsubscribe();  // a second call does nothing
  EXPECT_EQ(bc->Subscribers(), 0u);
}

TEST(Broadcaster, SubscribeFromResumesOrMarksAGap) {
  auto bc = std::make_shared<Broadcaster>();
  emitNotices(*bc, 3);
  for (int64_t ahead : {-1, 0, 4}) {
    // From 0, from the watermark and from beyond it: live frames only.
    int64_t after = ahead < 0 ? 0 : bc->Watermark() + ahead;
    auto [ch, un] = bc->SubscribeFrom(after);
    bc->Emit(ev(event::Kind::kNotice));
    auto got = drain(ch, 1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0], bc->Watermark()) << "after " << after << ": live frames only";
    un();
  }
  // The loop raised the watermark from 3 to 6 and the ring still holds 1 to 6, so resuming after 2
  // starts at 3 with no gap frame.
  auto [ch, un] = bc->SubscribeFrom(2);
  EXPECT_EQ(drain(ch, 1), (std::vector<int64_t>{3}));
  un();

  // After a session reset the ring is empty: a gap frame with the current number.
  bc->ResetSession();
  // The reset kept the watermark at 6, so 3 still counts as behind. With no ring frame to name,
  // the gap carries 6.
  auto [gapch, gapun] = bc->SubscribeFrom(3);
  auto f = gapch->Receive(Background(), std::chrono::seconds(5));
  ASSERT_TRUE(f);
  EXPECT_EQ(f.value->Seq, bc->Watermark());
  EXPECT_EQ(*f.value->Data, R"({"kind":"stream_gap","seq":)" + std::to_string(bc->Watermark()) + "}");
  auto r = bc->Replay(3);
  EXPECT_TRUE(r.frames.empty());
  EXPECT_FALSE(r.complete);
  gapun();
}

TEST(Broadcaster, ReplayAfterTheRingWasTrimmed) {
  auto bc = std::make_shared<Broadcaster>();
  // Frames of about 1 MiB: the 8 MiB ring keeps the newest seven or so.
  event::Event big = ev(event::Kind::kNotice, std::string(1 << 20, 'x'));
  for (int i = 0; i < 20; ++i) bc->Emit(big);
  auto all = bc->Replay(0);
  ASSERT_LT(all.frames.size(), 20u);
  EXPECT_FALSE(all.complete);
  // If seven frames are left they are 14 to 20 and oldest is 14. Replay(12) then lacks 13 and is
  // incomplete, while Replay(13) needs just what the ring holds.
  int64_t oldest = 20 - static_cast<int64_t>(all.frames.size()) + 1;
  EXPECT_FALSE(bc->Replay(oldest - 2).complete);
  auto exact = bc->Replay(oldest - 1);
  EXPECT_TRUE(exact.complete);
  EXPECT_EQ(exact.frames.size(), all.frames.size());
  auto none = bc->Replay(20);
  EXPECT_TRUE(none.complete);
  EXPECT_TRUE(none.frames.empty());

  // One event larger than the ring stays as its only frame.
  auto huge = std::make_shared<Broadcaster>();
  huge->Emit(ev(event::Kind::kNotice, std::string(9 << 20, 'y')));
  EXPECT_EQ(huge->Replay(0).frames.size(), 1u);
}

TEST(Broadcaster, LedgerTakesPricedUsageOnly) {
  auto bc = std::make_shared<Broadcaster>();
  event::Event u = ev(event::Kind::kUsage);
  auto usage = std::make_shared<provider::Usage>();
  usage->PromptTokens = 10;
  usage->CompletionTokens = 2;
  u.Usage = usage;
  bc->Emit(u);
  // The event has usage but no quote, so the total must equal that of an untouched ledger.
  EXPECT_EQ(bc->SessionCostQuote(), billing::Ledger{}.Total(""));
  auto [ch, un] = bc->Subscribe();
  bc->Emit(u);
  EXPECT_EQ(drain(ch, 1).size(), 1u) << "subscribers get it all the same";
  un();
}

TEST(Subscriber, QueueDropsTransientFramesFirst) {
  auto s = std::make_shared<subscriber>(0);  // no frame handed over: every one waits
  auto data = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  for (int i = 1; i <= 64; ++i) s->push(i, data(10), false);
  s->push(0, data(10), true);  // a text frame with 64 waiting: discarded
  // The limit of 64 waiting frames turns away droppable frames only; a numbered one is still
  // queued as the 65th.
  s->push(65, data(10), false);
  EXPECT_EQ(s->queuedSeqs().size(), 65u);
  EXPECT_EQ(s->queuedSeqs().back(), 65);

  auto t = std::make_shared<subscriber>(0);
  t->push(1, data(2 << 20), false);
  t->push(0, data(1 << 20), true);
  t->push(2, data(2 << 20), false);  // over 4 MiB: the droppable frame goes first
  // 2 + 1 + 2 MiB is 5 MiB, and dropping the 1 MiB frame leaves exactly 4 MiB, which is within the
  // bound. The next push makes 6 MiB with nothing droppable, so frame 1 goes.
  EXPECT_EQ(t->queuedSeqs(), (std::vector<int64_t>{1, 2}));
  t->push(3, data(2 << 20), false);  // then the oldest numbered frame, never the newest
  EXPECT_EQ(t->queuedSeqs(), (std::vector<int64_t>{2, 3}));
  t->close();
  t->close();
  EXPECT_TRUE(t->queuedSeqs().empty()) << "closing discards what was not handed over";
  // A push after close is ignored, so the receive below finds nothing queued and reports closed
  // instead of waiting.
  t->push(4, data(1), false);
  EXPECT_TRUE(t->queuedSeqs().empty());
  EXPECT_EQ(t->Receive(Background()).status, ChanStatus::kClosed);
}

TEST(Subscriber, RulesApplyBehindTheHandedOverFrames) {
  auto s = std::make_shared<subscriber>();
  auto data = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  for (int i = 1; i <= 64; ++i) s->push(i, data(10), true);  // handed over: kept although droppable
  for (int i = 65; i <= 128; ++i) s->push(i, data(10), false);
  s->push(0, data(10), true);  // 64 wait behind them: discarded
  EXPECT_EQ(s->queuedSeqs().size(), 128u);
  // Only the 64 frames behind the handed-over ones count, at 10 bytes each.
  EXPECT_EQ(s->queuedBytes(), 640u);

  std::vector<Frame> got;
  ASSERT_EQ(s->ReceiveAll(got, Background(), std::nullopt, nullptr, 10), ChanStatus::kOk);
  ASSERT_EQ(got.size(), 10u);
  EXPECT_EQ(got.front().Seq, 1);
  EXPECT_EQ(got.back().Seq, 10);
  // Taking ten frames lets 65 to 74 move up, which removes 100 bytes from the count.
  EXPECT_EQ(s->queuedBytes(), 540u) << "ten frames moved up among the handed-over ones";
  s->push(0, data(10), true);  // 54 wait now: kept
  EXPECT_EQ(s->queuedSeqs().back(), 0);

  // Closing keeps the handed-over frames readable, then the channel ends.
  s->close();
  got.clear();
  ASSERT_EQ(s->ReceiveAll(got, Background()), ChanStatus::kOk);
  ASSERT_EQ(got.size(), 64u);
  EXPECT_EQ(got.front().Seq, 11);
  EXPECT_EQ(got.back().Seq, 74);
  EXPECT_EQ(s->Receive(Background()).status, ChanStatus::kClosed);
}

TEST(Subscriber, AWaitEndsWithAFrameItsTimeOutItsContextOrClose) {
  auto bc = std::make_shared<Broadcaster>();
  auto [ch, un] = bc->Subscribe();
  std::vector<int64_t> got;
  // The reader only blocks if it gets there before the events do; the expected result is the same
  // either way, so the sleep below affects coverage and not correctness.
  std::thread reader([&, ch = ch] { got = drain(ch, 3); });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));  // most likely waiting by now
  emitNotices(*bc, 3);
  reader.join();
  EXPECT_EQ(got, (std::vector<int64_t>{1, 2, 3}));

  // This call takes the real clock's path, a timed wait. The next one passes another clock and so
  // depends on a timer callback.
  EXPECT_EQ(ch->Receive(Background(), std::chrono::milliseconds(5)).status, ChanStatus::kTimeout);
  FakeClock clock;
  std::thread advance([&] {
    // Waits until the receive has armed its timer; advancing earlier would move the clock before
    // there was anything to fire.
    if (clock.WaitForTimers(1)) clock.Advance(std::chrono::seconds(15));
  });
  EXPECT_EQ(ch->Receive(Background(), std::chrono::seconds(15), &clock).status, ChanStatus::kTimeout);
  advance.join();

  auto [ctx, cancel] = WithCancel(Background());
  std::thread canceller([&, cancel = cancel] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    cancel();
  });
  EXPECT_EQ(ch->Receive(ctx).status, ChanStatus::kCanceled);
  canceller.join();

  // Unsubscribing closes the queue, and that must wake a consumer that has neither a time-out nor
  // a cancellable context.
  std::thread closer([&, un = un] {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
    un();
  });
  EXPECT_EQ(ch->Receive(Background()).status, ChanStatus::kClosed);
  closer.join();
}

TEST(Broadcaster, AStoppedReaderLosesOnlyItsOwnFrames) {
  auto bc = std::make_shared<Broadcaster>();
  auto [stopped, unStopped] = bc->Subscribe();
  auto [fast, unFast] = bc->Subscribe();
  // 200 frames of 64 KiB: far past the stopped reader's 64 frames and 4 MiB.
  constexpr int kRounds = 10, kPerRound = 20;
  std::atomic<int> read{0};
  std::vector<int64_t> fastSeqs;
  std::thread reader([&, fast = fast] {
    while (fastSeqs.size() < kRounds * kPerRound) {
      auto f = fast->Receive(Background(), std::chrono::seconds(10));
      if (!f) break;
      fastSeqs.push_back(f.value->Seq);
      ++read;
    }
  });
  event::Event big = ev(event::Kind::kNotice, std::string(64 << 10, 'x'));
  for (int round = 1; round <= kRounds; ++round) {
    for (int i = 0; i < kPerRound; ++i) bc->Emit(big);
    // The fast reader keeps up (its own queue never fills): wait for it.
    for (int i = 0; i < 1000 && read.load() < round * kPerRound; ++i)
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  reader.join();
  std::vector<int64_t> all(kRounds * kPerRound);
  std::iota(all.begin(), all.end(), 1);
  EXPECT_EQ(fastSeqs, all);

  // The bound covers only the frames waiting behind the first 64; the queue as a whole holds more
  // than this.
  EXPECT_LE(stopped->queuedBytes(), kSubscriberQueueBytes);
  std::vector<Frame> held;
  ASSERT_EQ(stopped->ReceiveAll(held, Background()), ChanStatus::kOk);
  // About 127 are expected: the 64 handed over, plus the 63 that fit into 4 MiB, as each frame is
  // 64 KiB of text and a little JSON around it.
  ASSERT_GT(held.size(), 64u);
  EXPECT_LT(held.size(), all.size());
  for (size_t i = 0; i < 64; ++i) EXPECT_EQ(held[i].Seq, static_cast<int64_t>(i + 1)) << "handed over, kept";
  // Dropped frames leave jumps in the numbers, so only a rising order can be required here.
  for (size_t i = 1; i < held.size(); ++i) EXPECT_GT(held[i].Seq, held[i - 1].Seq);
  EXPECT_EQ(held.back().Seq, all.back()) << "the newest frame is never the one dropped";
  unStopped();
  unFast();
}

TEST(Broadcaster, EmitToReachesOneLiveSubscriber) {
  auto bc = std::make_shared<Broadcaster>();
  auto [a, una] = bc->Subscribe();
  auto [b, unb] = bc->Subscribe();
  bc->EmitTo(a, ev(event::Kind::kApprovalRequest));
  auto got = a->Receive(Background(), std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value->Seq, 0);
  // EmitTo pushes before it returns, so an immediate look is enough to show that the other
  // subscriber got nothing.
  EXPECT_FALSE(b->TryReceive());
  EXPECT_EQ(bc->Watermark(), 0);
  una();
  bc->EmitTo(a, ev(event::Kind::kApprovalRequest));  // unsubscribed: nothing
  unb();
}

}  // namespace
}  // namespace qm::serve
