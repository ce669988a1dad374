/*
 * Checks the cleanup markers on real files in a temporary folder: first the life of one marker
 * from writing to clearing, then the listing of a folder that mixes good, empty, broken and
 * misnamed entries.
 */
#include "store/cleanup.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

using testing::IsOk;

class CleanupTest : public testing::TempDirTest {};

// The operation is passed with blanks around it and must be stored trimmed. The text is compared
// up to the time, which changes with each run.
TEST_F(CleanupTest, MarkHidesTheSessionUntilCleared) {
  const std::string s = (dir() / "a.jsonl").string();
  EXPECT_TRUE(IsVisibleSession(s));
  EXPECT_FALSE(IsVisibleSession("  "));
  ASSERT_THAT(MarkCleanupPending(s, "  clear "), IsOk());
  EXPECT_TRUE(IsCleanupPending(s));
  EXPECT_FALSE(IsVisibleSession(s));
  const std::string text = testing::ReadFile(dir() / "a.cleanup-pending.json");
  EXPECT_TRUE(text.starts_with("{\n  \"operation\": \"clear\",\n  \"createdAt\": ")) << text;
  EXPECT_FALSE(text.ends_with("\n"));
  EXPECT_EQ(fileutil::osfile::Stat(dir() / "a.cleanup-pending.json")->mode, 0644u);
  ASSERT_THAT(ClearCleanupPending(s), IsOk());
  // The second clear finds no marker and must still succeed.
  ASSERT_THAT(ClearCleanupPending(s), IsOk());
  EXPECT_TRUE(IsVisibleSession(s));
  EXPECT_THAT(MarkCleanupPending(" ", "x"), IsOk());
}

// Of the four entries, "a" is empty and decodes to the default meta, "b" is whole, "c" is broken
// and "d" is a directory. Two markers are therefore listed and the error begins with "c".
TEST_F(CleanupTest, ListingReturnsTheReadableMarkersBesideTheErrorsOfTheRest) {
  ASSERT_THAT(MarkCleanupPending((dir() / "b.jsonl").string(), "delete"), IsOk());
  testing::WriteFile(dir() / "a.cleanup-pending.json", "");
  testing::WriteFile(dir() / "c.cleanup-pending.json", "not json");
  std::filesystem::create_directory(dir() / "d.cleanup-pending.json");
  auto list = ListCleanupPending(dir().string());
  ASSERT_EQ(list.markers.size(), 2u);
  EXPECT_EQ(list.markers[0].SessionPath, (dir() / "a.jsonl").string());
  EXPECT_EQ(list.markers[0].Meta, CleanupPendingMeta{});
  EXPECT_EQ(list.markers[1].SessionPath, (dir() / "b.jsonl").string()) << "listed though the transcript is gone";
  EXPECT_EQ(list.markers[1].Meta.Operation, "delete");
  EXPECT_GT(list.markers[1].Meta.CreatedAt, 0);
  ASSERT_TRUE(list.err);
  const std::string marker = (dir() / "c.cleanup-pending.json").string();
  EXPECT_TRUE(list.err.Message().starts_with("read cleanup-pending marker " + marker + ": ")) << list.err.Message();

  // Neither a missing folder nor a blank name yields markers.
  auto missing = ListCleanupPending((dir() / "none").string());
  EXPECT_TRUE(missing.markers.empty());
  EXPECT_FALSE(missing.err);
  EXPECT_TRUE(ListCleanupPending(" ").markers.empty());
}

}  // namespace
}  // namespace qm::store
