#include "fileutil/aside.h"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/child_process.h"

namespace qm::fileutil {
namespace {

TEST(AsideTaskTest, WaitReturnsAfterTheWorkAndTheThreadIsKeptForTheNext) {
  std::thread::id first, second;
  bool ran = false;
  size_t parked_while_running = 0;
  {
    AsideTask t([&] {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));  // Wait must not return before this
      first = std::this_thread::get_id();
      parked_while_running = ParkedAsideThreads();
      ran = true;
    });
    t.Wait();
    EXPECT_TRUE(ran);
    t.Wait();  // again: returns at once
  }
  EXPECT_NE(first, std::this_thread::get_id());
  // The worker parks before Wait returns, so the next task handed over at
  // once finds it rather than a thread of its own.
  EXPECT_EQ(ParkedAsideThreads(), parked_while_running + 1);
  AsideTask([&] { second = std::this_thread::get_id(); }).Wait();
  EXPECT_EQ(second, first);
  // Back to back, as a caller hands over piece after piece: one thread.
  std::set<std::thread::id> used;
  for (int i = 0; i < 50; ++i) AsideTask([&] { used.insert(std::this_thread::get_id()); }).Wait();
  EXPECT_EQ(used, std::set<std::thread::id>{first});
}

TEST(AsideTaskTest, SideBySideRunsEveryIndexOnceAndAllAtOnce) {
  // Each piece waits until all four have started: run one after another, they
  // would time out instead.
  constexpr size_t kPieces = 4;
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  std::vector<int> runs(kPieces, 0);
  std::set<std::thread::id> threads;
  std::atomic<bool> all_met{true};
  RunSideBySide(kPieces, 16, [&](size_t i) {
    std::unique_lock lock(mu);
    ++runs[i];
    threads.insert(std::this_thread::get_id());
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= kPieces; })) all_met = false;
  });
  EXPECT_TRUE(all_met);
  EXPECT_EQ(runs, std::vector<int>(kPieces, 1));
  EXPECT_EQ(threads.size(), kPieces);
  EXPECT_TRUE(threads.contains(std::this_thread::get_id())) << "the caller takes its share";

  // One thread allowed: everything on the caller, in order.
  const std::thread::id caller = std::this_thread::get_id();
  std::vector<size_t> order;
  RunSideBySide(3, 1, [&](size_t i) {
    EXPECT_EQ(std::this_thread::get_id(), caller);
    order.push_back(i);
  });
  EXPECT_EQ(order, (std::vector<size_t>{0, 1, 2}));
}

// More pieces at once than the pool keeps parked, each held until all have
// started: the surplus workers leave their loop once done. How many ran, and
// whether all met.
std::pair<size_t, bool> runAllAtOnce(size_t pieces) {
  std::mutex mu;
  std::condition_variable cv;
  size_t started = 0;
  std::atomic<size_t> ran{0};
  std::atomic<bool> all_met{true};
  RunSideBySide(pieces, pieces, [&](size_t) {
    std::unique_lock lock(mu);
    ++started;
    cv.notify_all();
    if (!cv.wait_for(lock, std::chrono::seconds(10), [&] { return started >= pieces; })) all_met = false;
    ++ran;
  });
  return {ran.load(), all_met.load()};
}

TEST(AsideTaskTest, MoreWorkAtOnceThanThreadsParkedLetsTheSurplusLeaveAndBeJoined) {
  // The next rounds join the surplus workers while handing out new work.
  constexpr size_t kPieces = 40;
  for (int round = 0; round < 3; ++round) {
    const auto [ran, all_met] = runAllAtOnce(kPieces);
    EXPECT_TRUE(all_met) << round;
    EXPECT_EQ(ran, kPieces) << round;
  }
  EXPECT_LE(ParkedAsideThreads(), kPieces);
  // The last round's 39 helpers were busy at once and at most 16 park: the
  // rest have left, and each is joined once. Joined here, no thread of the
  // pool is left unjoined when the test ends.
  EXPECT_GE(JoinLeftAsideThreads(), kPieces - 1 - 16);
  EXPECT_EQ(JoinLeftAsideThreads(), 0u);
}

TEST(AsideExitChild, EndsRightAfterABurst) {
  if (testing::ChildRole() != "aside-burst") GTEST_SKIP() << "runs only as a child of the exit test";
  const auto [ran, all_met] = runAllAtOnce(40);
  testing::ChildReport(fmt::format("ran {} {}", ran, all_met));
}

TEST(AsideTaskTest, AProgramEndingRightAfterABurstLeavesNoWorkerUnjoined) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  // Nothing starts after the burst, so only the program's end can join the
  // workers that left. The thread checker ends a program that leaves a
  // finished thread unjoined with status 66.
  auto child = testing::ChildProcess::SpawnSelf("AsideExitChild.EndsRightAfterABurst", "aside-burst");
  const int status = child.Wait();
  EXPECT_EQ(child.ReadRest(), std::vector<std::string>{"ran 40 true"});
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

TEST(AsideTaskTest, AForkedChildRunsAsideWorkOnThreadsOfItsOwn) {
#if defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "the thread sanitizer ends a child of a threaded process that starts a thread";
#endif
  // Park a worker in this process first: the child inherits the record of it
  // but not the thread.
  AsideTask([] {}).Wait();
  for (int i = 0; i < 500 && ParkedAsideThreads() == 0; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(2));
  ASSERT_GT(ParkedAsideThreads(), 0u);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::alarm(10);  // a task handed to the parent's parked thread would never run
    std::atomic<bool> ran{false};
    AsideTask([&] { ran = true; }).Wait();
    ::_exit(ran ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status)) << "child ended by signal " << (WIFSIGNALED(status) ? WTERMSIG(status) : 0);
  EXPECT_EQ(WEXITSTATUS(status), 0);
}

}  // namespace
}  // namespace qm::fileutil
