/*
 * Drives a MutationBarrier with one writer on a second thread: its entry must stay pending until
 * the test thread lets go of the barrier, and after Close an entry returns an error with a fixed
 * message instead of waiting.
 */
#include "checkpoint/checkpoint.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

namespace qm::checkpoint {
namespace {

TEST(MutationBarrierTest, WritersWaitForTheExclusiveHolderAndFailOnceClosed) {
  MutationBarrier b;
  ASSERT_TRUE(b.EnterWrite());
  b.ExitWrite();

  b.Lock();
  std::atomic<bool> entered{false};
  std::thread writer([&] {
    auto r = b.EnterWrite();
    entered = r.has_value();
    if (r) b.ExitWrite();
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_FALSE(entered.load());
  b.Unlock();
  writer.join();
  EXPECT_TRUE(entered.load());

  b.Close();
  auto r = b.EnterWrite();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "mutation barrier closed");
}

}  // namespace
}  // namespace qm::checkpoint
