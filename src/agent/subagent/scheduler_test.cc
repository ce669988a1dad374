/*
 * Tests admission by total slots, writer slots and path claims, through both the blocking call and
 * the callback form. A blocking test parks its request on another thread and reads the OnQueued
 * cause first, so the request is known to be waiting before anything is freed. Grants are kept as
 * release functions, and calling one gives the capacity back. Nested requests double as probes:
 * they are refused at once instead of waiting, so they show whether a slot is free without hanging
 * the test.
 */
#include "agent/subagent/scheduler.h"

#include <atomic>
#include <future>
#include <latch>
#include <thread>

#include <gtest/gtest.h>

#include "testing/result_matchers.h"

namespace qm::agent::subagent {
namespace {

using path::PathStyle;
using qm::testing::HasMessage;

// Paths are resolved under C:\work by Windows rules, which is why a claim on "SRC" collides with
// one on "src" further down.
WritePathSet claimOf(std::vector<std::string> paths) {
  auto c = NormalizeWritePaths("C:\\work", paths, PathStyle::Windows);
  EXPECT_TRUE(c);
  return *c;
}

WritePathSet whole() { return *WholeWorkspaceWriteClaim("C:\\work", PathStyle::Windows); }

AcquireRequest writer(WritePathSet claim, bool nested = false) {
  AcquireRequest r;
  r.Writer = true;
  r.WritePaths = std::move(claim);
  r.Nested = nested;
  return r;
}

// A request waiting on its own thread; queued once OnQueued told its cause.
struct pending {
  // Declared before result so that it is destroyed after it: the future's destructor waits for the
  // async thread, which may still be setting this promise.
  std::promise<WaitCause> queued;
  std::future<Result<Release>> result;
  CancelFunc cancel;
};

// The caller must keep the returned object until the request is answered or cancelled, because
// OnQueued writes through a raw pointer to it and destroying its future blocks until the thread
// ends. Read queued only for a request that has to wait; otherwise the promise is never set.
std::unique_ptr<pending> startWaiting(const SubagentSchedulerPtr& s, AcquireRequest req) {
  auto p = std::make_unique<pending>();
  auto [ctx, cancel] = WithCancel(Background());
  p->cancel = cancel;
  auto* raw = p.get();
  req.OnQueued = [raw](const WaitCause& c) { raw->queued.set_value(c); };
  // The async policy forces a real thread. A deferred task would run only at result.get(), and a
  // test reading queued first would wait forever.
  p->result = std::async(std::launch::async, [s, ctx, req] { return s->Acquire(ctx, req); });
  return p;
}

TEST(SchedulerTest, LimitsFromTheAgentSettings) {
  // Ten writers are cut to the total of 4. The zero and negative pairs fall back to 6 and 3, and
  // 100 is capped at 32 on both sides.
  EXPECT_EQ(subagentSchedulerLimits(4, 10), std::pair(4, 4));
  EXPECT_EQ(subagentSchedulerLimits(0, 0), std::pair(6, 3));
  EXPECT_EQ(subagentSchedulerLimits(-1, -5), std::pair(6, 3));
  EXPECT_EQ(subagentSchedulerLimits(100, 100), std::pair(32, 32));
  EXPECT_EQ(Limits(nullptr), std::pair(6, 3));
}

TEST(SchedulerTest, SlotsWritersAndClaimsHoldRequestsBack) {
  auto s = std::make_shared<SubagentScheduler>(6, 3);
  std::vector<Release> held;
  // Empty claims overlap nothing, so these three writers run together and only the writer count
  // can hold back a fourth.
  for (int i = 0; i < 3; ++i) held.push_back(*s->Acquire(Background(), writer(WritePathSet{})));
  // A fourth writer waits for a writer slot while readers still start.
  auto w4 = startWaiting(s, writer(WritePathSet{}));
  EXPECT_EQ(w4->queued.get_future().get(), "writers");
  held.push_back(*s->Acquire(Background(), AcquireRequest{}));
  held.push_back(*s->Acquire(Background(), AcquireRequest{}));
  held.push_back(*s->Acquire(Background(), AcquireRequest{}));
  // Three writers and three readers now fill all 6 slots, so even a plain reader has to queue.
  auto r7 = startWaiting(s, AcquireRequest{});
  EXPECT_EQ(r7->queued.get_future().get(), "slots");
  EXPECT_THAT(s->Acquire(Background(), AcquireRequest{.Nested = true}),
              HasMessage("subagent concurrency limit reached (total concurrency 6/6); nested subagents fail fast to "
                         "avoid parent/child slot deadlock"));
  held[0]();
  // The first call takes the total from 6 to 5 and w4 brings it back to 6. If the second call
  // counted too, a slot would open for r7, which must still be waiting below.
  held[0]();  // twice frees once
  // The freed writer slot goes to the queued writer, the reader keeps waiting.
  auto admitted = w4->result.get();
  ASSERT_TRUE(admitted);
  EXPECT_EQ(r7->result.wait_for(std::chrono::milliseconds(0)), std::future_status::timeout);
  held[3]();
  ASSERT_TRUE(r7->result.get());
}

TEST(SchedulerTest, OverlappingClaimsWaitAndDisjointOnesRunTogether) {
  auto s = std::make_shared<SubagentScheduler>(6, 3);
  Release first = *s->Acquire(Background(), writer(claimOf({"src"})));
  ASSERT_TRUE(s->Acquire(Background(), writer(claimOf({"docs/a"}))));
  auto second = startWaiting(s, writer(claimOf({"src/app.go"})));
  EXPECT_EQ(second->queued.get_future().get(), "claim");
  // Differs from the held "src" only in case. Being nested, it is refused where the request above
  // was queued.
  EXPECT_THAT(s->Acquire(Background(), writer(claimOf({"SRC"}), true)),
              HasMessage("subagent concurrency limit reached (write path conflict with a claim already held); nested "
                         "subagents fail fast to avoid parent/child slot deadlock"));
  // A parent write of a held path is refused; the claims list shows both writers.
  EXPECT_THAT(s->ReserveParentWrite(claimOf({"src/x.go"})),
              HasMessage("write path is claimed by a running background subagent; wait for it to finish before "
                         "writing the same path"));
  // The claims are "src" and "docs/a"; the queued "src/app.go" holds nothing yet.
  EXPECT_EQ(s->ActiveWriterClaims().size(), 2u);
  first();
  ASSERT_TRUE(second->result.get());
}

TEST(SchedulerTest, AWriterWaitingOnAParentClaimStartsWhenTheCallEnds) {
  auto s = std::make_shared<SubagentScheduler>(6, 3);
  Release parent = *s->ReserveParentWrite(claimOf({"src/app.go"}));
  EXPECT_THAT(s->ReserveParentWrite(whole()), HasMessage("write path is claimed by another parent write in progress"));
  // No error means the path is free. The check takes no claim, so the writer below waits on the
  // parent's "src/app.go" alone.
  EXPECT_FALSE(s->TryClaimWritePaths(claimOf({"docs"})));
  auto w = startWaiting(s, writer(whole()));
  EXPECT_EQ(w->queued.get_future().get(), "claim");
  parent();
  ASSERT_TRUE(w->result.get());
  EXPECT_THAT(s->Acquire(Background(), writer(whole(), true)),
              HasMessage("subagent concurrency limit reached (write path conflict with a claim already held); nested "
                         "subagents fail fast to avoid parent/child slot deadlock"));
}

TEST(SchedulerTest, HigherPrioritiesAreAdmittedFirstInArrivalOrder) {
  auto s = std::make_shared<SubagentScheduler>(1, 1);
  Release only = *s->Acquire(Background(), AcquireRequest{});
  std::vector<std::unique_ptr<pending>> waiting;
  for (int prio : {0, 5, 5}) {
    AcquireRequest r;
    r.Priority = prio;
    waiting.push_back(startWaiting(s, r));
    // Waiting for each request to queue before starting the next fixes the arrival order that the
    // final check relies on.
    waiting.back()->queued.get_future().get();
  }
  std::vector<int> order;
  Release current = only;
  for (int round = 0; round < 3; ++round) {
    // Each release frees the single slot for one waiter. The futures are polled because the test
    // must find out which one was admitted, and its grant then becomes the next to release.
    current();
    for (;;) {
      bool found = false;
      for (size_t i = 0; i < waiting.size(); ++i) {
        if (waiting[i] && waiting[i]->result.wait_for(std::chrono::milliseconds(1)) == std::future_status::ready) {
          current = *waiting[i]->result.get();
          order.push_back(static_cast<int>(i));
          waiting[i].reset();
          found = true;
          break;
        }
      }
      if (found) break;
    }
  }
  // Indices 1 and 2 share priority 5 and go in arrival order; index 0 arrived first but has
  // priority 0.
  EXPECT_EQ(order, (std::vector<int>{1, 2, 0}));
}

TEST(SchedulerTest, ACancelledWaiterLeaksNoSlot) {
  auto s = std::make_shared<SubagentScheduler>(1, 1);
  Release only = *s->Acquire(Background(), AcquireRequest{});
  auto a = startWaiting(s, AcquireRequest{});
  auto b = startWaiting(s, AcquireRequest{});
  a->queued.get_future().get();
  b->queued.get_future().get();
  a->cancel();
  // Waits for the cancelled call to return before the slot is freed, so the slot can only go to b.
  EXPECT_FALSE(a->result.get());
  only();
  Release bRelease = *b->result.get();
  bRelease();
  // Everything given back: one slot is free again, at once.
  auto again = s->Acquire(Background(), AcquireRequest{.Nested = true});
  ASSERT_TRUE(again);
  (*again)();
}

// A queued request holds no thread: its answer comes through on_ready, once,
// on the thread that freed the slot or ended its context.
TEST(SchedulerTest, AQueuedRequestIsAnsweredWithoutAThreadOfItsOwn) {
  auto s = std::make_shared<SubagentScheduler>(1, 1);
  Release only = *s->Acquire(Background(), AcquireRequest{});
  struct answers {
    std::vector<std::pair<std::string, bool>> got;  // request, granted
    std::vector<Release> grants;
  } a;
  std::vector<std::string> queued;
  auto ask = [&](const std::string& name, const Context& ctx) {
    AcquireRequest req;
    req.OnQueued = [&queued, name](const WaitCause& c) { queued.push_back(name + ":" + c); };
    return s->AcquireOrQueue(ctx, req, [&a, name](Result<Release> r) {
      a.got.emplace_back(name, static_cast<bool>(r));
      if (r) a.grants.push_back(*r);
    });
  };
  auto [ctxA, cancelA] = WithCancel(Background());
  // An empty optional here means queued, not refused.
  EXPECT_FALSE(ask("a", ctxA));
  EXPECT_FALSE(ask("b", Background()));
  EXPECT_EQ(queued, (std::vector<std::string>{"a:slots", "b:slots"}));
  EXPECT_TRUE(a.got.empty());
  // Cancelled while queued: answered with the error, and the slot later goes to b.
  cancelA();
  ASSERT_EQ(a.got.size(), 1u);
  EXPECT_EQ(a.got[0], std::pair(std::string("a"), false));
  only();
  ASSERT_EQ(a.got.size(), 2u);  // already answered when the release returns
  EXPECT_EQ(a.got[1], std::pair(std::string("b"), true));
  // An ended context is answered at once; nothing stays queued for it.
  auto [ended, end] = WithCancel(Background());
  end();
  auto refused = ask("c", ended);
  // The outer optional holds an answer, and the result inside it is the error.
  ASSERT_TRUE(refused);
  EXPECT_FALSE(*refused);
  // This is b's grant, since a was answered with an error and stored none.
  a.grants[0]();
  auto again = s->Acquire(Background(), AcquireRequest{.Nested = true});
  ASSERT_TRUE(again);
  (*again)();
  // The refusal of c came back as the return value, so its on_ready never ran.
  EXPECT_EQ(a.got.size(), 2u);
}

// A slot freed while the queuing call still tells OnQueued is answered by
// that call, so OnQueued never comes after the grant.
TEST(SchedulerTest, ASlotFreedWhileTheWaitIsToldIsAnsweredByTheQueuingCall) {
  auto s = std::make_shared<SubagentScheduler>(1, 1);
  Release only = *s->Acquire(Background(), AcquireRequest{});
  AcquireRequest req;
  // The release needs the scheduler's lock, so this would deadlock if OnQueued were called with
  // that lock held.
  req.OnQueued = [&](const WaitCause&) { only(); };
  bool late = false;
  auto now = s->AcquireOrQueue(Background(), req, [&](Result<Release>) { late = true; });
  ASSERT_TRUE(now);
  ASSERT_TRUE(*now);
  EXPECT_FALSE(late);
  // The returned grant really occupies the only slot until it is released below.
  EXPECT_FALSE(s->Acquire(Background(), AcquireRequest{.Nested = true}));
  (**now)();
  EXPECT_TRUE(s->Acquire(Background(), AcquireRequest{.Nested = true}));
}

TEST(SchedulerTest, AnAbsentSchedulerAdmitsEverything) {
  ASSERT_TRUE(Acquire(nullptr, Background(), writer(whole(), true)));
  // The same whole-workspace claim was granted just above and not released, yet this succeeds
  // because nothing is recorded.
  ASSERT_TRUE(ReserveParentWrite(nullptr, whole()));
}

}  // namespace
}  // namespace qm::agent::subagent
