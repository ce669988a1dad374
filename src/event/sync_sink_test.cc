/*
 * Tests the serialising sink with two competing threads, with an inner sink that lacks audit
 * capabilities, and below a coalescer where the order of events and audits matters.
 */
#include "event/sync_sink.h"

#include <gtest/gtest.h>

#include <thread>

#include "event/coalescer.h"
#include "event/recording_sink_test.h"

namespace qm::event {
namespace {

TEST(SyncSinkTest, AbsentInnerGivesNopSink) { EXPECT_EQ(NewSyncSink(nullptr), NopSink()); }

TEST(SyncSinkTest, TwoTasksNeverOverlapInside) {
  auto rec = std::make_shared<RecordingSink>();
  rec->SetDwell(std::chrono::microseconds(2));
  SinkPtr sink = NewSyncSink(rec);
  auto produce = [&](int tag) {
    for (int i = 0; i < 1000; ++i) {
      // Hits i = 0, 100, ... 900, so each thread sends 10 audits and 990 events; two threads give
      // 2000 log entries and 1980 events.
      if (i % 100 == 0) {
        RecordTurnCompletion(sink);
        continue;
      }
      sink->Emit(Piece(Kind::kNotice, std::to_string(tag)));
    }
  };
  std::thread t1(produce, 1);
  std::thread t2(produce, 2);
  t1.join();
  t2.join();
  EXPECT_EQ(rec->Log().size(), 2000u);
  EXPECT_EQ(rec->Events().size(), 1980u);
  EXPECT_FALSE(rec->Overlapped());
}

TEST(SyncSinkTest, MissingCapabilityReturnsAndReleases) {
  std::atomic<int> n{0};
  // A FuncSink has no capability, so both audits below end inside the locked section without a
  // receiver.
  SinkPtr sink = NewSyncSink(std::make_shared<FuncSink>([&](Event) { ++n; }));
  RecordTurnCompletion(sink);
  RecordDelegationAudit(sink, evidence::DelegationAudit{});
  sink->Emit(Event{});  // would deadlock if an audit kept the mutex
  EXPECT_EQ(n.load(), 1);
}

TEST(SyncSinkTest, ChainForwardsAuditsOnceInOrder) {
  FakeClock clock;
  auto rec = std::make_shared<RecordingSink>();
  SinkPtr chain = NewCoalescer(NewSyncSink(rec), 16ms, &clock);
  chain->Emit(Piece(Kind::kText, "a"));
  chain->Emit(Piece(Kind::kText, "b"));
  chain->Emit(Piece(Kind::kText, "c"));
  // The test never advances the clock, so b and c are expected to come out as one event because of
  // this audit, and ahead of it.
  RecordTurnCompletion(chain);
  EXPECT_EQ(rec->Log(), (std::vector<std::string>{"event:a", "event:bc", "turn_completion"}));
}

}  // namespace
}  // namespace qm::event
