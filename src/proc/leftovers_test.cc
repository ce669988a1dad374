/*
 * Seeds a folder with the record of another boot, lets RecordGroupsIn consume it, and then follows
 * the file written for this run while a group is held and after it is let go. The seeded file has
 * to be complete before RecordGroupsIn is called, and what that call gathers is drained per owner
 * through TakeStoppedCommands.
 */
#include "proc/leftovers.h"

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::proc {
namespace {

namespace fs = std::filesystem;

std::string readLeftoverFile(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream s;
  s << in.rdbuf();
  return s.str();
}

// A dead run's record is read group by group: a group of the wrong shape
// is passed over, the others are handed to their owners; this run's own
// record is then written in the same layout.
TEST(LeftoverGroups, ADeadRunsRecordIsReadGroupByGroupAndOursWrittenInItsLayout) {
  testing::TempDir dir;
  const fs::path folder = dir.Path() / "tool-groups";
  fs::create_directories(folder);
  // Another boot's: read, nothing killed.
  std::ofstream(folder / "dead.json") << R"({"boot":"an-earlier-boot","groups":[)"
                                         R"({"command":"sleep 100","group":0,"owner":"s1","started":0},)"
                                         R"({"command":7,"group":"x","owner":"s2","started":-1},)"
                                         R"(5,)"
                                         R"({"command":"make <all> & wait","owner":"s3"}]})";
  auto stopped = RecordGroupsIn(folder.string());
  // Of the four array entries two survive: the s2 entry has a number for its command and the bare
  // 5 is no object, while the s3 entry is kept although it lacks group and started.
  ASSERT_EQ(stopped.size(), 2u);
  EXPECT_EQ(stopped[0].Command, "sleep 100");
  EXPECT_EQ(stopped[0].Killed, 0);
  EXPECT_EQ(TakeStoppedCommands("s1"), std::vector<std::string>{"sleep 100"});
  EXPECT_EQ(TakeStoppedCommands("s2"), std::vector<std::string>{});
  EXPECT_EQ(TakeStoppedCommands("s3"), std::vector<std::string>{"make <all> & wait"});
  EXPECT_FALSE(fs::exists(folder / "dead.json"));

  // The dead record is gone by now, so the .json file still found here is this run's own.
  fs::path mine;
  for (const auto& e : fs::directory_iterator(folder))
    if (e.path().extension() == ".json") mine = e.path();
  ASSERT_FALSE(mine.empty());
  const std::string empty = readLeftoverFile(mine);
  ASSERT_TRUE(empty.starts_with(R"({"boot":")")) << empty;
  EXPECT_TRUE(empty.ends_with(R"(","groups":[]})"
                              "\n"))
      << empty;
  // The id starts after the 9 characters of the opening and ends before the 14 of the closing text
  // and the newline: a file of 60 characters would give 60 - 9 - 14 - 1 = 36.
  const std::string boot = empty.substr(9, empty.size() - 9 - std::string(R"(","groups":[]})").size() - 1);
  {
    // The entry lives as long as this object, so the inner block ends it before the last
    // comparison.
    GroupRecord running(0, 42, "s4", "make <all> & wait");
    EXPECT_EQ(readLeftoverFile(mine), R"({"boot":")" + boot +
                                          R"(","groups":[{"command":"make <all> & wait","group":0,"owner":"s4",)"
                                          R"("started":42}]})"
                                          "\n");
  }
  EXPECT_EQ(readLeftoverFile(mine), empty);
}

}  // namespace
}  // namespace qm::proc
