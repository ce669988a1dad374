/*
 * Checks the temporary folders and file helpers against the real file system: removal, placement
 * under TMPDIR, moving, exact modes and path containment. The TempDir tests copy a folder's path
 * out of an inner scope and look for it once the destructor has run. The FileFixtures tests
 * instead work inside the fresh folder their fixture gives them.
 */
#include "testing/temp_dir.h"

#include "platform/env.h"

#include <filesystem>

#include <gtest/gtest.h>

namespace qm::testing {
namespace {

namespace fs = std::filesystem;

TEST(TempDir, UniqueAndRemovedWithReadOnlyContent) {
  fs::path kept;
  {
    TempDir a, b;
    kept = a.Path();
    EXPECT_NE(a.Path(), b.Path());
    EXPECT_TRUE(fs::is_directory(a.Path()));

    WriteFile(a.Path() / "locked/deep/file.txt", "x", 0400);
    // Unlinking needs write permission on the folder, not on the file, so mode 0000 here must not
    // stop the removal.
    WriteFile(a.Path() / "top.txt", "y", 0000);
    fs::create_symlink("/etc", a.Path() / "link-out");  // must be unlinked, not followed
    // The inner folder is changed first: with no permissions left on "locked", an ordinary user
    // could no longer reach "deep" through it.
    fs::permissions(a.Path() / "locked/deep", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(a.Path() / "locked", fs::perms::none);
  }
  EXPECT_FALSE(fs::exists(kept));
  EXPECT_TRUE(fs::exists("/etc"));
}

TEST(TempDir, HonoursTMPDIR) {
  TempDir outer;
  platform::ScopedEnv env({{"TMPDIR", outer.Path().string()}});
  // Declared last, so it is removed first, while the folder that holds it still exists.
  TempDir inner;
  EXPECT_EQ(inner.Path().parent_path(), outer.Path());
}

TEST(TempDir, MoveKeepsOneOwner) {
  fs::path p;
  {
    TempDir a;
    p = a.Path();
    TempDir b(std::move(a));
    EXPECT_EQ(b.Path(), p);
    // The emptied path leaves a's destructor no folder to remove, so b is the one owner.
    EXPECT_TRUE(a.Path().empty());
  }
  EXPECT_FALSE(fs::exists(p));
}

class FileFixtures : public TempDirTest {};

TEST_F(FileFixtures, WriteReadAndModes) {
  ::mode_t old_mask = ::umask(077);  // the mode is exact whatever the umask says
  WriteFile(dir() / "a/b/c.toml", "key = 1\n");
  // The length of 7 counts the NUL in the middle; without it the string would end after "bin".
  WriteFile(dir() / "secret", std::string("bin\0ary", 7), 0600);
  WriteFile(dir() / "run.sh", "#!/bin/sh\n", 0755);
  ::umask(old_mask);

  EXPECT_EQ(ReadFile(dir() / "a/b/c.toml"), "key = 1\n");
  EXPECT_EQ(ReadFile(dir() / "secret"), std::string("bin\0ary", 7));
  EXPECT_EQ(FileMode(dir() / "a/b/c.toml"), 0644u);
  EXPECT_EQ(FileMode(dir() / "secret"), 0600u);
  EXPECT_EQ(FileMode(dir() / "run.sh"), 0755u);

  WriteFile(dir() / "secret", "shorter", 0640);  // truncates and re-applies the mode
  EXPECT_EQ(ReadFile(dir() / "secret"), "shorter");
  EXPECT_EQ(FileMode(dir() / "secret"), 0640u);

  EXPECT_THROW(ReadFile(dir() / "missing"), std::runtime_error);
  EXPECT_THROW(FileMode(dir() / "missing"), std::runtime_error);
}

// Paths compare by components: a sibling that shares a prefix of the name
// is outside, dot-dot and links are resolved first.
TEST_F(FileFixtures, PathWithinComparesComponents) {
  fs::create_directories(dir() / "qm" / "src");
  fs::create_directories(dir() / "qm-test-1" / "project");
  fs::create_directory_symlink(dir() / "qm", dir() / "link");
  struct Case {
    fs::path path, root;
    bool within;
  };
  const Case cases[] = {
      {dir() / "qm-test-1" / "project", dir() / "qm", false},
      {dir() / "qm" / "src", dir() / "qm", true},
      {dir() / "qm", dir() / "qm", true},
      {dir() / "qm", dir() / "qm" / "", true},
      {dir() / "qm" / "src" / ".." / ".." / "qm-test-1", dir() / "qm", false},
      {dir() / "link" / "src", dir() / "qm", true},
      {dir() / "qm" / "not-yet" / "file", dir() / "qm", true},
      {dir() / "qm", dir() / "qm" / "src", false},
  };
  for (const Case& c : cases) EXPECT_EQ(PathWithin(c.path, c.root), c.within) << c.path << " in " << c.root;
}

}  // namespace
}  // namespace qm::testing
