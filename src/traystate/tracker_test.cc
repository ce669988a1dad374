/*
 * Drives the tracker through the sinks that Watch returns and checks both the polled summary and
 * what the observer was told. Together the tests cover null trackers, the effect of each event
 * kind on the mood, job counts, dropped panes, and the order in which the inner sink and the
 * observer see an event. Everything runs on one thread, so observer calls have finished when Emit
 * or SetJobs returns.
 */
#include "traystate/tracker.h"

#include <gtest/gtest.h>

#include <vector>

#include "event/recording_sink_test.h"

namespace qm::traystate {
namespace {

event::Event ev(event::Kind k) {
  event::Event e;
  e.Kind = k;
  return e;
}

struct Seen {
  std::vector<State> states;
  // The returned function points at this object, which must stay in place while the tracker may
  // still call it.
  Tracker::Observer fn() {
    return [this](const State& s) { states.push_back(s); };
  }
};

TEST(TrayTracker, WithoutATrackerEverythingIsANoOp) {
  auto inner = std::make_shared<event::RecordingSink>();
  // Without a tracker the inner sink itself comes back, with no wrapper around it.
  EXPECT_EQ(Tracker::Watch(nullptr, "p", inner), inner);
  Tracker::Drop(nullptr, "p");
  Tracker::SetJobs(nullptr, 3);
  Tracker::SetOnChange(nullptr, [](const State&) { FAIL(); });
  EXPECT_EQ(Tracker::State(nullptr), State{});
}

TEST(TrayTracker, PaneEventsMoveTheSummaryAndTheMood) {
  auto t = std::make_shared<Tracker>();
  auto inner = std::make_shared<event::RecordingSink>();
  auto a = Tracker::Watch(t, "a", inner);
  auto b = Tracker::Watch(t, "b", inner);
  Seen seen;
  // Registered after both panes, so their arrival causes no calls and the first report already
  // counts 2.
  Tracker::SetOnChange(t.get(), seen.fn());
  ASSERT_EQ(seen.states.size(), 1u) << "a new observer hears the summary at once";
  EXPECT_EQ(seen.states[0], (State{2, 0, 0, 0}));

  struct step {
    event::Kind kind;
    State want;
    Mood mood;
  };
  // Each step builds on the state the one before left. The four numbers are panes, working,
  // attention and jobs.
  const step steps[] = {
      {event::Kind::kTurnStarted, {2, 1, 0, 0}, MoodWorking},
      {event::Kind::kApprovalRequest, {2, 1, 1, 0}, MoodAttention},
      {event::Kind::kToolResult, {2, 1, 0, 0}, MoodWorking},
      {event::Kind::kAskRequest, {2, 1, 1, 0}, MoodAttention},
      {event::Kind::kText, {2, 1, 0, 0}, MoodWorking},
      {event::Kind::kTurnDone, {2, 0, 0, 0}, MoodIdle},
      // Waiting outside a turn.
      {event::Kind::kAskRequest, {2, 0, 1, 0}, MoodAttention},
      {event::Kind::kMessage, {2, 0, 0, 0}, MoodIdle},
  };
  for (const auto& s : steps) {
    a->Emit(ev(s.kind));
    const State now = Tracker::State(t.get());
    EXPECT_EQ(now, s.want) << static_cast<int>(s.kind);
    EXPECT_EQ(now.Mood(), s.mood) << static_cast<int>(s.kind);
    EXPECT_EQ(seen.states.back(), s.want);
  }
  const size_t calls = seen.states.size();
  // These kinds leave the flags alone, so the summary equals the last one and no report follows.
  for (auto k : {event::Kind::kUsage, event::Kind::kNotice, event::Kind::kReasoning}) a->Emit(ev(k));
  EXPECT_EQ(seen.states.size(), calls) << "events that change nothing call nobody";
  // Eight steps and three neutral events make 11.
  EXPECT_EQ(inner->Events().size(), std::size(steps) + 3) << "every event reached the inner sink";
  (void)b;
}

TEST(TrayTracker, JobsCountButNeverChangeTheMood) {
  auto t = std::make_shared<Tracker>();
  auto a = Tracker::Watch(t, "a", event::NopSink());
  Seen seen;
  Tracker::SetOnChange(t.get(), seen.fn());
  Tracker::SetJobs(t.get(), 3);
  Tracker::SetJobs(t.get(), 3);
  // One call comes from registering and one from the first SetJobs; the second finds no
  // difference.
  ASSERT_EQ(seen.states.size(), 2u) << "the same count twice reports once";
  const State s = Tracker::State(t.get());
  EXPECT_EQ(s.Jobs, 3);
  EXPECT_EQ(s.Mood(), MoodIdle);
  EXPECT_TRUE(s.Busy());
  EXPECT_FALSE((State{4, 0, 0, 0}).Busy());
  (void)a;
}

TEST(TrayTracker, DroppingAWaitingPaneAndALateEventAfterIt) {
  auto t = std::make_shared<Tracker>();
  auto a = Tracker::Watch(t, "a", event::NopSink());
  auto b = Tracker::Watch(t, "b", event::NopSink());
  a->Emit(ev(event::Kind::kTurnStarted));
  a->Emit(ev(event::Kind::kApprovalRequest));
  Tracker::Drop(t.get(), "a");
  // The flags go with the pane, so neither working nor attention stays behind.
  EXPECT_EQ(Tracker::State(t.get()), (State{1, 0, 0, 0}));
  Tracker::Drop(t.get(), "nobody");
  EXPECT_EQ(Tracker::State(t.get()).Panes, 1);
  // The sink of the dropped pane still works, and its event brings the pane back: two panes, one
  // working.
  a->Emit(ev(event::Kind::kTurnStarted));
  EXPECT_EQ(Tracker::State(t.get()), (State{2, 1, 0, 0}));
  // Watching a known key again keeps its flags.
  auto again = Tracker::Watch(t, "a", event::NopSink());
  EXPECT_EQ(Tracker::State(t.get()).Working, 1);
  (void)b;
  (void)again;
}

TEST(TrayTracker, TheInnerSinkTakesEachEventBeforeTheObserverAndAuditsPassUntouched) {
  auto t = std::make_shared<Tracker>();
  auto inner = std::make_shared<event::RecordingSink>();
  auto a = Tracker::Watch(t, "a", inner);
  size_t innerSeen = 0;
  // Registering calls this at once and stores 0. The event then has to store 1; it would stay 0 if
  // the tracker ran before the inner sink.
  Tracker::SetOnChange(t.get(), [&](const State&) { innerSeen = inner->Events().size(); });
  a->Emit(ev(event::Kind::kTurnStarted));
  EXPECT_EQ(innerSeen, 1u);
  const State before = Tracker::State(t.get());
  event::RecordTurnCompletion(a);
  event::RecordRunBudget(a, event::RunBudgetSample{});
  // One event and two audit records. The audits reach the inner sink through the forwarder and
  // bypass observe, so the summary stays the same.
  EXPECT_EQ(inner->Log().size(), 3u);
  EXPECT_EQ(Tracker::State(t.get()), before);
}

}  // namespace
}  // namespace qm::traystate
