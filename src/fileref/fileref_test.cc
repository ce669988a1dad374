/*
 * Runs the search against real trees built in a temporary folder and compares whole result lists,
 * so order is checked along with content. One test covers grouping, skip rules, hidden entries and
 * refused queries; the other covers the folder cap and the walk bound.
 */
#include "fileref/fileref.h"

#include <gtest/gtest.h>

#include <fstream>

#include "testing/temp_dir.h"

namespace qm::fileref {
namespace {

namespace fs = std::filesystem;

class FileRefSearch : public qm::testing::TempDirTest {
 protected:
  void touch(const std::string& rel) {
    fs::create_directories((dir() / rel).parent_path());
    std::ofstream(dir() / rel) << "x";
  }
  // Folders get a trailing "/" so that one string shows both path and kind.
  std::vector<std::string> find(std::string_view q, int limit = 50) {
    std::vector<std::string> out;
    for (const auto& r : Search(dir().string(), q, limit)) out.push_back(r.Path + (r.IsDir ? "/" : ""));
    return out;
  }
};

using V = std::vector<std::string>;

TEST_F(FileRefSearch, GroupsSkipsAndHidden) {
  touch("src/control/ctl.cc");
  touch("src/other/controller.h");
  touch("docs/control.md");
  touch("build/control.o");
  // A "build" folder is skipped below the root as well, whereas of the two "tmp" folders that
  // follow just the top one is.
  touch("lib/build/control2.o");
  touch("tmp/control3");
  touch("deep/tmp/control4");
  touch("node_modules/control5");
  touch(".hidden/control6");
  touch(".controlrc");
  // The link's name matches, but links are not followed or listed.
  fs::create_symlink(dir() / "docs/control.md", dir() / "control-link.md");
  // Folder matches first, then name matches, then files in matching folders.
  EXPECT_EQ(find("CONTROL"), (V{"src/control/", "deep/tmp/control4", "docs/control.md", "src/other/controller.h",
                                "src/control/ctl.cc"}));
  EXPECT_EQ(find(".con"), (V{".controlrc"}));
  EXPECT_EQ(find(".hid"), (V{".hidden/", ".hidden/control6"}));
  EXPECT_EQ(find("c"), V{});
  EXPECT_EQ(find("src/control"), V{});
  EXPECT_EQ(find("a\\b"), V{});
  EXPECT_EQ(find("control", 0), V{});
  EXPECT_TRUE(pathSegmentContains("a/Control/b", "control"));
  EXPECT_FALSE(pathSegmentContains("a/b", "control"));
}

TEST_F(FileRefSearch, FolderLimitAndEntryBound) {
  // Six folders match and five come back, even with a limit of 3. They already exceed the limit,
  // so match-file and the files inside the folders find no room.
  for (int i = 0; i < 6; ++i) touch("match" + std::to_string(i) + "/f");
  touch("match-file");
  auto folders = find("match", 3);
  EXPECT_EQ(folders, (V{"match0/", "match1/", "match2/", "match3/", "match4/"}));
  // Only matches among the first 10,000 walked entries count.
  fs::create_directories(dir() / "a");
  // "a" sorts first and is entry 1, so f-files take entries 2 to 10,000 and the walk stops before
  // "zz".
  for (int i = 0; i < 10000; ++i) std::ofstream(dir() / "a" / ("f" + std::to_string(i)));
  touch("zz/needle");
  EXPECT_EQ(find("needle"), V{});
  // "0" sorts before "a", which makes this the first entry walked.
  touch("0needle");
  EXPECT_EQ(find("needle"), V{"0needle"});
}

}  // namespace
}  // namespace qm::fileref
