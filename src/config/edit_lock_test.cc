/*
 * Checks how paths are identified, where the lock registry lies, and how locks behave when another
 * process holds them. Contention is made with real processes: one test forks a child that takes
 * the lock file directly, others start this test program again in a child role and pass it the
 * files through the environment. The parent waits for a signal from a holding child before it
 * competes. Lower bounds of 4.5 s show that the 5 s deadline was waited out.
 */
#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "config/edit_lock.h"
#include "config/render/write.h"
#include "config/test_env.h"
#include "filelock/filelock.h"
#include "platform/account.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"
#include "text/strings.h"
#include <thread>

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

class EditLockTest : public ConfigEnvTest {};

// The comparison is on cleaned text: a leading blank and an x/.. detour still match, while a
// difference in case does not.
TEST_F(EditLockTest, UserConfigPathTest) {
  EXPECT_TRUE(isUserConfigPath((quillmotHome() / "config.toml").string()));
  EXPECT_TRUE(isUserConfigPath(" " + (quillmotHome() / "x" / ".." / "config.toml").string()));
  EXPECT_TRUE(isUserConfigPath((home() / ".config" / "quillmot" / "config.toml").string()));
  EXPECT_FALSE(isUserConfigPath((quillmotHome() / "CONFIG.toml").string()));
  EXPECT_FALSE(isUserConfigPath((dir() / "quillmot.toml").string()));
  EXPECT_FALSE(isUserConfigPath("  "));
}

TEST_F(EditLockTest, RegistryFolderBelongsToTheAccount) {
  auto a = configEditLockRegistryDir();
  ASSERT_TRUE(a);
  EXPECT_TRUE(a->starts_with(home().string() + "/.quillmot/locks/config-edits-"));
  // The 16 is the length of the hex tag made from eight digest bytes.
  EXPECT_EQ(a->size(), (home().string() + "/.quillmot/locks/config-edits-").size() + 16);
  // Moving the application's home must not move the registry, or processes with different settings
  // would lock the same file in different places.
  env().Set("QUILLMOT_HOME", (dir() / "moved").string());
  EXPECT_EQ(*configEditLockRegistryDir(), *a);

  auto lockPath = configFileEditLockPathResolved("/x/y.toml");
  ASSERT_TRUE(lockPath);
  EXPECT_TRUE(lockPath->ends_with(".lock"));
  // 64 hex digits of a SHA-256 digest and 5 characters of ".lock".
  EXPECT_EQ(fs::path(*lockPath).filename().string().size(), 64u + 5u);
}

TEST_F(EditLockTest, UnsafeRegistryFolderIsRefused) {
  auto reg = configEditLockRegistryDir();
  ASSERT_TRUE(reg);
  fs::create_directories(fs::path(*reg).parent_path());
  fs::create_directories(dir() / "target");
  // The link leads to a real folder, so creating the directory has nothing to object to; it is the
  // check of the entry itself that refuses it.
  fs::create_directory_symlink(dir() / "target", *reg);
  auto r = acquireConfigFileEditLockWithTimeout((dir() / "p.toml").string(), std::chrono::milliseconds(100));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "lock config edits: unsafe lock directory");
}

TEST_F(EditLockTest, HeldElsewhereIsRecordedAndReleaseClearsIt) {
  auto target = resolveConfigEditTarget((quillmotHome() / "config.toml").string());
  ASSERT_TRUE(target);
  fs::create_directories(fs::path(target->lockPath).parent_path());
  int ready[2];
  ASSERT_EQ(pipe(ready), 0);
  // The child goes to the lock file directly and never through the process's gate, so the parent's
  // attempt passes its own gate and then waits on the file lock.
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = filelock::TryAcquire(target->lockPath);
    // This byte tells the parent that the attempt is over and how it went; without it the parent
    // could reach the lock first.
    const char ok = held ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    // Longer than the parent's 5 s wait, so the lock is still held when that deadline passes.
    sleep(30);
    // Leaves without running the exit handlers or the rest of the test program copied by the fork.
    _exit(0);
  }
  char ok = 0;
  ASSERT_EQ(read(ready[0], &ok, 1), 1);
  ASSERT_EQ(ok, '1');
  const auto start = std::chrono::steady_clock::now();
  EditRelease release = LockUserConfigEdits();
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  Error failure = recordedUserConfigEditLockFailure();
  ASSERT_TRUE(failure);
  EXPECT_TRUE(failure.Message().starts_with("lock config edits: ")) << failure.Message();
  // While the failure is on record the user file is not saved; project files are.
  auto saved = SaveTo(Default(), (quillmotHome() / "config.toml").string());
  ASSERT_FALSE(saved.has_value());
  EXPECT_TRUE(saved.error().Message().starts_with("save user config: lock config edits: ")) << saved.error().Message();
  EXPECT_FALSE(fs::exists(quillmotHome() / "config.toml"));
  EXPECT_TRUE(SaveTo(Default(), (dir() / "quillmot.toml").string()).has_value());
  // The child still holds the file lock here, so it is the release and not a freed lock that
  // clears the record.
  release();
  EXPECT_FALSE(recordedUserConfigEditLockFailure());
  kill(child, SIGKILL);
  // Waiting for the killed child makes sure that its file lock is gone before the next attempt.
  waitpid(child, nullptr, 0);
  close(ready[0]);
  close(ready[1]);
  // Free again: the next edit takes the lock.
  EditRelease again = LockUserConfigEdits();
  EXPECT_FALSE(recordedUserConfigEditLockFailure());
  again();
}

TEST_F(EditLockTest, PathKey) {
  EXPECT_EQ(configEditPathKey("  ").error().Message(), "lock config edits: empty config path");
  EXPECT_EQ(*configEditPathKey("/a/b/../c"), "/a/c");
  // Computing a key pins nothing; only an edit in progress does.
  EXPECT_FALSE(pinnedConfigEditPath("/a/c"));
}


// ---- several files, several processes ----

class MultiFileLockTest : public ConfigEnvTest {
 protected:
  // The child splits the list at white space, so the test paths must not contain any.
  std::vector<std::pair<std::string, std::string>> childEnv(const std::vector<std::string>& files) {
    std::string joined;
    for (const auto& f : files) joined += f + " ";
    return {{"QM_LOCK_HOME", home().string()}, {"QM_LOCK_FILES", joined}};
  }
  std::string file(const char* name) { return (dir() / name).string(); }
};

TEST_F(MultiFileLockTest, HeldElsewhereFailsTheWholeTakeAndLeavesNothingHeld) {
  // The spawned child runs this same program; the skip keeps it from spawning children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  auto child = testing::ChildProcess::SpawnSelf("EditLockChild.Role", "config-lock-hold", childEnv({file("b.toml")}));
  // The child reports only after it has taken its lock, so b.toml is certainly held from here on.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), std::optional<std::string>("held"));
  const auto start = std::chrono::steady_clock::now();
  // Locks are taken in the order of their hashed names, not in the order given, so a.toml and
  // c.toml may or may not be held by the time b.toml times out; the failure must free them in
  // either case.
  auto r = lockConfigFilesEdits({file("c.toml"), file("a.toml"), file("b.toml")});
  ASSERT_FALSE(r);
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(4500));
  // The prefix appears twice because the single-lock function and the multi-file function each add
  // it.
  EXPECT_TRUE(r.error().Message().starts_with("lock config edits: lock config edits: acquire file lock: "))
      << r.error().Message();
  EXPECT_FALSE(pinnedConfigEditPath(file("a.toml")));
  // Nothing stayed held: the mutex and the other files are free at once.
  const auto again = std::chrono::steady_clock::now();
  // A gate left locked by the failed take would block this call, and a leftover file lock would
  // use up the deadline.
  auto other = lockConfigFilesEdits({file("a.toml"), file("c.toml")});
  ASSERT_TRUE(other) << other.error().Message();
  EXPECT_LT(std::chrono::steady_clock::now() - again, std::chrono::seconds(2));
  (*other)();
}

TEST_F(MultiFileLockTest, OppositeOrdersInTwoProcessesNeverDeadlock) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  const std::vector<std::string> files = {file("a.toml"), file("b.toml"), file("c.toml")};
  auto child = testing::ChildProcess::SpawnSelf("EditLockChild.Role", "config-lock-cycle", childEnv(files));
  // Parent and child name the same three files in opposite orders for 40 rounds each; this ends
  // only because both sort the lock paths before taking them.
  const std::vector<std::string> reversed(files.rbegin(), files.rend());
  for (int i = 0; i < 40; ++i) {
    auto held = lockConfigFilesEdits(reversed);
    ASSERT_TRUE(held) << held.error().Message();
    (*held)();
  }
  const int status = child.Wait();
  // The child asserts each of its takes, so a timeout on its side shows as a failing exit status
  // here.
  ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(child.ReadRest(), std::vector<std::string>{"done"});
}

TEST_F(MultiFileLockTest, TargetsPinsAndReleases) {
  // The gate is taken before the paths are looked at, so this early failure has to give it back.
  EXPECT_EQ(lockConfigFilesEdits({" ", ""}).error().Message(), "lock config edits: no config paths");
  // The mutex is free after that failure.
  fs::create_directories(dir() / "ws");
  const std::string real = (dir() / "ws" / "a.toml").string();
  const std::string link = (dir() / "ws" / "quillmot.toml").string();
  testing::WriteFile(real, "");
  fs::create_symlink("a.toml", link);
  // Three names make two targets, as the repeated link is dropped, and those two share one lock
  // file because both resolve to a.toml.
  auto held = lockConfigFilesEdits({link, real, link});
  ASSERT_TRUE(held) << held.error().Message();
  EXPECT_EQ(pinnedConfigEditPath(link), std::optional<std::string>(real));
  EXPECT_EQ(pinnedConfigEditPath(real), std::optional<std::string>(real));

  // The link is re-pointed while the lock is held: the save still writes the
  // file that was locked.
  testing::WriteFile(dir() / "ws" / "b.toml", "");
  fs::remove(link);
  fs::create_symlink("b.toml", link);
  Config c = Default();
  c.UI.Theme = "dark";
  // The save goes through the link's pin to a.toml, although the link now leads to b.toml.
  ASSERT_TRUE(SaveTo(c, link));
  EXPECT_NE(testing::ReadFile(real).find("theme = \"dark\""), std::string::npos);
  EXPECT_EQ(testing::ReadFile(dir() / "ws" / "b.toml"), "");
  (*held)();
  (*held)();  // a second call does nothing
  EXPECT_FALSE(pinnedConfigEditPath(link));
  // With the pin gone the same save follows the link as it now stands and writes b.toml.
  ASSERT_TRUE(SaveTo(c, link));
  EXPECT_NE(testing::ReadFile(dir() / "ws" / "b.toml").find("theme = \"dark\""), std::string::npos);
}

TEST_F(MultiFileLockTest, RegistryIdentityFallsBackToTheUserName) {
  auto byID = configEditLockRegistryDir();
  platform::UserDirQueries q = testenv::QueriesFor(home().string());
  // Without a user ID the account name is hashed instead, which gives a different registry folder.
  q.user_id = [] { return std::string(); };
  platform::ScopedUserDirs noID(q);
  auto byName = configEditLockRegistryDir();
  ASSERT_TRUE(byID && byName);
  EXPECT_NE(*byID, *byName);
  // With neither ID nor name the account's home serves as identity; the home query is pointed
  // elsewhere to show that it has no say in the result.
  q.home = [] { return Result<std::string>(std::string("/elsewhere")); };
  platform::ScopedUserDirs none(q);
  platform::ScopedAccountUserName noName([] { return std::string(); });
  auto byHome = configEditLockRegistryDir();
  ASSERT_TRUE(byHome);
  EXPECT_TRUE(byHome->starts_with(home().string() + "/.quillmot/locks/")) << "the account's home, not $HOME";
}

}  // namespace
}  // namespace qm::config
