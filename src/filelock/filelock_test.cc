/*
 * Tests the lock between threads of this process and between processes, with forked children as
 * the other holders. Pipes keep the two sides in step: a child reports that it has the lock, and
 * in most tests it then waits for a byte before letting go. Elapsed time is taken from a steady
 * clock to tell an immediate refusal from a real wait. Open files are counted through /proc, which
 * ties the tests to Linux.
 */
#include "filelock/filelock.h"

#include <atomic>
#include <csignal>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace qm::filelock {
namespace {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

// Open descriptors of this process that name path.
int OpenCount(const fs::path& path) {
  int n = 0;
  // Error codes replace exceptions, so an entry whose link cannot be read gives an empty path and
  // is not counted.
  std::error_code ec;
  for (const auto& e : fs::directory_iterator("/proc/self/fd", ec)) {
    std::error_code rec;
    if (fs::read_symlink(e.path(), rec) == path) ++n;
  }
  return n;
}

// A child process that takes the lock and keeps it until told to go (or killed).
class HolderProcess {
 public:
  // Returns only after the child has reported, so the lock is already held when the constructor is
  // done. The child inherits a copy of the in-process table, so the parent must not hold the same
  // lock at this point, or the child's attempt would be refused.
  explicit HolderProcess(const fs::path& lock) {
    // The first pipe carries the child's answer to the parent, the second the order to let go.
    // Both must exist before the fork for the two sides to share them.
    int ready[2], go[2];
    EXPECT_EQ(::pipe(ready), 0);
    EXPECT_EQ(::pipe(go), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(ready[0]);
      ::close(go[1]);
      auto held = TryAcquire(lock.string());
      const char ok = held ? 'y' : 'n';
      (void)!::write(ready[1], &ok, 1);
      // The read ends on a byte or when the write end closes, so the child does not linger if the
      // parent dies.
      char c;
      (void)!::read(go[0], &c, 1);
      // Released by hand because _exit runs no destructors.
      if (held) held->Release();
      ::_exit(0);
    }
    ::close(ready[1]);
    ::close(go[0]);
    go_ = go[1];
    char ok = 0;
    EXPECT_EQ(::read(ready[0], &ok, 1), 1);
    ::close(ready[0]);
    EXPECT_EQ(ok, 'y') << "the child could not take the lock";
  }
  // Both calls do nothing the second time, since each resets its member to -1. A test may
  // therefore let the child go or wait for it early.
  ~HolderProcess() {
    Let();
    Wait();
  }
  // Tells the child to release and exit.
  void Let() {
    if (go_ >= 0) {
      (void)!::write(go_, "x", 1);
      ::close(go_);
      go_ = -1;
    }
  }
  void Kill() {
    ::kill(pid_, SIGKILL);
    if (go_ >= 0) ::close(go_);  // nobody reads it any more
    // Keeps the destructor's Let from writing to a pipe that has no reader, which would raise
    // SIGPIPE.
    go_ = -1;
  }
  // Once this returns the child is gone and its descriptors are closed, so the next attempt does
  // not race with its exit.
  void Wait() {
    if (pid_ > 0) ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
  }

 private:
  pid_t pid_ = -1;
  int go_ = -1;
};

class FileLockTest : public qm::testing::TempDirTest {
 protected:
  // Links under /proc show resolved paths, so the folder is made canonical for OpenCount to match.
  fs::path LockPath() { return fs::canonical(dir()) / "state.lock"; }
};

TEST_F(FileLockTest, SpellingsOfOnePathAreOneLock) {
  fs::create_directories(LockPath().parent_path() / "sub");
  const fs::path base = LockPath().parent_path() / "sub";
  auto first = TryAcquire((base / "Config.Lock").string());
  ASSERT_TRUE(first) << first.error().Message();
  // Different letter case, a backslash separator, and dot segments with outer spaces all reduce to
  // the same table key.
  for (std::string other : {(base / "config.lock").string(), base.string() + "\\CONFIG.LOCK",
                            "  " + (base / "." / "x" / ".." / "Config.Lock").string() + " "}) {
    auto again = TryAcquire(other);
    ASSERT_FALSE(again) << other;
    EXPECT_TRUE(Is(again.error(), ErrLockHeld)) << again.error().Message();
    EXPECT_EQ(again.error().Message(), "file lock held");
  }
  // The file opened keeps its own letter case.
  EXPECT_TRUE(fs::exists(base / "Config.Lock"));
  // The refused attempts stopped at the in-process table and created no file. This check needs a
  // file system that tells letter case apart.
  EXPECT_FALSE(fs::exists(base / "config.lock"));
  first->Release();
  EXPECT_TRUE(TryAcquire((base / "config.lock").string()));
}

TEST_F(FileLockTest, SecondHolderInProcessWaitsWithoutOpening) {
  auto first = Acquire(Background(), LockPath().string());
  ASSERT_TRUE(first) << first.error().Message();
  EXPECT_EQ(OpenCount(LockPath()), 1);

  std::atomic<bool> got{false};
  std::thread waiter([&] {
    auto second = Acquire(Background(), LockPath().string());
    EXPECT_TRUE(second);
    got = true;
  });
  // Six retry intervals of 20 ms, time enough for a waiter that polled the file to have opened it.
  std::this_thread::sleep_for(std::chrono::milliseconds(120));
  EXPECT_FALSE(got.load());
  EXPECT_EQ(OpenCount(LockPath()), 1);  // the waiter never polled the file
  // Must come before the join: the waiter has no deadline and would otherwise never end.
  first->Release();
  waiter.join();
  EXPECT_TRUE(got.load());
}

TEST_F(FileLockTest, TryAcquireHeldByTaskOrProcess) {
  {
    auto held = TryAcquire(LockPath().string());
    ASSERT_TRUE(held);
    const auto t0 = Clock::now();
    auto again = TryAcquire(LockPath().string());
    // Less than one 20 ms retry interval, so an attempt that slept even once would fail here.
    EXPECT_LT(Clock::now() - t0, std::chrono::milliseconds(15));
    ASSERT_FALSE(again);
    EXPECT_TRUE(Is(again.error(), ErrLockHeld));
  }
  // The parent's own lock ended with the block above, so the child can take it.
  HolderProcess child(LockPath());
  // The in-process token is free this time; the refusal comes from the file lock held by the
  // child.
  auto other = TryAcquire(LockPath().string());
  ASSERT_FALSE(other);
  EXPECT_TRUE(Is(other.error(), ErrLockHeld));
  child.Let();
  child.Wait();
  EXPECT_TRUE(TryAcquire(LockPath().string()));
}

TEST_F(FileLockTest, WaitsForAnotherProcessUntilTheContextEnds) {
  HolderProcess child(LockPath());

  auto [canceled, cancel] = WithCancel(Background());
  cancel();
  // The message is the same whether the wait for the token or the sleep between retries notices
  // the cancellation.
  auto r = Acquire(canceled, LockPath().string());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "acquire file lock: context canceled");
  EXPECT_TRUE(Is(r.error(), kCanceled));

  auto [timed, stop] = WithTimeout(Background(), std::chrono::milliseconds(100));
  const auto t0 = Clock::now();
  r = Acquire(timed, LockPath().string());
  ASSERT_FALSE(r);
  // Shows that the call kept trying for about the whole timeout instead of giving up at the first
  // refusal.
  EXPECT_GE(Clock::now() - t0, std::chrono::milliseconds(90));
  EXPECT_EQ(r.error().Message(), "acquire file lock: context deadline exceeded");
  EXPECT_TRUE(Is(r.error(), kDeadlineExceeded));

  // Released while a waiter polls: the waiter gets it.
  std::thread releaser([&] {
    // Spans about four retry intervals, so the waiter finds the lock held several times before the
    // child lets go.
    std::this_thread::sleep_for(std::chrono::milliseconds(80));
    child.Let();
  });
  auto [ctx, stop2] = WithTimeout(Background(), std::chrono::seconds(5));
  auto got = Acquire(ctx, LockPath().string());
  releaser.join();
  EXPECT_TRUE(got) << got.error().Message();
}

// A process that takes the lock again the moment it lets go must not starve
// a waiting one: the waiter gets its turn after at most a hold or two.
TEST_F(FileLockTest, AWaiterGetsItsTurnFromAHolderThatRetakesAtOnce) {
  int ready[2];
  ASSERT_EQ(::pipe(ready), 0);
  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    ::close(ready[0]);
    bool told = false;
    // Outlasts the parent's five attempts of at most 3 seconds each, 15 in all, yet ends the child
    // if nobody kills it.
    const auto until = Clock::now() + std::chrono::seconds(20);
    while (Clock::now() < until) {
      auto held = Acquire(Background(), LockPath().string());
      if (!held) ::_exit(1);
      // Reported on the first hold only, so the parent starts competing once the lock is in use.
      if (!told) (void)!::write(ready[1], "x", 1);
      told = true;
      // The lock is released at the end of each round and asked for again at once. With a gap that
      // short, a waiter polling every 20 ms would rarely find it free without a place in the
      // queue.
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ::_exit(0);
  }
  ::close(ready[1]);
  char c;
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ::close(ready[0]);
  int turns = 0;
  for (int i = 0; i < 5; ++i) {
    auto [ctx, stop] = WithTimeout(Background(), std::chrono::seconds(3));
    // The lock is dropped at the end of each round, so every turn has to be won anew.
    auto got = Acquire(ctx, LockPath().string());
    if (got) ++turns;
  }
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
  EXPECT_EQ(turns, 5) << "the waiter was starved by the holder";
}

TEST_F(FileLockTest, KilledHolderFreesTheLock) {
  HolderProcess child(LockPath());
  EXPECT_FALSE(TryAcquire(LockPath().string()));
  // The child gets no chance to call Release; the system has to free the lock when the process
  // ends.
  child.Kill();
  child.Wait();
  auto r = TryAcquire(LockPath().string());
  EXPECT_TRUE(r) << r.error().Message();
}

TEST_F(FileLockTest, ReleaseActsOnce) {
  auto first = Acquire(Background(), LockPath().string());
  ASSERT_TRUE(first);
  EXPECT_TRUE(first->Held());
  first->Release();
  (*first)();
  first->Release();
  EXPECT_FALSE(first->Held());
  auto second = TryAcquire(LockPath().string());
  ASSERT_TRUE(second);
  // One release gave back one token: a third holder still finds the lock taken.
  auto third = TryAcquire(LockPath().string());
  ASSERT_FALSE(third);
  EXPECT_TRUE(Is(third.error(), ErrLockHeld));
  // Moving a lock keeps it held; the destructor releases.
  {
    // The moved-from lock has no state left, so its own destructor later does nothing.
    Lock moved = std::move(*second);
    EXPECT_TRUE(moved.Held());
  }
  EXPECT_TRUE(TryAcquire(LockPath().string()));
}

TEST_F(FileLockTest, ErrorsBeforeAndInsteadOfWaiting) {
  auto r = Acquire(Background(), "   ");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "file lock path is empty");
  EXPECT_EQ(TryAcquire("").error().Message(), "file lock path is empty");

  const fs::path missing = LockPath().parent_path() / "no-such-dir" / "x.lock";
  auto [ctx, stop] = WithTimeout(Background(), std::chrono::seconds(5));
  const auto t0 = Clock::now();
  r = Acquire(ctx, missing.string());
  // Far below the 5 second timeout: a missing folder must end the wait at once and not be retried.
  EXPECT_LT(Clock::now() - t0, std::chrono::seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "acquire file lock: open " + missing.string() + ": no such file or directory");
  auto t = TryAcquire(missing.string());
  ASSERT_FALSE(t);
  EXPECT_EQ(t.error().Message(), "try acquire file lock: open " + missing.string() + ": no such file or directory");
  // A failed attempt left nothing behind: the folder, once made, locks normally.
  fs::create_directory(missing.parent_path());
  // Had a failed attempt kept the in-process token, this would find the lock held.
  EXPECT_TRUE(TryAcquire(missing.string()));
}

}  // namespace
}  // namespace qm::filelock
