/*
 * Drives the coalescer through a recording sink and checks what arrives, in which order and how it
 * was merged. Fixture tests use a fake clock, so a window ends only when a test advances it; the
 * concurrency tests run in real time. With no other task delivering, what an event, an audit or
 * the byte limit pushes out arrives within the call and can be read at once. Text released by the
 * timer arrives on the coalescer's own thread, so those checks wait for it.
 */
#include "event/coalescer.h"

#include <gtest/gtest.h>

#include <thread>

#include "event/recording_sink_test.h"

namespace qm::event {
namespace {

constexpr Duration kWindow = 16ms;

class CoalescerTest : public ::testing::Test {
 protected:
  // Declared before sink, which keeps its address. Members are destroyed in reverse order, so sink
  // lets go of the coalescer before the clock is gone.
  FakeClock clock;
  std::shared_ptr<RecordingSink> rec = std::make_shared<RecordingSink>();
  SinkPtr sink = NewCoalescer(rec, kWindow, &clock);
};

TEST(CoalescerCtorTest, AbsentInnerGivesNopSink) { EXPECT_EQ(NewCoalescer(nullptr, kWindow), NopSink()); }

TEST_F(CoalescerTest, FirstPiecePassesAtOnceThenAWindowIsMerged) {
  // Nothing has been forwarded yet, so last_forward_ is still the zero Time, and a clock at least
  // 16 ms past it lets this piece through unmerged.
  sink->Emit(Piece(Kind::kText, "a"));
  ASSERT_EQ(rec->Log(), std::vector<std::string>{"event:a"});

  clock.Advance(1ms);
  sink->Emit(Piece(Kind::kText, "b"));
  clock.Advance(1ms);
  sink->Emit(Piece(Kind::kText, "c"));
  clock.Advance(1ms);
  sink->Emit(Piece(Kind::kText, "d"));
  EXPECT_EQ(clock.PendingTimers(), 1u);  // one timer for the whole run

  clock.Advance(13ms);  // 15 ms after "b"
  // Real time for the coalescer's thread to deliver a flush that came too early; without the pause
  // it could go unseen.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(rec->Log().size(), 1u);

  clock.Advance(1ms);  // 16 ms after "b"
  ASSERT_TRUE(rec->WaitFor(2));
  std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Kind, Kind::kText);
  EXPECT_EQ(got[1].Text, "bcd");
  EXPECT_TRUE(OnlyKindAndText(got[1]));

  // Pieces within a window of that flush merge again; after a quiet window one passes at once.
  clock.Advance(5ms);
  // Counted from "a", the last flush was at 17 ms and this piece comes at 22 ms, so it is buffered
  // until 38 ms. "f" comes at 58 ms, 20 ms after that flush, and passes at once.
  sink->Emit(Piece(Kind::kText, "e"));
  EXPECT_EQ(rec->Log().size(), 2u);
  clock.Advance(16ms);
  ASSERT_TRUE(rec->WaitFor(3));
  clock.Advance(20ms);
  sink->Emit(Piece(Kind::kText, "f"));
  // The timer's task may still be delivering; it then delivers "f" too.
  ASSERT_TRUE(rec->WaitFor(4));
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"event:a", "event:bcd", "event:e", "event:f"}));
}

TEST_F(CoalescerTest, KindChangeFlushesPendingTextFirst) {
  sink->Emit(Piece(Kind::kText, "a"));
  sink->Emit(Piece(Kind::kText, "b"));
  // The clock stands still, so flushing "b" has just renewed last_forward_, and r1 starts a new
  // buffer instead of passing at once.
  sink->Emit(Piece(Kind::kReasoning, "r1"));
  sink->Emit(Piece(Kind::kReasoning, "r2"));
  sink->Emit(Piece(Kind::kCompactionProgress, "c"));
  Event done;
  done.Kind = Kind::kTurnDone;
  sink->Emit(done);
  std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 5u);
  EXPECT_EQ(got[0].Text, "a");
  EXPECT_EQ(got[1].Kind, Kind::kText);
  EXPECT_EQ(got[1].Text, "b");
  EXPECT_EQ(got[2].Kind, Kind::kReasoning);
  EXPECT_EQ(got[2].Text, "r1r2");
  EXPECT_EQ(got[3].Kind, Kind::kCompactionProgress);
  EXPECT_EQ(got[4].Kind, Kind::kTurnDone);
}

TEST_F(CoalescerTest, OtherEventsPassUnmergedAfterPendingText) {
  sink->Emit(Piece(Kind::kText, "a"));
  sink->Emit(Piece(Kind::kText, "b"));

  Event empty = Piece(Kind::kText, "");
  Event steer = Piece(Kind::kText, "s");
  steer.ItemID = "item-1";
  Event progress = Piece(Kind::kToolProgress, "p");
  progress.Tool.ID = "call-1";
  Event ref = Piece(Kind::kText, "m");
  ref.ModelRef = "prov/model";

  // Each of the four fails IsStreamPiece for a different reason: no text, an item id, a kind that
  // is not merged, a model reference. Each also flushes the "x" before it, so 1 + 4 * 2 = 9 events
  // arrive, the first "x" joined to the waiting "b".
  for (const Event& e : {empty, steer, progress, ref}) {
    sink->Emit(Piece(Kind::kText, "x"));
    sink->Emit(e);
  }
  std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 9u);
  EXPECT_EQ(got[1].Text, "bx");
  EXPECT_EQ(got[2].Text, "");
  EXPECT_EQ(got[3].Text, "x");
  EXPECT_EQ(got[4].ItemID, "item-1");
  EXPECT_EQ(got[4].Text, "s");
  EXPECT_EQ(got[5].Text, "x");
  EXPECT_EQ(got[6].Tool.ID, "call-1");
  EXPECT_EQ(got[6].Kind, Kind::kToolProgress);
  EXPECT_EQ(got[7].Text, "x");
  EXPECT_EQ(got[8].ModelRef, "prov/model");
  EXPECT_EQ(got[8].Text, "m");
}

TEST_F(CoalescerTest, ByteLimitFlushesAtOnce) {
  sink->Emit(Piece(Kind::kText, "a"));
  sink->Emit(Piece(Kind::kText, std::string(10000, 'b')));
  EXPECT_EQ(rec->Log().size(), 1u);
  sink->Emit(Piece(Kind::kText, std::string(6384, 'c')));  // reaches 16384 exactly
  std::vector<Event> got = rec->Events();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1].Text.size(), 16384u);
  EXPECT_EQ(clock.PendingTimers(), 0u);

  // A piece larger than the limit leaves together with the text before it.
  sink->Emit(Piece(Kind::kText, "d"));
  // The limit is checked after the append, when the buffer holds 1 + 20000 bytes, and a flush does
  // not split the text.
  sink->Emit(Piece(Kind::kText, std::string(20000, 'e')));
  got = rec->Events();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[2].Text, "d" + std::string(20000, 'e'));
}

TEST_F(CoalescerTest, AuditFlushesPendingTextBeforeIt) {
  sink->Emit(Piece(Kind::kText, "a"));
  sink->Emit(Piece(Kind::kText, "b"));
  RecordTurnCompletion(sink);
  RecordRunBudget(sink, RunBudgetSample{});
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"event:a", "event:b", "turn_completion", "run_budget"}));
}

TEST_F(CoalescerTest, LateTimerFlushesWhatIsPendingThen) {
  sink->Emit(Piece(Kind::kText, "a"));
  sink->Emit(Piece(Kind::kText, "b"));
  Event notice;
  notice.Kind = Kind::kNotice;
  sink->Emit(notice);
  EXPECT_EQ(clock.PendingTimers(), 0u);  // the flush stopped the timer
  clock.Advance(100ms);
  std::this_thread::sleep_for(10ms);
  EXPECT_EQ(rec->Log().size(), 3u);
}

// While the coalescer's own task delivers merged text, an event emitted
// meanwhile is left to it; an audit that follows must wait its turn too.
TEST(CoalescerConcurrencyTest, AnAuditNeverOvertakesAnEventAnotherTaskDelivers) {
  auto rec = std::make_shared<RecordingSink>();
  SinkPtr sink = NewCoalescer(rec, 50ms);
  sink->Emit(Piece(Kind::kText, "a"));
  rec->SetDwell(std::chrono::milliseconds(300));
  sink->Emit(Piece(Kind::kText, "b"));  // merged, then handed on by the timer's task
  // The window ends near 50 ms and the 300 ms dwell keeps the call for "b" busy past 150 ms, so
  // the next two calls find draining_ set and only queue their work.
  std::this_thread::sleep_for(150ms);
  Event done;
  done.Kind = Kind::kTurnDone;
  done.Text = "done";
  sink->Emit(done);
  RecordTurnCompletion(sink);
  ASSERT_TRUE(rec->WaitFor(4));
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"event:a", "event:b", "event:done", "turn_completion"}));
  EXPECT_FALSE(rec->Overlapped());
}

TEST(CoalescerConcurrencyTest, EveryEventArrivesOnceAndCallsNeverOverlap) {
  auto rec = std::make_shared<RecordingSink>();
  rec->SetDwell(std::chrono::microseconds(20));
  SinkPtr sink = NewCoalescer(rec, 1ms);
  constexpr int kPerTask = 400;
  auto produce = [&](char tag) {
    for (int i = 0; i < kPerTask; ++i) {
      if (i % 10 == 9) {
        Event n;
        n.Kind = Kind::kNotice;
        // The tag goes into Code, not Text, so notices leave the letter counts below alone.
        n.Code = std::string(1, tag);
        sink->Emit(n);
      } else {
        sink->Emit(Piece(Kind::kText, std::string(1, tag)));
      }
    }
  };
  std::thread t1(produce, 'x');
  std::thread t2(produce, 'y');
  t1.join();
  t2.join();
  Event done;
  done.Kind = Kind::kTurnDone;
  sink->Emit(done);

  // The last Emit may leave delivery to another task; wait for turn_done.
  for (int i = 0; i < 500; ++i) {
    auto got = rec->Events();
    if (!got.empty() && got.back().Kind == Kind::kTurnDone) break;
    std::this_thread::sleep_for(10ms);
  }
  std::vector<Event> got = rec->Events();
  ASSERT_FALSE(got.empty());
  EXPECT_EQ(got.back().Kind, Kind::kTurnDone);
  size_t x = 0, y = 0, notices = 0;
  for (const Event& e : got) {
    if (e.Kind == Kind::kNotice) ++notices;
    for (char c : e.Text) (c == 'x' ? x : y)++;
  }
  // Of the 400 steps per thread, the 40 with i % 10 == 9 send a notice and the other 360 send one
  // letter.
  EXPECT_EQ(x, 360u);
  EXPECT_EQ(y, 360u);
  EXPECT_EQ(notices, 80u);
  // With no merging at all, 720 pieces, 80 notices and turn_done would make 801 events.
  EXPECT_LT(got.size(), 800u);
  EXPECT_FALSE(rec->Overlapped());
}

}  // namespace
}  // namespace qm::event
