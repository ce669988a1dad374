#include "base/task_group.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <memory>

namespace qm {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, CloseCancelsTheTasksAndWaitsForThem) {
  TaskGroup g;
  std::atomic<int> ended{0};
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(g.Go([&](const Context& ctx) {
      ctx.Wait();
      std::this_thread::sleep_for(10ms);
      ++ended;
    }));
  }
  g.Close();
  EXPECT_EQ(ended.load(), 3);
  bool ran = false;
  EXPECT_FALSE(g.Go([&](const Context&) { ran = true; }));
  g.Close();
  EXPECT_FALSE(ran);
}

TEST(TaskGroup, ATaskForACallerEndsWithTheCallerOrTheGroup) {
  // The caller gives up: the task's context ends, the group's does not.
  TaskGroup g;
  auto [caller, cancelCaller] = WithCancel(Background());
  std::atomic<bool> sawEnd{false};
  ASSERT_TRUE(g.Go(caller, [&](const Context& ctx) {
    ctx.Wait();
    sawEnd = true;
  }));
  cancelCaller();
  g.Wait();
  EXPECT_TRUE(sawEnd.load());

  // The group closes under a caller that is still waiting.
  auto [patient, keep] = WithCancel(Background());
  std::atomic<bool> stopped{false};
  ASSERT_TRUE(g.Go(patient, [&](const Context& ctx) {
    ctx.Wait();
    stopped = true;
  }));
  g.Close();
  EXPECT_TRUE(stopped.load());
  EXPECT_FALSE(patient.Done());
  keep();
}

TEST(TaskGroup, ATaskThatEndsItsOwnerDoesNotWaitForItself) {
  // The owner is freed inside its own task, as a controller whose last
  // holder is that task is.
  struct Owner {
    TaskGroup tasks;
  };
  auto owner = std::make_shared<Owner>();
  std::atomic<bool> freed{false};
  std::weak_ptr<Owner> weak = owner;
  owner->tasks.Go([held = owner, &freed](const Context&) mutable {
    std::this_thread::sleep_for(20ms);
    held.reset();
    freed = true;
  });
  owner.reset();
  for (int i = 0; i < 200 && !freed; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(freed.load());
  for (int i = 0; i < 200 && !weak.expired(); ++i) std::this_thread::sleep_for(10ms);
  EXPECT_TRUE(weak.expired());
}

}  // namespace
}  // namespace qm
