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
