#include "recovery/recovery.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::recovery {
namespace {

namespace fs = std::filesystem;

TEST(RecoverySnapshot, RoundTripAndDamagedFiles) {
  testing::TempDir tmp;
  std::string session = (tmp.Path() / "s1.jsonl").string();
  EXPECT_EQ(SnapshotPath(session), (tmp.Path() / "s1.recovery.json").string());
  EXPECT_EQ(SnapshotPath("  "), "");

  auto missing = LoadSnapshot(session);
  ASSERT_TRUE(missing);
  EXPECT_FALSE(missing->has_value());

  TaskStates tasks = {{"root", R"({"grants":["edit"],"n":2})"}, {"t1", "{}"}};
  ASSERT_TRUE(SaveSnapshot(session, tasks));
  EXPECT_EQ(fs::status(SnapshotPath(session)).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write);
  auto back = LoadSnapshot(session);
  ASSERT_TRUE(back);
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(**back, tasks);

  ASSERT_TRUE(SaveSnapshot(session, {}));
  std::ifstream in(SnapshotPath(session));
  std::string text((std::istreambuf_iterator<char>(in)), {});
  EXPECT_EQ(text, "{}");
  auto empty = LoadSnapshot(session);
  ASSERT_TRUE(empty);
  EXPECT_TRUE((*empty)->empty());

  std::ofstream(SnapshotPath(session), std::ios::trunc) << "{not json";
  EXPECT_FALSE(LoadSnapshot(session));
}

TEST(RecoveryApproval, ToEventApprovalFallbacks) {
  PendingProposal p;
  p.Tool = "edit_file";
  auto a = ToEventApproval("3", nullptr, p);
  EXPECT_EQ(a.ID, "3");
  EXPECT_EQ(a.Subject, "edit_file");
  EXPECT_EQ(a.Reason, "Plan change requires confirmation");
  EXPECT_TRUE(a.Fresh);
  EXPECT_EQ(a.Kind, "recovery");
  ASSERT_TRUE(a.Recovery);
  EXPECT_FALSE(a.Recovery->CanGrantTask);

  Failure f{"executor", "bash", "exit 1", "tests fail"};
  p.Preview = "edit a.go";
  p.GrantKey = "edit:a.go";
  a = ToEventApproval("4", &f, p);
  EXPECT_EQ(a.Subject, "edit a.go");
  EXPECT_EQ(a.Recovery->FailedTool, "bash");
  EXPECT_EQ(a.Recovery->Diagnosis, "tests fail");
  EXPECT_TRUE(a.Recovery->CanGrantTask);
}

}  // namespace
}  // namespace qm::recovery
