/*
 * Checks that different spellings of one location reach one lock file, that a lock held by another
 * process makes a call time out without keeping its other locks, and that renames refuse to
 * overwrite. Lock files are counted and tried directly through filelock, so the tests look at the
 * state on disk as well as at returned values. The two-process test starts this same binary again
 * as a child; parent and child must share the home folder and the path, or they would not meet on
 * one lock file.
 */
#include "repair/lock.h"

#include <signal.h>

#include <filesystem>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "base/clock.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "filelock/filelock.h"
#include "hash/hash.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::repair {
namespace {

namespace fs = std::filesystem;

class RepairLockTest : public config::testenv::ConfigEnvTest {
 protected:
  // Uses the error_code forms so that a lock folder that does not exist yet counts as 0 entries
  // instead of throwing.
  size_t lockFiles() {
    size_t n = 0;
    std::error_code ec;
    for (fs::directory_iterator it(config::RepairMutationLockDir(), ec), end; !ec && it != end; it.increment(ec)) ++n;
    return n;
  }
  // Rebuilds the lock file's name on its own, as the SHA-256 hex of the canonical path plus
  // ".lock". It must follow the naming used by the lock code; otherwise the checks that expect a
  // free lock would pass on an unrelated file.
  fs::path lockFileOf(const std::string& path) {
    return fs::path(config::RepairMutationLockDir()) / (hash::Sha256Hex(canonicalRepairPath(path)) + ".lock");
  }
};

TEST_F(RepairLockTest, OneLocationMeetsOnOneLockWhateverItsForm) {
  const fs::path real = dir() / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir() / "link");
  struct Case {
    std::string name, a, b;
    // Answers "case-insensitive" for every folder, so the pair must agree whatever file system
    // runs the test.
    bool caseInsensitive = false;
  };
  // Only real/sub exists. The "new/deeper" pair therefore needs the link resolved in the part of
  // the path that exists, with the rest appended.
  const std::vector<Case> same = {
      {"dot-dot", (real / "sub" / ".." / "config.toml").string(), (real / "config.toml").string()},
      {"symlinked parent", (dir() / "link" / "config.toml").string(), (real / "config.toml").string()},
      {"folders not made yet", (dir() / "link" / "new" / "deeper" / "f").string(),
       (real / "new" / "deeper" / "f").string()},
      {"trailing blanks", "  " + (real / "config.toml").string() + "\t", (real / "config.toml").string()},
      {"letter case under the seam", (real / "Config.TOML").string(), (real / "config.toml").string(), true},
  };
  for (const auto& c : same) {
    // Lives for one pass of the loop, so an override made for one case does not outlast it.
    std::optional<ScopedRepairCaseInsensitive> seam;
    if (c.caseInsensitive) seam.emplace([](const std::string&) { return true; });
    EXPECT_EQ(canonicalRepairPath(c.a), canonicalRepairPath(c.b)) << c.name;
  }
  // The Windows rule: backslashes and letter case fold together.
  {
    ScopedRepairCaseInsensitive seam([](const std::string&) { return true; });
    // On a POSIX host the drive-letter text is an ordinary file name, so both forms stay below
    // real and differ only in slashes and case.
    EXPECT_EQ(canonicalRepairPath((real / "C:\\Data\\Config.toml").string()),
              canonicalRepairPath((real / "c:/data/config.toml").string()));
  }
  // A case-sensitive folder keeps case and backslashes apart.
  EXPECT_NE(canonicalRepairPath((real / "Config.toml").string()), canonicalRepairPath((real / "config.toml").string()));
  EXPECT_EQ(canonicalRepairPath(" \t"), "");
  // A link file itself is locked under its own name.
  EXPECT_NE(canonicalRepairPath((dir() / "link").string()), canonicalRepairPath(real.string()));

  // Two names of one file take one lock file, once.
  auto release = lockRepairMutationsTimeout(Duration::zero(), {(dir() / "link" / "config.toml").string(),
                                                               (real / "sub" / ".." / "config.toml").string(), "  "});
  ASSERT_TRUE(release) << release.error().Message();
  // Three entries went in: two spellings of config.toml and one blank. One file shows that the
  // spellings were merged and the blank was dropped.
  EXPECT_EQ(lockFiles(), 1u);
  // A second attempt from the same process is refused too, so this check needs no child.
  EXPECT_TRUE(Is(filelock::TryAcquire(lockFileOf((real / "config.toml").string()).string()).error(),
                 filelock::ErrLockHeld));
  (*release)();
  (*release)();  // a second call does nothing
  EXPECT_TRUE(filelock::TryAcquire(lockFileOf((real / "config.toml").string()).string()));
  // Only blank paths: nothing locked, the folder still made.
  auto none = lockRepairMutationsTimeout(Duration::zero(), {"", " "});
  ASSERT_TRUE(none);
  (*none)();
  EXPECT_TRUE(fs::is_directory(config::RepairMutationLockDir()));
}

TEST(RepairLockChild, Holder) {
  // In a normal run the role is not set and the test skips; otherwise it would sit in the sleep
  // below.
  if (testing::ChildRole() != "repair-holder") GTEST_SKIP() << "runs only as a child";
  // Points the child at the parent's home, then invalidates the storage folders so that the lock
  // folder is looked up there.
  platform::ScopedUserDirs dirs(config::testenv::QueriesFor(platform::Getenv("QM_REPAIR_HOME")));
  config::InvalidateStorageDirs();
  auto release = lockRepairMutationsTimeout(Duration::zero(), {platform::Getenv("QM_REPAIR_PATH")});
  ASSERT_TRUE(release) << release.error().Message();
  // Reported only once the lock is held, because the parent takes this line as its signal to start
  // competing.
  testing::ChildReport("held");
  // The parent kills the child long before this ends. The limit keeps a child whose parent died
  // from holding the lock for good.
  std::this_thread::sleep_for(std::chrono::seconds(60));
}

TEST_F(RepairLockTest, ALockHeldByAnotherProcessFailsAtTheDeadlineHoldingNothing) {
  const std::string held = (dir() / "held.toml").string();
  // Passed second but sorting before held.toml, so a call that locks in sorted order gets this one
  // first and must give it back when the other times out.
  const std::string free = (dir() / "a-free.toml").string();
  auto child = testing::ChildProcess::SpawnSelf("RepairLockChild.Holder", "repair-holder",
                                                {{"QM_REPAIR_HOME", home().string()}, {"QM_REPAIR_PATH", held}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(20)), "held");
  const auto start = std::chrono::steady_clock::now();
  auto r = lockRepairMutationsTimeout(std::chrono::milliseconds(300), {held, free});
  const auto waited = std::chrono::steady_clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("lock repair mutations: acquire file lock: ")) << r.error().Message();
  // The lower bound sits 50 ms under the 300 ms timeout to allow for coarse timers; the upper one
  // leaves room for a loaded machine.
  EXPECT_GE(waited, std::chrono::milliseconds(250));
  EXPECT_LT(waited, std::chrono::seconds(3));
  // The lock taken first in the call was let go again.
  EXPECT_TRUE(filelock::TryAcquire(lockFileOf(free).string()));
  // SIGKILL cannot be caught, so no release code runs in the child and the system alone has to
  // free the lock.
  child.Kill(SIGKILL);
  child.Wait();
  // The holder's death frees its lock.
  auto after = lockRepairMutationsTimeout(std::chrono::milliseconds(300), {held});
  ASSERT_TRUE(after) << after.error().Message();
  (*after)();
}

TEST_F(RepairLockTest, NoReplaceRenamesAndCleanupNames) {
  const fs::path a = dir() / "a", b = dir() / "b";
  testing::WriteFile(a, "a");
  testing::WriteFile(b, "b");
  auto r = renameRepairNodeNoReplace(a.string(), b.string());
  ASSERT_FALSE(r);
  EXPECT_TRUE(isRenameTargetExists(r.error()));
  // rfind with position 0 tests for a prefix; the system's own error text follows it and is not
  // compared.
  EXPECT_EQ(r.error().Message().rfind("rename " + a.string() + " " + b.string() + ": ", 0), 0u) << r.error().Message();
  EXPECT_EQ(testing::ReadFile(b), "b");
  auto missing = renameRepairNodeNoReplace((dir() / "nope").string(), (dir() / "c").string());
  ASSERT_FALSE(missing);
  EXPECT_TRUE(isRenameSourceMissing(missing.error()));

  // A missing file moves nowhere, without error.
  auto none = moveRepairNodeToUniqueCleanup((dir() / "nope").string());
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, "");

  // Taken cleanup names are passed over, up to sixteen of them.
  FakeClock clock;
  // Cleanup names contain the clock's reading. With the fake clock standing still, the test can
  // work out each name beforehand.
  ScopedDefaultClock scoped(clock);
  const int64_t ns = clock.Now().time_since_epoch().count();
  auto name = [&](int attempt) {
    return a.string() + ".quillmot-cleanup-" + std::to_string(ns) + "-" + std::to_string(attempt);
  };
  testing::WriteFile(name(0), "taken");
  auto moved = moveRepairNodeToUniqueCleanup(a.string());
  ASSERT_TRUE(moved) << moved.error().Message();
  EXPECT_EQ(*moved, name(1));
  EXPECT_EQ(testing::ReadFile(name(1)), "a");
  EXPECT_FALSE(fs::exists(a));

  testing::WriteFile(a, "again");
  // Takes attempts 0 to 15, overwriting the file moved to attempt 1 above. All sixteen tries then
  // fail and the source must stay where it was.
  for (int i = 0; i < 16; ++i) testing::WriteFile(name(i), "taken");
  auto full = moveRepairNodeToUniqueCleanup(a.string());
  ASSERT_FALSE(full);
  EXPECT_EQ(full.error().Message(), "remove repair node: cannot allocate cleanup path");
  EXPECT_EQ(testing::ReadFile(a), "again");
}

}  // namespace
}  // namespace qm::repair
