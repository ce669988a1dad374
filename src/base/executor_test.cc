#include "base/executor.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(Executor, CloseCancelsWaitsABoundedTimeAndKeepsWhatIsStillRunning) {
  Executor ex;
  std::atomic<int> cancelled{0};
  for (int i = 0; i < 3; ++i) {
    ex.Go([&](const Context& ctx) {
      ctx.Wait();
      ++cancelled;
    });
  }
  // One ignores cancellation until released: the close gives up on it after
  // its grace, but the thread stays owned and is joined once it returns.
  std::atomic<bool> release{false};
  std::atomic<bool> stubbornEnded{false};
  ex.Go([&](const Context&) {
    while (!release) std::this_thread::sleep_for(1ms);
    stubbornEnded = true;
  });
  const auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE(ex.Close(100ms));
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
  EXPECT_EQ(cancelled.load(), 3);
  EXPECT_EQ(ex.Live(), 1u);
  release = true;
  EXPECT_TRUE(ex.Close(10s));
  EXPECT_TRUE(stubbornEnded.load());
  EXPECT_EQ(ex.Live(), 0u);

  // Work handed over after the close still runs, told that it should stop.
  std::atomic<bool> sawEnded{false};
  ex.Go([&](const Context& ctx) { sawEnded = ctx.Done(); });
  EXPECT_TRUE(ex.Close(10s));
  EXPECT_TRUE(sawEnded.load());
}

TEST(Executor, FinishedThreadsAreJoinedAsNewOnesStart) {
  Executor ex;
  for (int i = 0; i < 50; ++i) {
    ex.Go([](const Context&) {});
    std::this_thread::sleep_for(1ms);
  }
  EXPECT_LT(ex.Live(), 50u);
  EXPECT_TRUE(ex.Close(10s));
  EXPECT_EQ(ex.Live(), 0u);
}

TEST(Executor, AnOwnerTornDownFromInsideItsThreadHandsTheThreadOver) {
  // The owner's last holder is its own thread, as a coalescer's is when the
  // sink below drops it from the delivering task.
  Executor ex;
  struct Owner {
    Executor* ex = nullptr;
    std::atomic<bool>* handed = nullptr;
    std::jthread thread;
    ~Owner() {
      if (thread.joinable() && thread.get_id() == std::this_thread::get_id()) ex->Adopt(std::move(thread));
      *handed = true;
    }
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> handed{false};
  owner->ex = &ex;
  owner->handed = &handed;
  std::atomic<bool> ended{false};
  std::weak_ptr<Owner> weak = owner;
  owner->thread = std::jthread([held = owner, &ended]() mutable {
    std::this_thread::sleep_for(20ms);
    held.reset();
    std::this_thread::sleep_for(20ms);
    ended = true;
  });
  owner.reset();
  for (int i = 0; i < 1000 && !handed; ++i) std::this_thread::sleep_for(1ms);
  ASSERT_TRUE(handed.load());
  EXPECT_TRUE(ex.Close(10s));
  EXPECT_TRUE(ended.load());
  EXPECT_TRUE(weak.expired());
  EXPECT_EQ(ex.Live(), 0u);
}

}  // namespace
}  // namespace qm
