/*
 * Checks the lock file against a second handle in the same process, a forked child, a started
 * program and a waiting thread. The helpers turn open and lock failures into test failures, or
 * into exit codes when they run in a child. Each conflict needs a separate Open, because the lock
 * belongs to the open file and not to the process.
 */
#include "platform/filelock.h"

#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <thread>

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include "platform/oserror.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using namespace std::chrono_literals;

class FileLockTest : public qm::testing::TempDirTest {
 protected:
  std::filesystem::path lock_path() const { return dir() / "x.lock"; }

  LockFile OpenLock() {
    // A failed open is reported and gives a closed handle, so the test goes on and fails at its
    // own checks.
    auto f = LockFile::Open(lock_path());
    if (!f) ADD_FAILURE() << f.error().Message();
    return f ? std::move(*f) : LockFile();
  }

  static LockAttempt Try(LockFile& f) {
    auto r = f.TryLock();
    EXPECT_TRUE(r) << r.error().Message();
    // An error counts as Held after it is reported, so it can never pass for an acquired lock.
    return r.value_or(LockAttempt::Held);
  }
};

// Runs fn in a forked child and gives its exit status.
template <class F>
int InChild(F fn) {
  pid_t pid = ::fork();
  // _exit ends the child without running the exit handlers or the fixture's teardown it copied
  // from the parent.
  if (pid == 0) ::_exit(fn());
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child ended by a signal gives -1, which no exit status can equal.
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// Exit codes: 0 acquired, 1 held, 3 open failed, 4 lock error. Keeping them apart stops a failure
// from being read as a held lock.
int ChildTry(const std::filesystem::path& path) {
  auto f = LockFile::Open(path);
  if (!f) return 3;
  auto r = f->TryLock();
  if (!r) return 4;
  return *r == LockAttempt::Acquired ? 0 : 1;
}

TEST_F(FileLockTest, OpenCreatesPrivateFileThatOutlivesTheLock) {
  {
    LockFile f = OpenLock();
    EXPECT_TRUE(f.IsOpen());
    EXPECT_FALSE(f.Locked());
    EXPECT_EQ(Try(f), LockAttempt::Acquired);
    EXPECT_EQ(Try(f), LockAttempt::Acquired);  // again on the same handle
    EXPECT_TRUE(f.Locked());
  }
  ASSERT_TRUE(std::filesystem::exists(lock_path()));
  EXPECT_EQ(qm::testing::FileMode(lock_path()), 0600u);
}

TEST_F(FileLockTest, OpenErrorsCarryTheSystemText) {
  auto missing = dir() / "no" / "such" / "x.lock";
  auto r = LockFile::Open(missing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "open " + missing.string() + ": no such file or directory");
  const auto* os = As<OSError>(r.error());
  ASSERT_NE(os, nullptr);
  EXPECT_EQ(os->code, ENOENT);

  // A handle that was never opened cannot take a lock, but unlocking it succeeds because there is
  // nothing to release.
  LockFile closed;
  EXPECT_FALSE(closed.TryLock());
  EXPECT_TRUE(closed.Unlock());
}

TEST_F(FileLockTest, TwoDescriptorsInOneProcessConflict) {
  LockFile a = OpenLock();
  LockFile b = OpenLock();
  ASSERT_EQ(Try(a), LockAttempt::Acquired);
  EXPECT_EQ(Try(b), LockAttempt::Held);
  EXPECT_FALSE(b.Locked());

  ASSERT_TRUE(a.Unlock());
  EXPECT_FALSE(a.Locked());
  EXPECT_EQ(Try(b), LockAttempt::Acquired);
  // The roles are now swapped: a still has the file open, but having held the lock before gives it
  // no claim.
  EXPECT_EQ(Try(a), LockAttempt::Held);

  auto third = TryLockFile(lock_path());
  ASSERT_TRUE(third);
  EXPECT_FALSE(third->has_value());
}

TEST_F(FileLockTest, CloseDestroyAndMoveRelease) {
  LockFile other = OpenLock();
  {
    LockFile a = OpenLock();
    ASSERT_EQ(Try(a), LockAttempt::Acquired);
    a.Close();
    EXPECT_FALSE(a.IsOpen());
    EXPECT_EQ(Try(other), LockAttempt::Acquired);
    ASSERT_TRUE(other.Unlock());
  }
  {
    auto held = TryLockFile(lock_path());
    ASSERT_TRUE(held && held->has_value());
    LockFile moved = std::move(**held);  // the lock moves with the handle
    // Destroys the moved-from handle, which must not release the lock that moved now owns.
    held->reset();
    EXPECT_TRUE(moved.Locked());
    EXPECT_EQ(Try(other), LockAttempt::Held);

    // target has the file open itself, so the assignment has to replace an open handle and still
    // keep the lock that arrives.
    LockFile target = OpenLock();
    target = std::move(moved);
    EXPECT_EQ(Try(other), LockAttempt::Held);
  }
  EXPECT_EQ(Try(other), LockAttempt::Acquired);  // released by destruction
}

TEST_F(FileLockTest, ConflictsWithAnotherProcess) {
  LockFile a = OpenLock();
  ASSERT_EQ(Try(a), LockAttempt::Acquired);
  // The child inherits a's descriptor, but ChildTry opens the file anew, and that separate open
  // file is what conflicts.
  EXPECT_EQ(InChild([&] { return ChildTry(lock_path()); }), 1);
  ASSERT_TRUE(a.Unlock());
  EXPECT_EQ(InChild([&] { return ChildTry(lock_path()); }), 0);

  // A child holds the lock until told to go; its exit releases it.
  int ready[2], go[2];
  ASSERT_EQ(::pipe(ready), 0);
  ASSERT_EQ(::pipe(go), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    auto f = LockFile::Open(lock_path());
    char c = (f && f->TryLock().value_or(LockAttempt::Held) == LockAttempt::Acquired) ? 'y' : 'n';
    (void)!::write(ready[1], &c, 1);
    (void)!::read(go[0], &c, 1);
    ::_exit(0);
  }
  char c = 0;
  // Blocks until the child has made its attempt, so the checks below cannot run too early.
  ASSERT_EQ(::read(ready[0], &c, 1), 1);
  ASSERT_EQ(c, 'y');
  EXPECT_EQ(Try(a), LockAttempt::Held);
  (void)!::write(go[1], "x", 1);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // Tried only after waitpid, when the child's descriptors are surely closed.
  EXPECT_EQ(Try(a), LockAttempt::Acquired);
  for (int fd : {ready[0], ready[1], go[0], go[1]}) ::close(fd);
}

// The descriptor is close-on-exec: a program started while the lock was held
// must not keep it alive after its holder closes it.
TEST_F(FileLockTest, StartedProgramsDoNotInheritTheLock) {
  LockFile a = OpenLock();
  ASSERT_EQ(Try(a), LockAttempt::Acquired);
  int exec_done[2];
  // Both ends close on exec. With the parent's write end closed as well, the read below ends only
  // when the child has started the program or exited.
  ASSERT_EQ(::pipe2(exec_done, O_CLOEXEC), 0);
  pid_t pid = ::fork();
  if (pid == 0) {
    ::execlp("sleep", "sleep", "30", static_cast<char*>(nullptr));
    ::_exit(127);
  }
  ::close(exec_done[1]);
  char c;
  EXPECT_EQ(::read(exec_done[0], &c, 1), 0);  // end of file once the child has started sleep
  ::close(exec_done[0]);
  a.Close();
  LockFile b = OpenLock();
  EXPECT_EQ(Try(b), LockAttempt::Acquired);
  ::kill(pid, SIGKILL);
  ::waitpid(pid, nullptr, 0);
}

TEST_F(FileLockTest, LockWaitsForTheHolder) {
  LockFile a = OpenLock();
  ASSERT_EQ(Try(a), LockAttempt::Acquired);
  std::atomic<bool> got{false};
  std::thread waiter([&] {
    // The waiter opens its own handle, since a second Lock through a would not conflict.
    LockFile b = OpenLock();
    auto r = b.Lock();
    EXPECT_TRUE(r) << r.error().Message();
    got = true;
  });
  // Gives the waiter time to reach Lock. On a slow machine the check below may prove less, but it
  // cannot fail wrongly.
  std::this_thread::sleep_for(150ms);
  EXPECT_FALSE(got.load());
  ASSERT_TRUE(a.Unlock());
  waiter.join();
  EXPECT_TRUE(got.load());
}

}  // namespace
}  // namespace qm::platform
