#include "store/paths.h"

#include <gtest/gtest.h>

namespace qm::store {
namespace {

TEST(SessionPathsTest, CompanionNames) {
  const struct {
    const char* in;
    const char* inbox;
  } cases[] = {
      {"/s/abc.jsonl", "/s/abc.inbox"},
      {"  /s/abc.jsonl \n", "/s/abc.inbox"},
      {"/s/abc", "/s/abc.inbox"},
      {"/s/abc.json", "/s/abc.json.inbox"},
      {"   ", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(SessionInboxDir(c.in), c.inbox) << c.in;
  EXPECT_EQ(SessionContext("/s/a.jsonl"), "/s/a.context.json");
  EXPECT_EQ(SessionJobsDir(" /s/a.jsonl"), "/s/a.jobs");
  EXPECT_EQ(SessionOutputsDir("/s/a.jsonl"), "/s/a.outputs");
  EXPECT_EQ(SessionRecoveryState("/s/a.jsonl"), "/s/a.recovery.json");
  EXPECT_EQ(SessionCleanupPending("/s/a.jsonl"), "/s/a.cleanup-pending.json");
  EXPECT_EQ(SessionJobsDir(""), "");
}

TEST(SessionPathsTest, BranchIDIsTheBaseNameLessItsExtension) {
  const struct {
    const char* in;
    const char* want;
  } cases[] = {
      {"/s/20250115-103045.123456789-main.jsonl", "20250115-103045.123456789-main"},
      {"C:\\s\\x.jsonl", "x"},
      {"/s/noext", "noext"},
      {"/s/a.b.c", "a.b"},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(BranchID(c.in), c.want) << c.in;
}

}  // namespace
}  // namespace qm::store
