/*
 * Runs the append over files with whole, torn and missing last lines and compares the full content
 * and mode afterwards, then checks that the cap stops a write.
 */
#include "fileutil/line_append.h"

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "testing/temp_dir.h"

namespace qm::fileutil {
namespace {

TEST(AppendWholeLine, TheNewLineAlwaysStartsALineOfItsOwn) {
  testing::TempDir dir;
  const auto path = dir.Path() / "log.jsonl";
  struct Case {
    std::string name, before, after;
  };
  // With the 8-byte first line the file has 200,008 bytes, so the 64 KiB backward reads need four
  // rounds to reach the only line feed.
  const std::string longTorn(200000, 'x');  // longer than one read back
  const std::vector<Case> cases = {
      {"missing file", "", "{\"n\":2}\n"},
      {"whole lines", "{\"n\":1}\n", "{\"n\":1}\n{\"n\":2}\n"},
      {"torn last line", "{\"n\":1}\n{\"n\":", "{\"n\":1}\n{\"n\":2}\n"},
      {"only a torn line", "{\"n", "{\"n\":2}\n"},
      {"long torn line", "{\"n\":1}\n" + longTorn, "{\"n\":1}\n{\"n\":2}\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row starts without the file, so the first one tests creation and its mode.
    std::filesystem::remove(path);
    if (!c.before.empty()) testing::WriteFile(path, c.before, 0600);
    ASSERT_TRUE(AppendWholeLine(path, "{\"n\":2}", 0600));
    EXPECT_EQ(testing::ReadFile(path), c.after);
    EXPECT_EQ(osfile::Stat(path)->mode, 0600u);
  }
  // Past the cap nothing is written.
  testing::WriteFile(path, "{\"n\":1}\n");
  // The file holds 8 bytes, over the cap of 4.
  ASSERT_TRUE(AppendWholeLine(path, "{\"n\":2}", 0600, 4));
  EXPECT_EQ(testing::ReadFile(path), "{\"n\":1}\n");
}

}  // namespace
}  // namespace qm::fileutil
