#include "fileutil/atomic.h"

#include <cerrno>
#include <filesystem>
#include <optional>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "fileutil/atomic_staged.h"
#include "fileutil/dirsync.h"
#include "fileutil/filesync.h"
#include "fileutil/osfile.h"
#include "platform/oserror.h"
#include "testing/temp_dir.h"

namespace qm::fileutil {
namespace {

namespace fs = std::filesystem;
using qm::testing::FileMode;
using qm::testing::ReadFile;
using qm::testing::WriteFile;

std::vector<std::string> TempLeftovers(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with(".atomic-")) out.push_back(name);
  }
  return out;
}

class ScopedUmask {
 public:
  explicit ScopedUmask(mode_t m) : prev_(::umask(m)) {}
  ~ScopedUmask() { ::umask(prev_); }

 private:
  mode_t prev_;
};

// A rename that fails with code for its first `failures` calls, then renames.
struct FlakyRename {
  int failures;
  int code;
  int calls = 0;
  RenameFunc Func() {
    return [this](const fs::path& from, const fs::path& to) -> Result<> {
      if (calls++ < failures) return Fail(platform::NewOSError("rename", from.string() + " " + to.string(), code));
      return SystemRename(from, to);
    };
  }
};

class AtomicWriteTest : public qm::testing::TempDirTest {};

TEST_F(AtomicWriteTest, CreatesFoldersAndModesWhateverTheUmask) {
  ScopedUmask umask(077);
  struct Case {
    std::string sub;
    unsigned mode, dir_mode;
  } cases[] = {{"private/a/b", 0600, 0700}, {"shared/a/b", 0644, 0755}, {"exec/x", 0750, 0755}};
  for (const auto& c : cases) {
    const fs::path target = dir() / c.sub / "file.txt";
    ASSERT_TRUE(AtomicWriteFile(target, "hello", c.mode)) << c.sub;
    EXPECT_EQ(ReadFile(target), "hello");
    EXPECT_EQ(FileMode(target), c.mode) << c.sub;
    EXPECT_EQ(FileMode(target.parent_path()), c.dir_mode) << c.sub;
    EXPECT_EQ(FileMode(target.parent_path().parent_path()), c.dir_mode) << c.sub;
    EXPECT_TRUE(TempLeftovers(target.parent_path()).empty());
  }
  // Replacing sets the new mode too, and the strict write behaves the same.
  const fs::path t = dir() / "private/a/b/file.txt";
  ASSERT_TRUE(AtomicWriteFileStrict(t, "again", 0640));
  EXPECT_EQ(ReadFile(t), "again");
  EXPECT_EQ(FileMode(t), 0640u);
  // Given in pieces, empty ones among them, the bytes land in order.
  const std::string big(size_t{1} << 20, 'x');
  const std::vector<std::string_view> pieces = {"{", "", big, "}", ""};
  ASSERT_TRUE(AtomicWriteFileStrict(t, pieces, 0600));
  EXPECT_EQ(ReadFile(t), "{" + big + "}");
  EXPECT_EQ(FileMode(t), 0600u);
  ASSERT_TRUE(AtomicWriteFileStrict(t, std::vector<std::string_view>{}, 0600));
  EXPECT_EQ(ReadFile(t), "");
  EXPECT_TRUE(TempLeftovers(t.parent_path()).empty());
}

TEST_F(AtomicWriteTest, FailedStepsNameTheStepAndTarget) {
  WriteFile(dir() / "plain", "x");
  const fs::path under_file = dir() / "plain" / "child.txt";
  auto r = AtomicWriteFile(under_file, "data", 0600);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "create dir for " + under_file.string() + ": mkdir " + (dir() / "plain").string() + ": not a directory");

  if (::geteuid() != 0) {  // root ignores folder permissions
    fs::create_directory(dir() / "ro");
    fs::permissions(dir() / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    r = AtomicWriteFile(dir() / "ro" / "f", "data", 0600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("create tmp for " + (dir() / "ro" / "f").string() + ": "));
  }
}

TEST_F(AtomicWriteTest, RetryScheduleAndGivingUp) {
  const fs::path target = dir() / "state.json";
  WriteFile(target, "old", 0600);
  std::vector<Duration> waits;
  SleepFunc record = [&](Duration d) { waits.push_back(d); };

  // Held for three attempts, then released: the write succeeds.
  FlakyRename three{3, EACCES};
  {
    ScopedMoveSeams seams(three.Func(), record);
    ASSERT_TRUE(AtomicWriteFile(target, "new", 0600));
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(waits, (std::vector<Duration>{20ms, 40ms, 60ms}));
  EXPECT_EQ(three.calls, 4);

  // Never released: 12 retries, 20 ms times the retry number, then the rename error.
  waits.clear();
  FlakyRename never{1000, EBUSY};
  {
    ScopedMoveSeams seams(never.Func(), record);
    auto r = AtomicWriteFileStrict(target, "lost", 0600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("rename " + dir().string() + "/.atomic-")) << r.error().Message();
    EXPECT_TRUE(r.error().Message().ends_with(target.string() + ": device or resource busy"));
  }
  std::vector<Duration> want;
  for (int i = 1; i <= 12; ++i) want.push_back(20ms * i);
  EXPECT_EQ(waits, want);
  EXPECT_EQ(never.calls, 13);
  EXPECT_EQ(ReadFile(target), "new");  // untouched
  EXPECT_TRUE(TempLeftovers(dir()).empty());
}

TEST_F(AtomicWriteTest, ReplaceFileWithMissingSourceDoesNotRetry) {
  std::vector<Duration> waits;
  ScopedMoveSeams seams(nullptr, [&](Duration d) { waits.push_back(d); });
  const fs::path src = dir() / "gone", dst = dir() / "dst";
  auto r = ReplaceFile(src, dst);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "rename " + src.string() + " " + dst.string() + ": no such file or directory");
  EXPECT_TRUE(waits.empty());
}

TEST_F(AtomicWriteTest, CrossVolume) {
  const fs::path shm = "/dev/shm";
  struct stat a {
  }, b{};
  if (::stat(shm.c_str(), &a) != 0 || ::stat(dir().c_str(), &b) != 0 || a.st_dev == b.st_dev ||
      ::access(shm.c_str(), W_OK) != 0) {
    GTEST_SKIP() << "no second file system to cross";
  }
  qm::testing::TempDir other;  // keeps the name unique; the file itself goes to /dev/shm
  const fs::path src = shm / ("qm-replace-" + std::to_string(::getpid()) + other.Path().filename().string());
  WriteFile(src, "across", 0640);
  const fs::path dst = dir() / "dst.txt";
  WriteFile(dst, "old", 0600);
  ASSERT_TRUE(ReplaceFile(src, dst));
  EXPECT_EQ(ReadFile(dst), "across");
  EXPECT_EQ(FileMode(dst), 0640u);
  EXPECT_FALSE(fs::exists(src));
  EXPECT_TRUE(TempLeftovers(dir()).empty());
}

TEST_F(AtomicWriteTest, CrossDeviceRenameCopiesOnlyForTheOrdinaryWrite) {
  const fs::path target = dir() / "t.txt";
  WriteFile(target, "old", 0600);
  std::vector<Duration> waits;
  SleepFunc record = [&](Duration d) { waits.push_back(d); };

  FlakyRename strict{1000, EXDEV};
  {
    ScopedMoveSeams seams(strict.Func(), record);
    auto r = AtomicWriteFileStrict(target, "new", 0600);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().ends_with(": invalid cross-device link")) << r.error().Message();
  }
  EXPECT_EQ(strict.calls, 1);
  EXPECT_EQ(ReadFile(target), "old");

  // Ordinary write: the copy goes through a temporary file beside the target.
  FlakyRename once{1, EXDEV};
  {
    ScopedMoveSeams seams(once.Func(), record);
    ASSERT_TRUE(AtomicWriteFile(target, "copied", 0644));
  }
  EXPECT_EQ(ReadFile(target), "copied");
  EXPECT_EQ(FileMode(target), 0644u);

  // A target no rename can reach (a mount of its own) is written directly.
  FlakyRename always{1000, EXDEV};
  {
    ScopedMoveSeams seams(always.Func(), record);
    ASSERT_TRUE(AtomicWriteFile(target, "direct", 0600));
  }
  EXPECT_EQ(ReadFile(target), "direct");
  EXPECT_EQ(FileMode(target), 0600u);
  EXPECT_TRUE(waits.empty());
  EXPECT_TRUE(TempLeftovers(dir()).empty());
}

TEST_F(AtomicWriteTest, CrashBetweenWriteAndRenameLeavesOldFileWhole) {
  const fs::path target = dir() / "config.toml";
  const std::string old_content(64 * 1024, 'o');
  WriteFile(target, old_content, 0600);
  const std::string new_content(64 * 1024, 'n');

  const pid_t pid = ::fork();
  ASSERT_GE(pid, 0);
  if (pid == 0) {
    // The child dies the moment it would move the finished file into place.
    ScopedMoveSeams seams([](const fs::path&, const fs::path&) -> Result<> { ::_exit(7); });
    (void)AtomicWriteFile(target, new_content, 0600);
    ::_exit(1);
  }
  int status = 0;
  ASSERT_EQ(::waitpid(pid, &status, 0), pid);
  ASSERT_TRUE(WIFEXITED(status));
  ASSERT_EQ(WEXITSTATUS(status), 7);

  EXPECT_EQ(ReadFile(target), old_content);
  // Only a stray temporary file remains, already holding the whole new content.
  auto left = TempLeftovers(dir());
  ASSERT_EQ(left.size(), 1u);
  EXPECT_TRUE(left[0].ends_with(".tmp"));
  EXPECT_EQ(ReadFile(dir() / left[0]), new_content);
  // The next write is unaffected by the leftover.
  ASSERT_TRUE(AtomicWriteFile(target, "fresh", 0600));
  EXPECT_EQ(ReadFile(target), "fresh");
}

TEST_F(AtomicWriteTest, OverwriteFollowsLinksAndKeepsMode) {
  const fs::path real = dir() / "real.txt", link = dir() / "link.txt";
  WriteFile(real, "old", 0640);
  fs::create_symlink(real, link);
  ASSERT_TRUE(AtomicOverwriteFile(link, "new", 0600));
  EXPECT_TRUE(fs::is_symlink(link));
  EXPECT_EQ(ReadFile(real), "new");
  EXPECT_EQ(FileMode(real), 0640u);

  // A file that does not exist yet gets the mode passed in.
  const fs::path fresh = dir() / "sub" / "fresh.txt";
  ASSERT_TRUE(AtomicOverwriteFile(fresh, "x", 0600));
  EXPECT_EQ(FileMode(fresh), 0600u);
}

TEST_F(AtomicWriteTest, CreateFileNeverOverwrites) {
  const fs::path target = dir() / "memory.md";
  ASSERT_TRUE(AtomicCreateFile(target, "first", 0600));
  auto r = AtomicCreateFile(target, "second", 0600);
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("publish new file " + target.string() + ": link "))
      << r.error().Message();
  EXPECT_TRUE(r.error().Message().ends_with(": file exists"));
  EXPECT_EQ(ReadFile(target), "first");
  EXPECT_EQ(FileMode(target), 0600u);
  EXPECT_TRUE(TempLeftovers(dir()).empty());
}

// A staged write (here staged on another thread) leaves the target alone
// until Commit; one dropped uncommitted leaves nothing behind.
TEST_F(AtomicWriteTest, AStagedWriteReplacesTheTargetOnlyWhenCommitted) {
  const fs::path target = dir() / "meta.json";
  WriteFile(target, "old");
  std::optional<Result<StagedAtomicWrite>> staged;
  std::thread([&] { staged.emplace(StagedAtomicWrite::Stage(target, "new", 0644)); }).join();
  ASSERT_TRUE(*staged) << staged->error().Message();
  EXPECT_EQ(ReadFile(target), "old");
  EXPECT_EQ(TempLeftovers(dir()).size(), 1u);
  ASSERT_TRUE((*staged)->Commit());
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_EQ(FileMode(target), 0644u);
  EXPECT_TRUE(TempLeftovers(dir()).empty());
  EXPECT_FALSE((*staged)->Commit());

  {
    auto dropped = StagedAtomicWrite::Stage(target, "never", 0644);
    ASSERT_TRUE(dropped);
    StagedAtomicWrite moved = std::move(*dropped);
    EXPECT_EQ(TempLeftovers(dir()).size(), 1u);
  }
  EXPECT_EQ(ReadFile(target), "new");
  EXPECT_TRUE(TempLeftovers(dir()).empty());
}

// A folder flush asked for inside a batch waits for the batch: a folder
// gone by then is reported by Flush, not by SyncDir; an inner batch leaves
// the flush to the outer one.
TEST(DirSyncBatchTest, FlushesTheNotedFoldersAtTheEndOfTheStep) {
  qm::testing::TempDir dir;
  const fs::path gone = dir.Path() / "gone";
  const fs::path kept = dir.Path() / "kept";
  fs::create_directories(gone);
  fs::create_directories(kept);
  {
    osfile::DirSyncBatch outer;
    EXPECT_TRUE(osfile::SyncDir(gone));
    EXPECT_TRUE(osfile::SyncDir(kept));
    {
      osfile::DirSyncBatch inner;
      EXPECT_TRUE(osfile::SyncDir(gone));
      fs::remove(gone);
      EXPECT_TRUE(inner.Flush());
    }
    auto flushed = outer.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().Message().find("gone"), std::string::npos) << flushed.error().Message();
    // What was flushed is not flushed again.
    EXPECT_TRUE(outer.Flush());
  }
  EXPECT_FALSE(osfile::SyncDir(gone));
  EXPECT_TRUE(osfile::SyncDir(kept));
}

// A file sync asked for inside a batch waits for the batch: a file that
// cannot be synced (a device file) is reported by Flush, beside files synced
// whole; an inner batch leaves the flush to the outer one, and a sync with no
// batch open fails at once again.
TEST(FileSyncBatchTest, SyncsTheKeptFilesAtTheEndOfTheStep) {
  qm::testing::TempDir dir;
  auto unsyncable = [] { return osfile::OpenAppend("/dev/null", 0600, false); };
  {
    osfile::FileSyncBatch outer;
    for (int i = 0; i < 3; ++i) {
      auto f = osfile::OpenTruncate(dir.Path() / ("f" + std::to_string(i)), 0600);
      ASSERT_TRUE(f) << f.error().Message();
      ASSERT_TRUE(f->WriteAll("body " + std::to_string(i)));
      EXPECT_TRUE(f->Sync());
      ASSERT_TRUE(f->Close());  // kept for the flush all the same
    }
    {
      osfile::FileSyncBatch inner;
      auto f = unsyncable();
      ASSERT_TRUE(f) << f.error().Message();
      EXPECT_TRUE(f->Sync());
      EXPECT_TRUE(inner.Flush());
    }
    auto flushed = outer.Flush();
    ASSERT_FALSE(flushed);
    EXPECT_NE(flushed.error().Message().find("/dev/null"), std::string::npos) << flushed.error().Message();
    // What was flushed is not flushed again.
    EXPECT_TRUE(outer.Flush());
  }
  for (int i = 0; i < 3; ++i) EXPECT_EQ(ReadFile(dir.Path() / ("f" + std::to_string(i))), "body " + std::to_string(i));
  auto f = unsyncable();
  ASSERT_TRUE(f);
  EXPECT_FALSE(f->Sync());

  // Folder flushes wait for the batch too.
  const fs::path gone = dir.Path() / "gone";
  fs::create_directories(gone);
  osfile::SyncSet set;
  {
    osfile::FileSyncBatch joined(set);
    EXPECT_TRUE(osfile::SyncDir(gone));
    EXPECT_TRUE(joined.Flush());  // the set's owner flushes
  }
  fs::remove(gone);
  auto flushed = set.Flush();
  ASSERT_FALSE(flushed);
  EXPECT_NE(flushed.error().Message().find("gone"), std::string::npos) << flushed.error().Message();
}

}  // namespace
}  // namespace qm::fileutil
