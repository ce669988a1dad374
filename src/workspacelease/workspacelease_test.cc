/*
 * Exercises the lease inside one process and against a second one. Contention between processes
 * comes from the test binary starting itself again with the LeaseChild.Holder test, which takes
 * the lease, reports "held" and waits for a release file. The other tests skip themselves when a
 * child role is set, so the child does nothing but hold. Waits are observed through State and
 * through Notices, which gathers the callbacks of the acquiring thread. An Error converts to true
 * on failure, so EXPECT_FALSE around AcquireWrite means the lease was obtained.
 */
#include "workspacelease/workspacelease.h"

#include <sys/stat.h>

#include <atomic>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::workspacelease {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The notices of one owner, in order.
struct Notices {
  // The notice arrives on the acquiring thread while the test thread polls outcomes().
  std::mutex mu;
  std::vector<Wait> got;
  WaitNotice fn() {
    // Captures this, so the Notices object must outlive any acquisition by the owner that was
    // given the function.
    return [this](const Wait& w) {
      std::lock_guard lock(mu);
      got.push_back(w);
    };
  }
  std::vector<WaitOutcome> outcomes() {
    std::lock_guard lock(mu);
    std::vector<WaitOutcome> out;
    for (const auto& w : got) out.push_back(w.Outcome);
    return out;
  }
};

// Holds the lease of QM_LEASE_ROOT in a process of its own until the file
// QM_LEASE_RELEASE appears.
TEST(LeaseChild, Holder) {
  if (testing::ChildRole() != "lease-holder") GTEST_SKIP() << "runs only as a multi-process child";
  auto owner = New(platform::Getenv("QM_LEASE_ROOT"), platform::Getenv("QM_LEASE_DIR"), nullptr);
  ASSERT_TRUE(owner) << owner.error().Message();
  (*owner)->BeginRun();
  ASSERT_FALSE((*owner)->AcquireWrite(Background()));
  // Sent after the lease is held, so a parent that has read this line can count on contention.
  testing::ChildReport("held");
  const fs::path release = platform::Getenv("QM_LEASE_RELEASE");
  // Gives up after 6000 sleeps of 10 ms, about a minute, so a child whose parent died does not
  // linger.
  for (int i = 0; i < 6000 && !fs::exists(release); ++i) std::this_thread::sleep_for(10ms);
  (*owner)->EndRun();
  testing::ChildReport("released");
}

struct Fixture {
  // Declared first because the paths below are initialized from it, in declaration order.
  testing::TempDir tmp;
  fs::path root = tmp.Path() / "ws";
  fs::path leases = tmp.Path() / "state" / "workspace-leases";
  fs::path release = tmp.Path() / "release";

  Fixture() { fs::create_directories(root); }

  // Returns with the lease already held by the child. The in-process token here stays free, so an
  // owner in the test waits at the file lock stage.
  testing::ChildProcess holder() {
    auto child = testing::ChildProcess::SpawnSelf(
        "LeaseChild.Holder", "lease-holder",
        {{"QM_LEASE_ROOT", root.string()}, {"QM_LEASE_DIR", leases.string()}, {"QM_LEASE_RELEASE", release.string()}});
    auto line = child.ReadLine(30s);
    EXPECT_EQ(line.value_or("(none)"), "held");
    return child;
  }
};

TEST(WorkspaceLeaseTest, LockFileIsNamedByTheCanonicalKey) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  // A root that does not exist keeps its cleaned, lower-cased path.
  auto key = CanonicalWorkspace("/ws/demo");
  ASSERT_TRUE(key);
  EXPECT_EQ(*key, "/ws/demo");
  // Case, outer blanks, a "." step and a trailing slash all fold away before hashing, so the three
  // spellings must yield one file name.
  for (std::string root : {"/ws/demo", "/ws/DEMO", " /ws/./demo/ "}) {
    auto owner = New(root, (tmp.Path() / "leases").string(), nullptr);
    ASSERT_TRUE(owner) << root;
    EXPECT_EQ(fs::path((*owner)->LockPath()).filename(),
              "32986840eb292d5459246e00d3ed002883446ddd1780c3bd9b1e6551f381bffe.lock")
        << root;
  }
  struct stat st {};
  ASSERT_EQ(::stat((tmp.Path() / "leases").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // The Windows half of the key: backslashes and capitals fold.
  EXPECT_EQ(canonicalKeyText("C:\\Work\\Demo"), canonicalKeyText("c:/work/demo"));
  EXPECT_EQ(canonicalKeyText("C:\\Work\\Demo"), "c:/work/demo");
}

TEST(WorkspaceLeaseTest, ConstructionErrors) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  auto empty_root = New("  ", tmp.Path().string(), nullptr);
  ASSERT_FALSE(empty_root);
  EXPECT_EQ(empty_root.error().Message(), "workspace root is empty");
  auto no_dir = New(tmp.Path().string(), " ", nullptr);
  ASSERT_FALSE(no_dir);
  EXPECT_EQ(no_dir.error().Message(), "workspace lease directory is unavailable");
  // A regular file where a parent folder is needed makes the creation of "sub" fail.
  std::ofstream(tmp.Path() / "file") << "x";
  auto bad_dir = New(tmp.Path().string(), (tmp.Path() / "file" / "sub").string(), nullptr);
  ASSERT_FALSE(bad_dir);
  EXPECT_TRUE(bad_dir.error().Message().starts_with("create workspace lease directory: ")) << bad_dir.error().Message();
}

TEST(WorkspaceLeaseTest, SubfoldersOfOneRepositoryShareTheLease) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir tmp;
  fs::create_directories(tmp.Path() / "repo" / ".git");
  fs::create_directories(tmp.Path() / "repo" / "a");
  fs::create_directories(tmp.Path() / "repo" / "b");
  fs::create_directories(tmp.Path() / "other");
  std::ofstream(tmp.Path() / "repo" / "b" / "f.txt") << "x";
  const std::string leases = (tmp.Path() / "leases").string();
  // The climb starts from the file's folder, repo/b, finds no ".git" there and stops one level up
  // at repo.
  EXPECT_EQ(nearestGitWorktreeRoot((tmp.Path() / "repo" / "b" / "f.txt").string()), (tmp.Path() / "repo").string());
  auto a = New((tmp.Path() / "repo" / "a").string(), leases, nullptr);
  auto b = New((tmp.Path() / "repo" / "b" / "f.txt").string(), leases, nullptr);
  auto other = New((tmp.Path() / "other").string(), leases, nullptr, Timing{50ms, 10ms});
  ASSERT_TRUE(a && b && other);
  EXPECT_EQ((*a)->LockPath(), (*b)->LockPath());
  EXPECT_NE((*a)->LockPath(), (*other)->LockPath());

  (*a)->BeginRun();
  ASSERT_FALSE((*a)->AcquireWrite(Background()));
  // b waits for a's token; other is free.
  (*other)->BeginRun();
  EXPECT_FALSE((*other)->AcquireWrite(Background()));
  (*b)->BeginRun();
  // The deadline of 100 ms ends the wait well inside the default grace of 1 s.
  auto [ctx, cancel] = WithTimeout(Background(), 100ms);
  EXPECT_TRUE(Is((*b)->AcquireWrite(ctx), kDeadlineExceeded));
  // The failed attempt must also clear the waiting flag.
  EXPECT_EQ((*b)->State(), (State{false, false}));
  (*a)->EndRun();
  EXPECT_EQ((*a)->State(), (State{false, false}));
  // Succeeds without any pause because EndRun closes the file and returns the token before it
  // comes back.
  EXPECT_FALSE((*b)->AcquireWrite(Background()));
  EXPECT_EQ((*b)->State(), (State{true, false}));
  (*b)->EndRun();
  (*other)->EndRun();
}

TEST(WorkspaceLeaseTest, RunAccounting) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  Fixture f;
  auto owner = New(f.root.string(), f.leases.string(), nullptr);
  ASSERT_TRUE(owner);
  Owner& o = **owner;
  // Outside a run nothing can be held.
  EXPECT_EQ(o.AcquireWrite(Background()).Message(), "acquire workspace write lease: no active run");
  EXPECT_EQ(o.State(), (State{false, false}));
  // More ends than begins leave the count at zero.
  o.EndRun();
  // If the count had dropped to -2, the two begins below would only bring it back to 0 and the
  // acquisition would fail with no active run.
  o.EndRun();
  o.BeginRun();
  o.BeginRun();
  ASSERT_FALSE(o.AcquireWrite(Background()));
  // The second call finds the lease held and returns at once; it does not need a release of its
  // own.
  ASSERT_FALSE(o.AcquireWrite(Background()));
  o.EndRun();
  // One of two runs is left, so the lease must survive the first end.
  EXPECT_EQ(o.State(), (State{true, false}));
  o.EndRun();
  EXPECT_EQ(o.State(), (State{false, false}));
  // The lock file stays.
  EXPECT_TRUE(fs::exists(o.LockPath()));
  struct stat st {};
  ASSERT_EQ(::stat(o.LockPath().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // A missing owner is a free workspace.
  EXPECT_FALSE(AcquireWrite(nullptr, Background()));
  EXPECT_EQ(StateOf(nullptr), (State{false, false}));
  BeginRun(nullptr);
  EndRun(nullptr);
}

TEST(WorkspaceLeaseTest, ABusyWaitIsReportedAndItsEndToo) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  Fixture f;
  auto child = f.holder();
  Notices notices;
  auto owner = New(f.root.string(), f.leases.string(), notices.fn());
  ASSERT_TRUE(owner);
  Owner& o = **owner;
  o.BeginRun();
  std::atomic<bool> done{false};
  // A plain variable is enough: the thread writes it and the test reads it after join.
  Error err;
  std::thread t([&] {
    err = o.AcquireWrite(Background());
    done = true;
  });
  // The busy notice comes after the grace period, while the wait goes on.
  for (int i = 0; i < 3000 && notices.outcomes().empty(); ++i) std::this_thread::sleep_for(5ms);
  // The polling above allows 3000 steps of 5 ms, some 15 s, far beyond the 1 s grace.
  ASSERT_EQ(notices.outcomes(), std::vector<WaitOutcome>{WaitOutcome::WaitBusy});
  {
    // The waiting thread may add the next notice meanwhile.
    std::lock_guard lock(notices.mu);
    EXPECT_GE(notices.got[0].Elapsed, 1s);
  }
  // Waiting was set at the first failed try, before the notice, and Acquired stays false until the
  // file lock is obtained.
  EXPECT_EQ(o.State(), (State{false, true}));
  EXPECT_FALSE(done);
  // The child looks only for the file's existence, so the content does not matter.
  std::ofstream(f.release) << "go";
  t.join();
  EXPECT_FALSE(err) << err.Message();
  EXPECT_EQ(notices.outcomes(), (std::vector<WaitOutcome>{WaitOutcome::WaitBusy, WaitOutcome::WaitResumed}));
  EXPECT_EQ(o.State(), (State{true, false}));
  // Reads the child's second line, written after its EndRun.
  EXPECT_EQ(child.ReadLine(30s).value_or(""), "released");
  o.EndRun();
}

TEST(WorkspaceLeaseTest, AShortWaitIsSilentAndACancelAbandons) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  Fixture f;
  auto child = f.holder();
  Notices notices;
  // A grace of 300 ms lies above the 100 ms deadline of the first attempt, so that one must end
  // without a notice.
  auto owner = New(f.root.string(), f.leases.string(), notices.fn(), Timing{300ms, 20ms});
  ASSERT_TRUE(owner);
  Owner& o = **owner;
  o.BeginRun();
  // Shorter than the grace period: nothing is reported.
  {
    auto [ctx, cancel] = WithTimeout(Background(), 100ms);
    EXPECT_TRUE(Is(o.AcquireWrite(ctx), kDeadlineExceeded));
    EXPECT_TRUE(notices.outcomes().empty());
  }
  // Cancelled after the busy notice: abandoned, with the context's error.
  auto [ctx, cancel] = WithCancel(Background());
  Error err;
  // The init-capture gives the thread a Context copy of its own.
  std::thread t([&, c = ctx] { err = o.AcquireWrite(c); });
  for (int i = 0; i < 3000 && notices.outcomes().empty(); ++i) std::this_thread::sleep_for(5ms);
  cancel();
  t.join();
  EXPECT_TRUE(Is(err, kCanceled)) << err.Message();
  EXPECT_EQ(notices.outcomes(), (std::vector<WaitOutcome>{WaitOutcome::WaitBusy, WaitOutcome::WaitAbandoned}));
  EXPECT_EQ(o.State(), (State{false, false}));
  // A killed holder frees the lock.
  child.Kill(SIGKILL);
  child.Wait();
  auto [ctx2, cancel2] = WithTimeout(Background(), 20s);
  // The run begun at the top is still counted, and neither failed attempt may have kept the token,
  // so the same owner can acquire again.
  EXPECT_FALSE(o.AcquireWrite(ctx2));
  EXPECT_EQ(o.State(), (State{true, false}));
  o.EndRun();
}

TEST(WorkspaceLeaseTest, TwoRunsShareOneAcquisition) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  Fixture f;
  auto child = f.holder();
  auto owner = New(f.root.string(), f.leases.string(), nullptr, Timing{5s, 20ms});
  ASSERT_TRUE(owner);
  Owner& o = **owner;
  o.BeginRun();
  o.BeginRun();
  auto [first_ctx, cancel_first] = WithCancel(Background());
  Error first, second;
  std::thread a([&, c = first_ctx] { first = o.AcquireWrite(c); });
  // Waiting turns true only inside an acquisition, so the first thread is sure to lead it before
  // the second one starts.
  for (int i = 0; i < 3000 && !o.State().Waiting; ++i) std::this_thread::sleep_for(5ms);
  ASSERT_TRUE(o.State().Waiting);
  std::thread b([&] { second = o.AcquireWrite(Background()); });
  // Gives the second thread time to join the wait. The expected results hold even if it comes
  // later.
  std::this_thread::sleep_for(50ms);
  // The first run gives up; the second takes the acquisition over.
  cancel_first();
  a.join();
  EXPECT_TRUE(Is(first, kCanceled)) << first.Message();
  // The holder lets go only after the first run has failed, so the second cannot have inherited a
  // success and must have acquired with its own context.
  std::ofstream(f.release) << "go";
  b.join();
  EXPECT_FALSE(second) << second.Message();
  EXPECT_EQ(o.State(), (State{true, false}));
  // Two begins need two ends before the lease goes back.
  o.EndRun();
  o.EndRun();
  EXPECT_EQ(o.State(), (State{false, false}));
}

}  // namespace
}  // namespace qm::workspacelease
