// The turn runner alone, over a scripted host: admission and its refusals,
// the finish step and the hand-over to parked turns, cancel, the turn a
// caller runs itself, steering, closing, and what composition takes from the
// host.
#include "control/turns/turn_runner.h"

#include <atomic>
#include <latch>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "control/state/fakes_test.h"
#include "control/turns/fake_turn_host_test.h"
#include "control/goals/goal_machine.h"

namespace qm::control {
namespace {

using testfakes::FakeTurnHost;

// An executor that records steering; it takes guidance while accept is set.
struct SteerExecutor : testfakes::FakeExecutor {
  std::atomic<bool> accept{true};
  std::mutex mu;
  std::vector<std::string> steered, unapplied;
  bool Steer(std::string_view text) override {
    if (!accept) return false;
    std::lock_guard l(mu);
    steered.emplace_back(text);
    return true;
  }
  void RecordUnappliedSteer(std::string_view text, const std::vector<std::string>&) override {
    std::lock_guard l(mu);
    unapplied.emplace_back(text);
  }
};

struct Rig {
  FakeTurnHost* host = nullptr;
  std::shared_ptr<SteerExecutor> exec = std::make_shared<SteerExecutor>();
  SessionCore core{nullptr};
  goalMachine goal;
  std::unique_ptr<TurnRunner> turns;

  Rig() {
    auto h = std::make_shared<FakeTurnHost>();
    host = h.get();
    turns =
        std::make_unique<TurnRunner>(turnHostViews{h, h, h}, core, TurnRunnerOptions{.Executor = exec, .Goal = &goal});
  }
  ~Rig() {
    turns->waitTurnsIdle();
    core.tasks().Close();
  }
  std::vector<event::Event> Done() { return testfakes::OfKind(host->sink->Events(), event::Kind::kTurnDone); }
};

TurnFunc Noop() {
  return [](const Context&) { return Error(); };
}

// A turn that runs until released.
struct Held {
  std::latch started{1}, release{1};
  TurnFunc fn() {
    return [this](const Context&) {
      started.count_down();
      release.wait();
      return Error();
    };
  }
};

// Starts a turn that runs until its context ends, and waits until it runs.
void startUntilCancelled(Rig& rig) {
  auto started = std::make_shared<std::latch>(1);
  ASSERT_EQ(rig.turns->admitGuardedTurn(
                [started](const Context& ctx) {
                  started->count_down();
                  ctx.Wait();
                  return ctx.Err();
                },
                RunningTurn::refuse, FinishingTurn::refuse),
            TurnAdmission::Started);
  started->wait();
}

TEST(TurnRunner, AdmissionWhileATurnRunsOrHandsOver) {
  struct Case {
    const char* name;
    bool finishing;  // the current turn is in its finish step, not running
    RunningTurn parkWhileRunning;
    FinishingTurn parkWhileFinishing;
    TurnAdmission want;
  };
  const Case cases[] = {
      {"running, no parking", false, RunningTurn::refuse, FinishingTurn::parkBehind, TurnAdmission::Busy},
      {"running, parks", false, RunningTurn::parkBehind, FinishingTurn::refuse, TurnAdmission::Parked},
      {"finishing, no parking", true, RunningTurn::parkBehind, FinishingTurn::refuse, TurnAdmission::Busy},
      {"finishing, parks", true, RunningTurn::refuse, FinishingTurn::parkBehind, TurnAdmission::Parked},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    Held current;
    std::latch inFinish(1), leaveFinish(1);
    if (tc.finishing) {
      rig.host->onFinish = [&, first = std::make_shared<std::atomic<bool>>(true)] {
        if (!first->exchange(false)) return;
        inFinish.count_down();
        leaveFinish.wait();
      };
    }
    ASSERT_EQ(rig.turns->admitGuardedTurn(current.fn(), RunningTurn::refuse, FinishingTurn::refuse), TurnAdmission::Started);
    current.started.wait();
    if (tc.finishing) {
      current.release.count_down();
      inFinish.wait();
      EXPECT_FALSE(rig.turns->TurnRunning());
      EXPECT_TRUE(rig.turns->Running());
    }
    std::atomic<bool> ran{false}, admitted{false};
    TurnAdmission got = rig.turns->admitGuardedTurn(
        [&](const Context&) {
          ran = true;
          return Error();
        },
        tc.parkWhileRunning, tc.parkWhileFinishing, [&] { admitted = true; });
    EXPECT_EQ(got, tc.want);
    // A parked turn is admitted (its input written) before the call returns,
    // not once the hand-over starts it; a refused one never is.
    EXPECT_EQ(admitted.load(), tc.want == TurnAdmission::Parked);
    EXPECT_FALSE(ran.load());
    if (tc.finishing) {
      leaveFinish.count_down();
    } else {
      current.release.count_down();
    }
    rig.turns->waitTurnsIdle();
    EXPECT_EQ(ran.load(), tc.want == TurnAdmission::Parked);
    EXPECT_EQ(rig.Done().size(), tc.want == TurnAdmission::Parked ? 2u : 1u);
    EXPECT_FALSE(rig.turns->Running());
  }
}

TEST(TurnRunner, RefusalsBeforeAnyTurnStarts) {
  struct Case {
    const char* name;
    std::function<void(Rig&)> set;
    TurnAdmission want;
    bool warns;  // the refusal shows a warn notice
  };
  const Case cases[] = {
      {"not writable", [](Rig& r) { r.host->writable = false; }, TurnAdmission::NotWritable, false},
      {"draining", [](Rig& r) { r.host->draining = true; }, TurnAdmission::Draining, true},
      {"session changing",
       [](Rig& r) {
         auto l = r.core.lock();
         r.core.gateLocked().rotating = true;
       },
       TurnAdmission::SessionChanging, true},
      {"closed",
       [](Rig& r) {
         auto l = r.core.lock();
         r.core.gateLocked().closed = true;
       },
       TurnAdmission::Closed, false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    tc.set(rig);
    bool admitted = false;
    EXPECT_EQ(rig.turns->admitGuardedTurn(Noop(), RunningTurn::parkBehind, FinishingTurn::parkBehind, [&] { admitted = true; }), tc.want);
    rig.turns->waitTurnsIdle();
    EXPECT_FALSE(admitted);
    EXPECT_TRUE(rig.Done().empty());
    auto notices = testfakes::OfKind(rig.host->sink->Events(), event::Kind::kNotice);
    if (!tc.warns) {
      EXPECT_TRUE(notices.empty());
    } else {
      ASSERT_EQ(notices.size(), 1u);
      EXPECT_EQ(notices[0].Level, event::Level::kWarn);
      EXPECT_FALSE(notices[0].Text.empty());
    }
  }
}

TEST(TurnRunner, ParkedTurnsRunInOrderThenTheInboxIsAsked) {
  Rig rig;
  rig.host->itemID = "item-1";
  rig.host->checkpoint = 3;
  Held current;
  std::weak_ptr<int> held = rig.host->session;
  std::vector<std::string> order;
  bool admittedFirst = false;
  ASSERT_EQ(rig.turns->admitGuardedTurn(current.fn(), RunningTurn::refuse, FinishingTurn::refuse,
                                        [&] {
                                          admittedFirst = true;
                                          order.push_back("admitted");
                                        }),
            TurnAdmission::Started);
  current.started.wait();
  EXPECT_TRUE(admittedFirst);
  // The turn task holds the session while it runs.
  rig.host->session.reset();
  EXPECT_FALSE(held.expired());
  for (std::string name : {"A", "B"}) {
    ASSERT_EQ(rig.turns->admitGuardedTurn(
                  [&, name](const Context&) {
                    rig.host->note(name);
                    return name == "B" ? Error::New("B failed") : Error();
                  },
                  RunningTurn::parkBehind, FinishingTurn::parkBehind),
              TurnAdmission::Parked);
  }
  // The gate shows the session busy while turns are running or parked behind one.
  {
    auto l = rig.core.lock();
    EXPECT_TRUE(rig.turns->busyLocked());
  }
  current.release.count_down();
  rig.turns->waitTurnsIdle();
  // The inbox is asked once, after the last parked turn.
  EXPECT_EQ(rig.host->Log(), (std::vector<std::string>{"A", "B", "dispatch"}));
  auto done = rig.Done();
  ASSERT_EQ(done.size(), 3u);
  for (const auto& e : done) {
    EXPECT_EQ(e.ItemID, "item-1");
    EXPECT_EQ(e.CheckpointTurn, std::optional<int64_t>(3));
  }
  EXPECT_EQ(done[2].Err.Message(), "B failed");
  {
    std::lock_guard l(rig.host->mu);
    ASSERT_EQ(rig.host->inboxDone.size(), 3u);
    EXPECT_EQ(rig.host->inboxDone[2].Message(), "B failed");
  }
}

TEST(TurnRunner, CancelEndsTheRunningTurnAndOtherwiseStopsTheIdleWork) {
  Rig rig;
  rig.turns->Cancel();
  EXPECT_EQ(rig.host->idleCancels, 1);
  EXPECT_EQ(rig.host->promptsCleared, 0);

  startUntilCancelled(rig);
  EXPECT_TRUE(rig.turns->RuntimeStatus().Cancellable);
  rig.turns->Cancel();
  rig.turns->waitTurnsIdle();
  EXPECT_EQ(rig.host->promptsCleared, 1);
  EXPECT_EQ(rig.host->idleCancels, 1);
  auto done = rig.Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Cancelled);
  EXPECT_TRUE(Is(done[0].Err, kCanceled));
  EXPECT_FALSE(rig.turns->CancelRequested());

  // A turn the caller runs itself holds the gate and is cancelled the same way.
  Context turn = rig.turns->BeginTurn(Background());
  EXPECT_TRUE(rig.turns->TurnRunning());
  EXPECT_EQ(rig.turns->admitGuardedTurn(Noop(), RunningTurn::refuse, FinishingTurn::refuse), TurnAdmission::Busy);
  rig.turns->Cancel();
  EXPECT_TRUE(turn.Done());
  EXPECT_TRUE(rig.turns->CancelRequested());
  rig.turns->FinishTurn();
  EXPECT_FALSE(rig.turns->TurnRunning());
  EXPECT_FALSE(rig.turns->CancelRequested());
  EXPECT_EQ(rig.turns->admitGuardedTurn(Noop(), RunningTurn::refuse, FinishingTurn::refuse), TurnAdmission::Started);
}

TEST(TurnRunner, TheCallersOwnTurnHoldsTheGateWhileItRuns) {
  struct Case {
    const char* name;
    bool writable;
    bool busy;  // another turn runs
    bool prepareRefuses;
    std::string err;  // "" for none
    bool ran;
  };
  const Case cases[] = {
      {"runs", true, false, false, "", true},
      {"not writable", false, false, false, "not writable", false},
      {"another turn runs", true, true, false, "turn already running", false},
      {"prepare refuses", true, false, true, "no such item", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    Rig rig;
    rig.host->writable = tc.writable;
    Held other;
    if (tc.busy) {
      ASSERT_EQ(rig.turns->admitGuardedTurn(other.fn(), RunningTurn::refuse, FinishingTurn::refuse), TurnAdmission::Started);
      other.started.wait();
    }
    bool ran = false;
    std::optional<TurnAdmission> during;
    auto prepare = [&]() { return tc.prepareRefuses ? Error::New("no such item") : Error(); };
    Error err = rig.turns->runSynchronousTurn(Background(), prepare, [&](const Context&) {
      ran = true;
      during = rig.turns->admitGuardedTurn(Noop(), RunningTurn::refuse, FinishingTurn::refuse);
      return Error::New("turn failed");
    });
    if (tc.busy) other.release.count_down();
    rig.turns->waitTurnsIdle();
    EXPECT_EQ(ran, tc.ran);
    EXPECT_EQ(err.Message(), tc.ran ? "turn failed" : tc.err);
    if (tc.ran) {
      // The gate was held: nothing else started meanwhile; the end reached the inbox and the sink.
      EXPECT_EQ(during, std::optional<TurnAdmission>(TurnAdmission::Busy));
      EXPECT_FALSE(rig.turns->Running());
      EXPECT_EQ(rig.host->Log(), (std::vector<std::string>{"completion"}));
      std::lock_guard l(rig.host->mu);
      ASSERT_EQ(rig.host->inboxDone.size(), 1u);
      EXPECT_EQ(rig.host->inboxDone[0].Message(), "turn failed");
    }
  }
}

TEST(TurnRunner, SteeringGoesToTheRunningTurnOrBecomesAFallbackTurn) {
  Rig rig;
  // No turn runs: the agent is not asked and the guidance is recorded by a turn of its own.
  EXPECT_FALSE(rig.turns->TrySteer("early"));
  rig.turns->Steer("early");
  rig.turns->waitTurnsIdle();
  {
    std::lock_guard l(rig.exec->mu);
    EXPECT_TRUE(rig.exec->steered.empty());
    EXPECT_EQ(rig.exec->unapplied, (std::vector<std::string>{"early"}));
  }

  Held current;
  ASSERT_EQ(rig.turns->admitGuardedTurn(current.fn(), RunningTurn::refuse, FinishingTurn::refuse), TurnAdmission::Started);
  current.started.wait();
  rig.turns->Steer("now");
  // The agent refuses (its run has ended): the fallback parks behind the turn.
  rig.exec->accept = false;
  rig.turns->Steer("late");
  {
    std::lock_guard l(rig.exec->mu);
    EXPECT_EQ(rig.exec->steered, (std::vector<std::string>{"now"}));
    EXPECT_EQ(rig.exec->unapplied, (std::vector<std::string>{"early"}));
  }
  current.release.count_down();
  rig.turns->waitTurnsIdle();
  std::lock_guard l(rig.exec->mu);
  EXPECT_EQ(rig.exec->unapplied, (std::vector<std::string>{"early", "late"}));
}

TEST(TurnRunner, CloseCancelsTheRunningTurnAndDropsParkedOnes) {
  Rig rig;
  startUntilCancelled(rig);
  std::atomic<bool> parkedRan{false};
  ASSERT_EQ(rig.turns->admitGuardedTurn(
                [&](const Context&) {
                  parkedRan = true;
                  return Error();
                },
                RunningTurn::parkBehind, FinishingTurn::parkBehind),
            TurnAdmission::Parked);
  // The session's close: the gate closes for good and the running turn is cancelled.
  CancelFunc cancel;
  {
    auto l = rig.core.lock();
    turnGate& gate = rig.core.gateLocked();
    ASSERT_TRUE(gate.running);
    gate.closed = true;
    gate.finishing = false;
    gate.canceling = true;
    cancel = rig.core.turnCancelLocked();
  }
  EXPECT_TRUE(rig.turns->CancelRequested());
  cancel();
  rig.turns->waitTurnsIdle();
  EXPECT_FALSE(parkedRan);
  EXPECT_EQ(rig.host->dispatches, 0);
  auto done = rig.Done();
  ASSERT_EQ(done.size(), 1u);
  EXPECT_TRUE(done[0].Cancelled);
}

// The probes' completed section: a conversation nothing was sent for and no
// turn reads takes it in its system prompt; one under way, or whose turn has
// begun (it may have read the session), keeps its prompt and takes it in its
// next input, once. A section that did not change, or that the prompt does
// not hold (a resumed conversation's), changes nothing.
TEST(TurnRunner, TheCompletedEnvironmentSectionGoesToThePromptOnlyWhileNothingReadIt) {
  const std::string prompt = "You are a coding agent.\n\n## Environment\n- node: probing\n";
  struct Case {
    const char* name;
    bool turnBegun;
    bool userMessage;
    std::string partial;
    std::string complete;
    std::string wantSystem;
    std::string wantUpdate;
  } cases[] = {
      {"fresh and idle", false, false, "- node: probing\n", "- node: v99.0.0\n",
       "You are a coding agent.\n\n## Environment\n- node: v99.0.0\n", ""},
      {"a turn has begun", true, false, "- node: probing\n", "- node: v99.0.0\n", prompt, "- node: v99.0.0\n"},
      {"under way", false, true, "- node: probing\n", "- node: v99.0.0\n", prompt, "- node: v99.0.0\n"},
      {"unchanged", false, true, "- node: probing\n", "- node: probing\n", prompt, ""},
      {"not in the prompt", false, true, "- go: probing\n", "- go: go1.99\n", prompt, ""},
  };
  for (const Case& c : cases) {
    Rig rig;
    provider::Message sys;
    sys.Role = "system";
    sys.Content = prompt;
    rig.exec->Session()->Add(sys);
    if (c.userMessage) {
      provider::Message user;
      user.Role = "user";
      user.Content = "hello";
      rig.exec->Session()->Add(user);
    }
    if (c.turnBegun) (void)rig.turns->BeginTurn(Background());
    rig.turns->CompleteEnvironmentSection(c.partial, c.complete);
    EXPECT_EQ(rig.exec->Session()->Snapshot().front().Content, c.wantSystem) << c.name;
    EXPECT_EQ(rig.turns->takeEnvironmentUpdate(), c.wantUpdate) << c.name;
    EXPECT_EQ(rig.turns->takeEnvironmentUpdate(), "") << c.name << ": told twice";
    if (c.turnBegun) rig.turns->FinishTurn();
  }
}

TEST(TurnRunner, CompositionTakesTheHostsPendingBlocksOnce) {
  Rig rig;
  rig.host->settings.environment = "os: linux";
  rig.host->jobsNote = "job 1 finished";
  rig.turns->enqueueHookContexts({"  from the hook  ", "   "});

  // A continuation is not fresh: the hook context waits for the next fresh input.
  std::string cont = rig.turns->compose("go on", "go on", false);
  EXPECT_NE(cont.find("<environment-update>"), std::string::npos);
  EXPECT_NE(cont.find("os: linux"), std::string::npos);
  EXPECT_NE(cont.find("<background-jobs>\njob 1 finished"), std::string::npos);
  EXPECT_EQ(cont.find("hook-context"), std::string::npos);

  std::string fresh = rig.turns->compose("hello", "hello", true);
  EXPECT_EQ(fresh.find("environment-update"), std::string::npos);
  EXPECT_EQ(fresh.find("background-jobs"), std::string::npos);
  EXPECT_NE(fresh.find("<hook-context event=\"SessionStart\">\nfrom the hook\n</hook-context>"), std::string::npos);

  std::string again = rig.turns->compose("again", "again", true);
  EXPECT_EQ(again.find("hook-context"), std::string::npos);
  EXPECT_TRUE(rig.turns->drainHookContexts().empty());
}

}  // namespace
}  // namespace qm::control
