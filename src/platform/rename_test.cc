/*
 * Runs the no-replace rename on real files: onto an existing file, onto a free name, and from a
 * source that is gone.
 */
#include "platform/rename.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace qm::platform {
namespace {

using qm::testing::ReadFile;
using qm::testing::WriteFile;

TEST(RenameNoReplace, NeverReplaces) {
  qm::testing::TempDir d;
  const std::string a = (d.Path() / "a").string(), b = (d.Path() / "b").string(), c = (d.Path() / "c").string();
  WriteFile(a, "A");
  WriteFile(b, "B");
  auto r = RenameNoReplace(a, b);
  ASSERT_FALSE(r);
  EXPECT_TRUE(IsExist(r.error()));
  EXPECT_EQ(r.error().Message(), "rename " + a + " " + b + ": file exists");
  // The refused rename must leave the target's content alone.
  EXPECT_EQ(ReadFile(b), "B");
  ASSERT_TRUE(RenameNoReplace(a, c));
  EXPECT_EQ(ReadFile(c), "A");
  EXPECT_FALSE(std::filesystem::exists(a));
  // The file a has already moved to c, so this fails for a missing source, which must count as
  // neither special case.
  auto missing = RenameNoReplace(a, c + "2");
  ASSERT_FALSE(missing);
  EXPECT_FALSE(IsExist(missing.error()) || IsCrossDevice(missing.error()));
}

}  // namespace
}  // namespace qm::platform
