/*
 * Builds small project trees in temporary folders and compares the detected modules with exact,
 * ordered lists. Between them the tests cover the depth limit, skipped and hidden names, links,
 * and how far the climb to the project folder goes.
 */
#include "control/services/project_modules.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using Modules = std::vector<std::string>;

// Files named relative to the tree's root; a name ending in "/" is a folder.
fs::path tree(const testing::TempDir& tmp, const std::vector<std::string>& files) {
  // One level below the temporary folder, so the markers stay inside proj.
  const fs::path root = tmp.Path() / "proj";
  fs::create_directories(root);
  for (const std::string& f : files) {
    if (f.ends_with('/')) {
      fs::create_directories(root / f);
    } else {
      testing::WriteFile(root / f, "x");
    }
  }
  return root;
}

TEST(ProjectModulesTest, SourceFoldersTwoLevelsBelowTheProject) {
  struct Case {
    std::string name;
    std::vector<std::string> files;
    Modules want;
  } cases[] = {
      {"skip list", {"go.mod", "src/main.go", "src/util/x.go", "node_modules/a/b.js"}, {"src", "src/util"}},
      {"folder of folders", {".git/", "docs/api/index.md"}, {"docs/api"}},
      {"third level", {"package.json", "a/b/c/file.go"}, {}},
      {"levels with files", {"package.json", "a/f", "a/b/f", "a/b/c/f"}, {"a", "a/b"}},
      {"hidden file", {"go.mod", "lib/.keep", "web/app.js"}, {"web"}},
      {"hidden and skipped folders", {"go.mod", ".idea/x", "build/out.o", "vendor/m/y.go", "cmd/z.go"}, {"cmd"}},
      {"siblings by name", {"go.mod", "b/1", "a/1", "a/c/1"}, {"a", "a/c", "b"}},
  };
  // A fresh folder for each case keeps one tree's files out of the next.
  for (const Case& c : cases) {
    testing::TempDir tmp;
    EXPECT_EQ(detectProjectModules(tree(tmp, c.files).string()), c.want) << c.name;
  }
}

TEST(ProjectModulesTest, ALinkIsNeverAFolderButCountsAsAFile) {
  testing::TempDir tmp;
  const fs::path root = tree(tmp, {"go.mod", "real/x.go", "only_link/"});
  // A link to a folder is not walked, so linked is missing from the result, whereas the link
  // inside only_link is enough to make that folder a module.
  fs::create_directory_symlink(root / "real", root / "linked");
  fs::create_symlink(root / "go.mod", root / "only_link" / "go.mod");
  EXPECT_EQ(detectProjectModules(root.string()), (Modules{"only_link", "real"}));
}

TEST(ProjectModulesTest, TheProjectFolderIsTheStartOrOneOfItsTwoParents) {
  testing::TempDir tmp;
  const fs::path root = tree(tmp, {"go.mod", "pkg/a.go", "one/two/three/"});
  // The climb examines two, one and then proj, its third and last try. Starting at three, it would
  // need a fourth.
  EXPECT_EQ(detectProjectModules((root / "one" / "two").string()), (Modules{"pkg"}));
  // The third folder up is not examined.
  EXPECT_EQ(detectProjectModules((root / "one" / "two" / "three").string()), Modules{});
  EXPECT_EQ(detectProjectModules(""), Modules{});
  // A start that does not exist is no error: the climb goes on through its parents and finds no
  // marker there.
  EXPECT_EQ(detectProjectModules((tmp.Path() / "missing").string()), Modules{});
  // A folder right below the root is examined alone; the root never is.
  EXPECT_EQ(detectProjectModules("/proc"), Modules{});
}

}  // namespace
}  // namespace qm::control
