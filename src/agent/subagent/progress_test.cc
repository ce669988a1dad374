/*
 * Checks the progress merger and the tracker through the events that reach a recording sink. The
 * fixture gives each test a fake clock, so throttle delays and token refills pass only when the
 * test advances time. The merger sends from its own thread, so the throttling tests wait for a
 * pending timer, advance the clock and wait for an event count. They close the merger before
 * comparing the whole list, so nothing can be added while they look.
 */
#include "agent/subagent/progress.h"

#include <condition_variable>
#include <mutex>

#include <gtest/gtest.h>

namespace qm::agent::subagent {
namespace {

// Keeps what the merger emits and lets a test wait for the n-th event.
class collectingSink : public event::Sink {
 public:
  void Emit(event::Event e) override {
    {
      std::lock_guard l(mu_);
      events_.push_back(std::move(e));
    }
    // Notifying after the inner scope has released mu_ lets a woken waiter take the lock at once.
    cv_.notify_all();
  }
  bool WaitFor(size_t n) {
    std::unique_lock l(mu_);
    // Counts events since the sink was made, so it returns at once when n have already come. The
    // ten seconds are real time, not the fake clock's, and end a hung test with false.
    return cv_.wait_for(l, std::chrono::seconds(10), [&] { return events_.size() >= n; });
  }
  std::vector<event::Event> Events() {
    std::lock_guard l(mu_);
    // A copy made under the lock, so the caller can walk it while the merger's thread still emits.
    return events_;
  }
  // What events names and outputs read like, "status:running" and so on.
  std::vector<std::string> Lines() {
    std::vector<std::string> out;
    for (const auto& e : Events()) {
      // Without a dot rfind gives npos, and npos + 1 wraps to 0, which keeps the whole name.
      std::string name = e.Tool.Name.substr(e.Tool.Name.rfind('.') + 1);
      out.push_back(name + ":" + e.Tool.Output + (e.Tool.Bound.Kind == event::BoundKind::kTruncated ? "!" : ""));
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<event::Event> events_;
};

class ProgressTest : public ::testing::Test {
 protected:
  // Mergers keep a reference to this clock. As a fixture member it outlives those the test bodies
  // hold as locals.
  FakeClock clock_;
  std::shared_ptr<collectingSink> sink_ = std::make_shared<collectingSink>();
};

TEST_F(ProgressTest, AFloodOfReasoningBecomesOneBoundedEventAtACharacterStart) {
  auto merger = std::make_shared<subagentProgressMerger>(clock_, sink_, "group");
  // 20,000 bytes: "x", 9,999 two-byte characters, "y"; the last 8,192 bytes begin mid-character.
  std::string flood = "x";
  for (int i = 0; i < 9999; ++i) flood += "é";
  flood += "y";
  // The leading "x" puts each two-byte character at an odd offset, so every cut at a multiple of
  // 1,000 splits one. The merger must join the pieces before it looks for a character start.
  for (size_t at = 0; at < flood.size(); at += 1000) merger->deltaEvent("c1", progressChannel::kReasoning, flood.substr(at, 1000));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_TRUE(sink_->Events().empty());
  clock_.Advance(kProgressThrottle);
  ASSERT_TRUE(sink_->WaitFor(1));
  merger->Close();
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 1u);
  const event::Event& e = events[0];
  EXPECT_EQ(e.Kind, event::Kind::kToolProgress);
  EXPECT_EQ(e.Tool.Name, "quillmot.subagent.reasoning");
  EXPECT_EQ(e.Tool.ID, "c1");
  EXPECT_EQ(e.Tool.ParentID, "group");
  EXPECT_EQ(e.Tool.Bound.Kind, event::BoundKind::kTruncated);
  // 20,000 - 8,192 = 11,808 is even, thus the second byte of a character; dropping that byte
  // leaves 8,191.
  EXPECT_EQ(e.Tool.Output.size(), 8191u);
  EXPECT_TRUE(e.Tool.Output.starts_with("é"));
  EXPECT_TRUE(e.Tool.Output.ends_with("éy"));
}

TEST_F(ProgressTest, PendingTextBeyondTheBudgetLosesTheNoticeThenTheOldestReasoning) {
  auto merger = std::make_shared<subagentProgressMerger>(clock_, sink_, "c1");
  merger->deltaEvent("c1", progressChannel::kNotice, std::string(1000, 'n'));
  merger->deltaEvent("c1", progressChannel::kReasoning, std::string(3000, 'a') + std::string(3000, 'b'));
  // This makes 1,000 + 6,000 + 3,000 = 10,000 bytes pending, 1,808 over the budget. Dropping the
  // notice frees 1,000 and the other 808 come off the front of the reasoning, leaving 3,000 - 808
  // = 2,192 of 'a'.
  merger->deltaEvent("c1", progressChannel::kText, std::string(3000, 't'));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(kProgressThrottle);
  ASSERT_TRUE(sink_->WaitFor(2));
  merger->Close();
  const auto events = sink_->Events();
  ASSERT_EQ(events.size(), 2u);
  // A single run's own group: no parent id.
  EXPECT_EQ(events[0].Tool.ParentID, "");
  EXPECT_EQ(events[0].Tool.Name, "quillmot.subagent.reasoning");
  EXPECT_EQ(events[0].Tool.Output, std::string(2192, 'a') + std::string(3000, 'b'));
  EXPECT_EQ(events[0].Tool.Bound.Kind, event::BoundKind::kTruncated);
  EXPECT_EQ(events[1].Tool.Name, "quillmot.subagent.text");
  EXPECT_EQ(events[1].Tool.Output, std::string(3000, 't'));
  EXPECT_EQ(events[1].Tool.Bound.Kind, event::BoundKind::kNone);
}

TEST_F(ProgressTest, AfterABurstOf32TheNextWaitsForAWholeToken) {
  auto merger = std::make_shared<subagentProgressMerger>(clock_, sink_, "fleet");
  // Each status needs its own child, because a child has one status slot and later phases would
  // replace earlier ones.
  for (int i = 0; i < 33; ++i) merger->statusEvent("c" + std::to_string(i), "running");
  ASSERT_TRUE(sink_->WaitFor(32));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(sink_->Events().size(), 32u);
  // 31 ms refill 31 * 32 / 1000 = 0.992 of a token, too little for a send; one more millisecond
  // makes 1.024.
  clock_.Advance(std::chrono::milliseconds(31));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(sink_->Events().size(), 32u);  // 1/32 s is 31.25 ms
  clock_.Advance(std::chrono::milliseconds(1));
  ASSERT_TRUE(sink_->WaitFor(33));
  merger->Close();
  const auto events = sink_->Events();
  EXPECT_EQ(events[32].Tool.ID, "c32");
  // Children take turns in the order they were first seen.
  for (int i = 0; i < 33; ++i) EXPECT_EQ(events[i].Tool.ID, "c" + std::to_string(i));
}

TEST_F(ProgressTest, FinishFlushesPendingStatusThenTextThenTheFinalStatus) {
  auto forwarded = std::make_shared<collectingSink>();
  auto merger = std::make_shared<subagentProgressMerger>(clock_, sink_, "c1");
  auto tracker = std::make_shared<subagentProgressTracker>(merger, true, "c1", forwarded);
  tracker->emitStatusDirect("running");
  ASSERT_TRUE(sink_->WaitFor(1));
  // Shorter than the 250 ms throttle, so what the child emits next is still pending when finish
  // runs. It is also the duration the final status must report.
  clock_.Advance(std::chrono::milliseconds(100));
  event::SinkPtr child = tracker->wrap();
  for (std::string_view piece : {"hel", "lo"}) {
    event::Event e;
    e.Kind = event::Kind::kText;
    e.Text = std::string(piece);
    child->Emit(std::move(e));
  }
  event::Event dispatch;
  dispatch.Kind = event::Kind::kToolDispatch;
  dispatch.Tool.ID = "r1";
  child->Emit(dispatch);
  event::Event usage;
  usage.Kind = event::Kind::kUsage;
  child->Emit(usage);
  tracker->finish(false, false);
  // After finish the child's events go nowhere.
  child->Emit(dispatch);
  // Read without waiting, so finish must have emitted everything before it returned. The pending
  // status comes before the text although the text was emitted first.
  EXPECT_EQ(sink_->Lines(), (std::vector<std::string>{"status:running", "status:tool", "text:hello", "status:completed"}));
  const auto events = sink_->Events();
  EXPECT_EQ(events.back().Tool.DurationMs, 100);
  for (const auto& e : events) EXPECT_EQ(e.Tool.ParentID, "");
  const auto fwd = forwarded->Events();
  ASSERT_EQ(fwd.size(), 2u);
  EXPECT_EQ(fwd[0].Kind, event::Kind::kToolDispatch);
  // The test left UsageSource unset; the tracker fills it in on the way through.
  EXPECT_EQ(fwd[1].UsageSource, "subagent");

  // A run that never emitted anything ends with its final status alone; a
  // cancelled run says so whatever else went wrong.
  auto quiet = std::make_shared<collectingSink>();
  auto own = std::make_shared<subagentProgressMerger>(clock_, quiet, "c2");
  auto t2 = std::make_shared<subagentProgressTracker>(own, true, "c2", nullptr);
  t2->finish(true, true);
  // The second finish must add nothing, or "status:completed" would follow the cancelled line.
  t2->finish(false, false);
  EXPECT_EQ(quiet->Lines(), (std::vector<std::string>{"status:cancelled"}));
  own->Close();
  own->Close();
}

}  // namespace
}  // namespace qm::agent::subagent
