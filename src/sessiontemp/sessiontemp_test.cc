/*
 * Checks the life of session folders against real files and locks below a test folder of their
 * own. The manager tests follow a folder from first lease to deletion, and through failures while
 * it is made. The sweep tests build leftovers of different kinds and ages, run cleanupStale once
 * and look at what is still there. The rest cover the refusals of safeRemoveDir and carrying a
 * manager in a context.
 */
#include "sessiontemp/sessiontemp.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "filelock/filelock.h"
#include "sessiontemp/sessiontemp_internal.h"
#include "testing/temp_dir.h"

namespace qm::sessiontemp {
namespace {

namespace fs = std::filesystem;
using ::testing::HasSubstr;
using ::testing::StartsWith;

class SessionTempTest : public qm::testing::TempDirTest {
 protected:
  // The root is the test's own folder, which keeps the system's temporary folder out of play; the
  // null mkDir selects makeSessionDir.
  Manager NewManager() { return newManager({.root = dir().string(), .mkDir = nullptr}); }
};

// Asks by trying to take the lock, from the same process that holds it, so it relies on filelock
// refusing a second holder there too. A failure other than ErrLockHeld counts as not held.
bool OwnerLockHeld(const std::string& folder) {
  auto lock = filelock::TryAcquire((fs::path(folder) / kOwnerLockName).string());
  return !lock && Is(lock.error(), filelock::ErrLockHeld);
}

TEST_F(SessionTempTest, AcquireNeedsAnOpenManagerWithOwners) {
  auto none = Manager().Acquire();
  ASSERT_FALSE(none);
  EXPECT_EQ(none.error().Message(), "session temporary directory unavailable: manager is nil");

  Manager m = NewManager();
  // No Retain yet: a manager without owners answers with the same message as a sealed one.
  auto closed = m.Acquire();
  ASSERT_FALSE(closed);
  EXPECT_TRUE(Is(closed.error(), ErrUnavailable));
  EXPECT_EQ(closed.error().Message(), "session temporary directory unavailable: manager closed");

  // Operations on none are harmless.
  Manager().Retain();
  Manager().Rotate();
  Manager().Release();
  EXPECT_TRUE(Manager().Sealed());
  EXPECT_EQ(Manager().Owners(), 0);
  Lease().Release();
  EXPECT_EQ(Lease().Dir(), "");
}

TEST_F(SessionTempTest, LeasesShareAFolderUntilRotate) {
  Manager m = NewManager();
  m.Retain();
  // Dir looks without creating; the folder first appears with the Acquire below.
  EXPECT_EQ(m.Dir(), "");
  auto a = m.Acquire();
  ASSERT_TRUE(a) << a.error().Message();
  auto b = m.Acquire();
  ASSERT_TRUE(b);
  EXPECT_EQ(a->Dir(), b->Dir());
  EXPECT_EQ(m.Dir(), a->Dir());
  EXPECT_EQ(fs::path(a->Dir()).parent_path(), dir());
  EXPECT_THAT(fs::path(a->Dir()).filename().string(), StartsWith("quillmot-session-tmp-"));
  EXPECT_EQ(qm::testing::FileMode(a->Dir()), 0700u);
  EXPECT_TRUE(OwnerLockHeld(a->Dir()));

  const std::string old = a->Dir();
  m.Rotate();
  EXPECT_EQ(m.Dir(), "");
  auto c = m.Acquire();
  ASSERT_TRUE(c);
  EXPECT_NE(c->Dir(), old);

  // The retired folder lives as long as its longest lease; a repeated release
  // of one lease counts once.
  a->Release();
  // Two leases are out. If this repeated call counted, the count would go from 2 to 0 and the
  // folder would be gone before b lets go.
  a->Release();
  EXPECT_TRUE(fs::exists(old));
  b->Release();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(c->Dir()));
  c->Release();
  EXPECT_TRUE(fs::exists(c->Dir())) << "the current folder stays while the manager is open";
}

TEST_F(SessionTempTest, LastOwnerSealsAndTheFolderGoesWithTheLastLease) {
  Manager m = NewManager();
  m.Retain();
  m.Retain();
  auto lease = m.Acquire();
  ASSERT_TRUE(lease);
  // Two Retains were made, so this leaves one owner and the manager open; the next Release seals
  // it.
  m.Release();
  EXPECT_FALSE(m.Sealed());
  m.Release();
  EXPECT_TRUE(m.Sealed());
  EXPECT_TRUE(fs::exists(lease->Dir()));

  // Neither call may revive a sealed manager: Retain adds no owner and the following Acquire still
  // fails.
  m.Retain();
  m.Rotate();
  EXPECT_EQ(m.Owners(), 0);
  auto again = m.Acquire();
  ASSERT_FALSE(again);
  EXPECT_THAT(again.error().Message(), HasSubstr("manager closed"));

  lease->Release();
  // The lease keeps its own copy of the path, so this asks about the real folder rather than an
  // empty path.
  EXPECT_FALSE(fs::exists(lease->Dir()));
}

TEST_F(SessionTempTest, CreationFailuresLeaveNothingBehind) {
  // Each mkDir breaks a different step of createGeneration: the maker itself, the chmod of a
  // folder that is not there, and the lock on a path taken by a folder. Messages are compared by
  // their start, as the tail of the last two comes from lower layers.
  struct Case {
    const char* name;
    std::function<Result<std::string>(const std::string&)> mkDir;
    const char* want;
  };
  const fs::path made = dir() / "quillmot-session-tmp-lockless";
  const Case cases[] = {
      {"mkdir", [](const std::string&) -> Result<std::string> { return Fail(Error::New("disk full")); },
       "session temporary directory unavailable: disk full"},
      {"chmod", [&](const std::string&) -> Result<std::string> { return (dir() / "missing").string(); },
       "session temporary directory unavailable: chmod: "},
      {"owner lock",
       [&](const std::string&) -> Result<std::string> {
         fs::create_directories(made / kOwnerLockName);  // a folder where the lock file goes
         return made.string();
       },
       "session temporary directory unavailable: owner lock: "},
  };
  for (const auto& c : cases) {
    Manager m = newManager({.root = dir().string(), .mkDir = c.mkDir});
    m.Retain();
    auto lease = m.Acquire();
    ASSERT_FALSE(lease) << c.name;
    EXPECT_TRUE(Is(lease.error(), ErrUnavailable)) << c.name;
    EXPECT_THAT(lease.error().Message(), StartsWith(c.want)) << c.name;
    // An empty Dir shows that the failed generation was not kept as the current one.
    EXPECT_EQ(m.Dir(), "") << c.name;
  }
  // The owner lock case did create this folder, so its absence proves that the failure path
  // removed it.
  EXPECT_FALSE(fs::exists(made));
}

// Dates the entry itself, not what a link points to, because the sweep reads times with Lstat.
// Access and modification time get the same value, in whole seconds.
void SetAge(const fs::path& p, std::chrono::hours age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timespec ts[2] = {{secs, 0}, {secs, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, AT_SYMLINK_NOFOLLOW), 0) << p;
}

TEST_F(SessionTempTest, StaleCleanupRemovesOnlyOldUnlockedLeftovers) {
  const fs::path root = dir() / "tmp";
  const fs::path elsewhere = dir() / "elsewhere";
  fs::create_directories(root);
  fs::create_directories(elsewhere / "keep");

  const fs::path free_old = root / "quillmot-session-tmp-1";
  const fs::path held_old = root / "quillmot-session-tmp-2";
  const fs::path free_new = root / "quillmot-session-tmp-3";
  const fs::path file_old = root / "quillmot-session-tmp-4";
  const fs::path link_old = root / "quillmot-session-tmp-5";
  const fs::path other_old = root / "unrelated-folder-of-someone";
  for (const auto& d : {free_old, held_old, free_new, other_old}) fs::create_directories(d);
  qm::testing::WriteFile(free_old / "junk", "x");
  qm::testing::WriteFile(file_old, "x");
  fs::create_directory_symlink(elsewhere, link_old);
  // Creates the lock file and holds it until the test ends. With that file present the age of 25
  // hours does not matter: the held lock alone saves the folder.
  auto held = filelock::TryAcquire((held_old / kOwnerLockName).string());
  ASSERT_TRUE(held);
  // Ages are set last, since adding a file to a folder renews its modification time. The values 25
  // and 23 lie on either side of the 24-hour limit.
  for (const auto& p : {free_old, held_old, file_old, link_old, other_old}) SetAge(p, std::chrono::hours(25));
  SetAge(free_new, std::chrono::hours(23));

  cleanupStale(root.string(), std::chrono::system_clock::now());

  EXPECT_FALSE(fs::exists(free_old));
  EXPECT_TRUE(fs::exists(held_old));
  EXPECT_TRUE(fs::exists(free_new));
  // Old and named like a session folder, but a plain file, which the sweep leaves alone.
  EXPECT_TRUE(fs::exists(file_old));
  // Asked of the link itself; fs::exists would follow it and say nothing about whether the link
  // remains.
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(link_old)));
  EXPECT_TRUE(fs::exists(elsewhere / "keep")) << "a link is removed, never followed";
  // Just as old, but kept because its name lacks the prefix.
  EXPECT_TRUE(fs::exists(other_old));
}

// A folder whose owner lock nobody holds lost its owner (a killed run): it
// goes however young it is; one whose owner lives stays.
TEST_F(SessionTempTest, AFolderWhoseOwnerIsGoneGoesAtOnce) {
  const fs::path root = dir() / "tmp";
  const fs::path orphaned = root / "quillmot-session-tmp-7";
  const fs::path owned = root / "quillmot-session-tmp-8";
  for (const auto& d : {orphaned, owned}) {
    fs::create_directories(d);
    qm::testing::WriteFile(d / "junk", "x");
    // A lock file without a holder is what a killed run leaves. Both folders are new, so age
    // cannot explain the different outcomes.
    qm::testing::WriteFile(d / kOwnerLockName, "");
  }
  auto held = filelock::TryAcquire((owned / kOwnerLockName).string());
  ASSERT_TRUE(held);

  cleanupStale(root.string(), std::chrono::system_clock::now());

  EXPECT_FALSE(fs::exists(orphaned));
  EXPECT_TRUE(fs::exists(owned / "junk"));
}

TEST_F(SessionTempTest, SafeRemovalRefusesWhatIsNotASessionFolder) {
  const fs::path root = dir() / "tmp";
  const fs::path other = dir() / "other";
  fs::create_directories(root);
  fs::create_directories(other / "quillmot-session-tmp-9");
  fs::create_directories(root / "plain-folder-with-a-long-name");
  qm::testing::WriteFile(root / "quillmot-session-tmp-file", "x");

  // The table covers each refusal, a name two bytes short of the full prefix, and missing folders,
  // which count as success. In the last row "sub" does not exist either: the path is cleaned as
  // text before anything is looked up.
  struct Case {
    fs::path target;
    const char* want;  // "" for success
  };
  const Case cases[] = {
      {other / "quillmot-session-tmp-9", "refusing to remove path outside temp root: "},
      {root / "plain-folder-with-a-long-name", "refusing to remove non-session-temp path "},
      {root / "quillmot-session-tm", "refusing to remove non-session-temp path "},
      {root / "quillmot-session-tmp-file", "refusing to remove non-directory "},
      {root / "quillmot-session-tmp-missing", ""},
      {root / "sub" / ".." / "quillmot-session-tmp-missing", ""},
  };
  for (const auto& c : cases) {
    auto r = safeRemoveDir(c.target.string(), root.string());
    if (*c.want == '\0') {
      EXPECT_TRUE(r) << c.target << ": " << r.error().Message();
    } else {
      ASSERT_FALSE(r) << c.target;
      EXPECT_THAT(r.error().Message(), StartsWith(c.want)) << c.target;
    }
  }
  // A refusal must also leave its target untouched.
  EXPECT_TRUE(fs::exists(other / "quillmot-session-tmp-9"));
  EXPECT_TRUE(fs::exists(root / "quillmot-session-tmp-file"));

  // A link named like a session folder goes itself; what it points to stays.
  fs::create_directory_symlink(other / "quillmot-session-tmp-9", root / "quillmot-session-tmp-link");
  ASSERT_TRUE(safeRemoveDir((root / "quillmot-session-tmp-link").string(), root.string()));
  EXPECT_FALSE(fs::is_symlink(fs::symlink_status(root / "quillmot-session-tmp-link")));
  EXPECT_TRUE(fs::exists(other / "quillmot-session-tmp-9"));

  // A root reached through a link still owns its folders.
  const fs::path alias = dir() / "alias";
  fs::create_directory_symlink(root, alias);
  // The nested folder makes the target non-empty, so the removal has to be recursive.
  fs::create_directories(root / "quillmot-session-tmp-77" / "deep");
  // The parent "alias" differs as text from the resolved root, so this passes through the second,
  // resolved comparison.
  ASSERT_TRUE(safeRemoveDir((alias / "quillmot-session-tmp-77").string(), alias.string()));
  EXPECT_FALSE(fs::exists(root / "quillmot-session-tmp-77"));
}

TEST_F(SessionTempTest, ManagerTravelsInTheContext) {
  EXPECT_FALSE(FromContext(Background()));
  EXPECT_FALSE(FromContext(WithManager(Background(), Manager())));
  Manager m = NewManager();
  // Managers compare by shared state, so equality shows that the context returned a handle to the
  // same manager rather than a fresh one.
  EXPECT_TRUE(FromContext(WithManager(Background(), m)) == m);
}

}  // namespace
}  // namespace qm::sessiontemp
