#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>

#include "config/edit_lock.h"
#include "config/test_env.h"
#include "config/write.h"
#include "filelock/filelock.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

class EditLockTest : public ConfigEnvTest {};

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
  EXPECT_EQ(a->size(), (home().string() + "/.quillmot/locks/config-edits-").size() + 16);
  env().Set("QUILLMOT_HOME", (dir() / "moved").string());
  EXPECT_EQ(*configEditLockRegistryDir(), *a);

  auto lockPath = configFileEditLockPathResolved("/x/y.toml");
  ASSERT_TRUE(lockPath);
  EXPECT_TRUE(lockPath->ends_with(".lock"));
  EXPECT_EQ(fs::path(*lockPath).filename().string().size(), 64u + 5u);
}

TEST_F(EditLockTest, UnsafeRegistryFolderIsRefused) {
  auto reg = configEditLockRegistryDir();
  ASSERT_TRUE(reg);
  fs::create_directories(fs::path(*reg).parent_path());
  fs::create_directories(dir() / "target");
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
  const pid_t child = fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    auto held = filelock::TryAcquire(target->lockPath);
    const char ok = held ? '1' : '0';
    (void)!write(ready[1], &ok, 1);
    sleep(30);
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
  release();
  EXPECT_FALSE(recordedUserConfigEditLockFailure());
  kill(child, SIGKILL);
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
  EXPECT_FALSE(pinnedConfigEditPath("/a/c"));
}

}  // namespace
}  // namespace qm::config
