/*
 * Checks the demotion advice and the file names by writing statistics files into a temporary
 * directory and asking for a recommendation against a budget of mostly 5 s. Each refused case
 * differs from an accepted one in a single respect, so a failure points to one rule.
 */
#include "plugin/startup_stats.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::plugin {
namespace {

using namespace std::chrono_literals;

class StartupStatsTest : public qm::testing::TempDirTest {
 protected:
  void write(const std::string& path, const std::string& json) { qm::testing::WriteFile(path, json); }
  std::string root() const { return dir().string(); }
};

TEST_F(StartupStatsTest, ThreeSlowStartsInARowDemote) {
  write(statsPath(root(), "s"), R"({"version":1,"samples_ms":[5000,6200,5001],"name":"s"})");
  // Run length 0 falls back to 3, and the 5000 ms sample equals the budget, which still counts as
  // slow.
  auto [demote, reason] = RecommendIn(root(), "s", 5s, 0);
  EXPECT_TRUE(demote);
  EXPECT_EQ(reason,
            "plugin \"s\" has been slow 3 startups in a row (last 5001ms, budget 5000ms); demoting to background "
            "startup this session");

  // 4999 ms is just under the budget and breaks the run, although the two later samples are slow.
  write(statsPath(root(), "t"), R"({"version":1,"samples_ms":[4999,9000,9000]})");
  EXPECT_FALSE(RecommendIn(root(), "t", 5s, 3).first);
  write(statsPath(root(), "u"), R"({"version":1,"samples_ms":[9000,9000]})");
  EXPECT_FALSE(RecommendIn(root(), "u", 5s, 3).first);
  write(statsPath(root(), "v"), R"({"version":2,"samples_ms":[9000,9000,9000]})");
  EXPECT_FALSE(RecommendIn(root(), "v", 5s, 3).first);
  // The same file gave a demotion above; only the zero budget turns it off.
  EXPECT_FALSE(RecommendIn(root(), "s", 0s, 3).first);
}

TEST_F(StartupStatsTest, FilesOfOtherServersAndUnnamedLegacyFilesGiveNoAdvice) {
  // The current file has data, so its foreign name settles the matter and the matching older file
  // is not consulted.
  write(statsPath(root(), "w"), R"({"version":1,"samples_ms":[9000,9000,9000],"name":"other"})");
  write(legacyStatsPath(root(), "w"), R"({"version":1,"samples_ms":[9000,9000,9000],"name":"w"})");
  EXPECT_FALSE(RecommendIn(root(), "w", 5s, 3).first);
  write(legacyStatsPath(root(), "x"), R"({"version":1,"samples_ms":[9000,9000,9000]})");
  EXPECT_FALSE(RecommendIn(root(), "x", 5s, 3).first);
  write(legacyStatsPath(root(), "y"), R"({"version":1,"samples_ms":[9000,9000,9000],"name":"y"})");
  EXPECT_TRUE(RecommendIn(root(), "y", 5s, 3).first);
}

TEST(Slug, NamesAsFileNames) {
  EXPECT_EQ(slug("files"), "files");
  EXPECT_TRUE(slug("Files").starts_with("files-"));
  EXPECT_EQ(slug("Files").size(), 5u + 1 + 12);
  EXPECT_TRUE(slug("my files").starts_with("my-files-"));
  EXPECT_TRUE(slug("nul").starts_with("nul-"));
  EXPECT_TRUE(slug("!!").starts_with("_-"));
  // The 300 bytes are cut to 235, and the suffixes bring the limit to 255.
  const std::string name = std::filesystem::path(statsPath("/c", std::string(300, 'a'))).filename().string();
  EXPECT_LE(name.size(), 235u + 1 + 8 + 11);
}

}  // namespace
}  // namespace qm::plugin
