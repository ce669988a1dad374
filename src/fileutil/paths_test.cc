/*
 * Builds a real folder and a symbolic link to it in a temporary folder, then checks absolute,
 * resolved and fallback paths against them.
 */
#include "fileutil/paths.h"

#include <filesystem>

#include <gtest/gtest.h>
#include <unistd.h>

#include "testing/temp_dir.h"

namespace qm::fileutil {
namespace {

namespace fs = std::filesystem;

class PathsTest : public qm::testing::TempDirTest {};

TEST_F(PathsTest, AbsAndResolve) {
  const std::string wd = fs::current_path().string();
  EXPECT_EQ(*Abs("a/../b/./c"), wd + "/b/c");
  EXPECT_EQ(*Abs("/x//y/"), "/x/y");

  // The temporary folder may itself lie behind a symbolic link, so the wanted paths start from its
  // canonical form; otherwise the comparison with resolved paths could fail.
  const fs::path real = fs::canonical(dir()) / "real";
  fs::create_directories(real / "sub");
  fs::create_directory_symlink(real, dir() / "link");
  EXPECT_EQ(*EvalSymlinks((dir() / "link" / "sub").string()), (real / "sub").string());
  // Resolving needs every part to exist, unlike ResolvePath below.
  EXPECT_FALSE(EvalSymlinks((dir() / "missing").string()));

  EXPECT_EQ(ResolvePath(""), "");
  EXPECT_EQ(ResolvePath(" \t "), "");
  EXPECT_EQ(ResolvePath("  " + (dir() / "link" / "sub").string() + "/  "), (real / "sub").string());
  // A missing path keeps its absolute, cleaned form.
  EXPECT_EQ(ResolvePath((dir() / "link" / "missing" / "..").string() + "/x"),
            (fs::path(dir()) / "link" / "x").lexically_normal().string());
}

}  // namespace
}  // namespace qm::fileutil
