/*
 * Checks numbering, replay, resuming, the ledger and queue eviction. Most tests emit events into a
 * broadcaster and read frames back through a subscription, whose delivery runs on another thread,
 * so they wait on the channel with a time limit. The subscriber test looks at the queue itself
 * instead. Expected numbers depend on all events emitted earlier in the same test.
 */
#include "serve/broadcaster.h"

#include <gtest/gtest.h>

#include "billing/quote.h"

namespace qm::serve {
namespace {

event::Event ev(event::Kind k, std::string text = "") {
  event::Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

// Returns fewer than n numbers if a receive fails or takes five seconds, so a missing frame shows
// up as a failed comparison and not as a hang.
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
  // A text piece is transient: it arrives as number 0, leaves the watermark at 3 and is not in the
  // replay.
  bc->Emit(ev(event::Kind::kText, "piece"));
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
  // The watermark starts at 3 and each round emits one notice, so the rounds subscribe from 0, 4
  // and 9 and expect 4, 5 and 6. A replayed frame would arrive first and show a lower number.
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
  auto [ch, un] = bc->SubscribeFrom(2);
  EXPECT_EQ(drain(ch, 1), (std::vector<int64_t>{3}));
  un();

  // After a session reset the ring is empty: a gap frame with the current number.
  bc->ResetSession();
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
  // Numbers in the ring are consecutive and end at 20, so seven frames would make 14 the oldest.
  // Replay(13) then misses nothing, while Replay(12) lacks number 13 and is incomplete.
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

// The event has usage but no cost quote, so the total must equal that of an empty ledger.
TEST(Broadcaster, LedgerTakesPricedUsageOnly) {
  auto bc = std::make_shared<Broadcaster>();
  event::Event u = ev(event::Kind::kUsage);
  auto usage = std::make_shared<provider::Usage>();
  usage->PromptTokens = 10;
  usage->CompletionTokens = 2;
  u.Usage = usage;
  bc->Emit(u);
  EXPECT_EQ(bc->SessionCostQuote(), billing::Ledger{}.Total(""));
  auto [ch, un] = bc->Subscribe();
  bc->Emit(u);
  EXPECT_EQ(drain(ch, 1).size(), 1u) << "subscribers get it all the same";
  un();
}

// The first part tests the limit by count, which holds back droppable frames alone: the numbered
// frame 65 still gets in. The second tests the limit by bytes: 2, 1 and 2 MiB make 5, and dropping
// the 1 leaves exactly 4, which is allowed. Frame 3 brings it to 6, so frame 1 goes.
TEST(Subscriber, QueueDropsTransientFramesFirst) {
  auto s = std::make_shared<subscriber>(0);  // no frame handed over: every one waits
  auto data = [](size_t n) { return std::make_shared<const std::string>(n, 'x'); };
  for (int i = 1; i <= 64; ++i) s->push(i, data(10), false);
  s->push(0, data(10), true);  // a text frame with 64 waiting: discarded
  s->push(65, data(10), false);
  EXPECT_EQ(s->queuedSeqs().size(), 65u);
  EXPECT_EQ(s->queuedSeqs().back(), 65);

  auto t = std::make_shared<subscriber>(0);
  t->push(1, data(2 << 20), false);
  t->push(0, data(1 << 20), true);
  t->push(2, data(2 << 20), false);  // over 4 MiB: the droppable frame goes first
  EXPECT_EQ(t->queuedSeqs(), (std::vector<int64_t>{1, 2}));
  t->push(3, data(2 << 20), false);  // then the oldest numbered frame, never the newest
  EXPECT_EQ(t->queuedSeqs(), (std::vector<int64_t>{2, 3}));
  t->close();
  t->close();
  t->push(4, data(1), false);
  EXPECT_EQ(t->queuedSeqs(), (std::vector<int64_t>{2, 3}));
}

// The watermark stays at 0 because a frame sent to one subscriber takes no number; otherwise the
// others would see a hole in theirs.
TEST(Broadcaster, EmitToReachesOneLiveSubscriber) {
  auto bc = std::make_shared<Broadcaster>();
  auto [a, una] = bc->Subscribe();
  auto [b, unb] = bc->Subscribe();
  bc->EmitTo(a, ev(event::Kind::kApprovalRequest));
  auto got = a->Receive(Background(), std::chrono::seconds(5));
  ASSERT_TRUE(got);
  EXPECT_EQ(got.value->Seq, 0);
  EXPECT_FALSE(b->TryReceive());
  EXPECT_EQ(bc->Watermark(), 0);
  una();
  // The handle a is still held here, but its subscriber has left the set, so the search finds no
  // match and the call returns quietly.
  bc->EmitTo(a, ev(event::Kind::kApprovalRequest));  // unsubscribed: nothing
  unb();
}

}  // namespace
}  // namespace qm::serve
