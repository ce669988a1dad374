#include "base/foreground.h"

#include <gtest/gtest.h>

#include <chrono>
#include <optional>
#include <thread>

namespace qm::foreground {
namespace {

void awaitWaiters(int n) {
  while (Waiting() < n) std::this_thread::yield();
}

TEST(Foreground, WaitIdleReturnsWhenTheLastScopeEndsOrTheContextDoes) {
  EXPECT_FALSE(Busy());
  EXPECT_FALSE(WaitIdle(Background()));  // nothing to wait for

  std::optional<Scope> first(std::in_place), second(std::in_place);
  EXPECT_TRUE(Busy());
  bool waited = false;
  std::thread worker([&] { waited = WaitIdle(Background()); });
  awaitWaiters(1);
  first.reset();
  EXPECT_TRUE(Busy());  // one scope is still alive: the worker waits on
  EXPECT_EQ(Waiting(), 1);
  second.reset();
  worker.join();
  EXPECT_TRUE(waited);
  EXPECT_FALSE(Busy());

  // An ended context lets the waiter go while a scope lives.
  Scope held;
  auto [ctx, cancel] = WithCancel(Background());
  std::thread stopped([&, ctx = ctx] { WaitIdle(ctx); });
  awaitWaiters(1);
  cancel(Error());
  stopped.join();
  EXPECT_EQ(Waiting(), 0);
  EXPECT_FALSE(WaitIdle(ctx));
}

}  // namespace
}  // namespace qm::foreground
