/*
 * Runs one folder through creation, loosening and repair in a temporary directory, then reuses it
 * as the target of a link that must be refused.
 */
#include "platform/privatedir.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "platform/pathstat.h"
#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

namespace fs = std::filesystem;

TEST(PrivateDirTest, MakesTightensAndRefusesLinks) {
  testing::TempDir tmp;
  std::string made = (tmp.Path() / "a" / "out").string();
  ASSERT_TRUE(EnsurePrivateDir(made));
  // The mask keeps the setuid, setgid and sticky bits, so 02700 would fail too.
  EXPECT_EQ(LstatPath(made)->mode & 07777, 0700u);

  fs::permissions(made, fs::perms::all, fs::perm_options::replace);
  ASSERT_TRUE(EnsurePrivateDir(made));
  EXPECT_EQ(LstatPath(made)->mode & 07777, 0700u);

  // The target would pass by itself, so only the link can cause the refusal.
  fs::create_symlink(made, tmp.Path() / "link");
  EXPECT_FALSE(EnsurePrivateDir((tmp.Path() / "link").string()));
  testing::WriteFile(tmp.Path() / "file", "x");
  EXPECT_FALSE(EnsurePrivateDir((tmp.Path() / "file").string()));
  EXPECT_FALSE(LstatPath((tmp.Path() / "missing").string()));
  EXPECT_TRUE(LstatPath((tmp.Path() / "link").string())->isSymlink);
}

}  // namespace
}  // namespace qm::platform
