/*
 * Drives the idempotency calls of FileStore through the life of a record: absent, pending after a
 * claim, then finished or released. A claim that returns an empty optional now belongs to the
 * caller, while a returned record means the key is already held or done. The cases check both the
 * return values and the JSON on disk, and move a fake clock to cross the claim timeout.
 */
#include "taskmonitor/idempotency.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "taskmonitor/store.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::taskmonitor {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::IsOk;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// TZ is pinned to UTC because the expected JSON spells claimed_at with a Z. The now override reads
// the clock member, so clock is declared before it and outlives it.
class IdempotencyTest : public qm::testing::TempDirTest {
 protected:
  IdempotencyTest() : tz_({{"TZ", "UTC"}}), now_([this] { return LocalTime(clock.Now()); }) {}
  std::string ws() const { return dir().string(); }
  fs::path Record(const std::string& key) const {
    return dir() / ".quillmot" / "tasks" / ".idempotency" / (key + ".json");
  }
  // Operation and task ID are fixed, so the version is what makes two requests with the same key
  // differ.
  static IdempotencyRecord Rec(std::string key, uint64_t version = 1) {
    return IdempotencyRecord{std::move(key), "save", "t1", version, false, TaskTime{}};
  }

  FakeClock clock;
  platform::ScopedEnv tz_;
  ScopedNowFunc now_;
  FileStore store;
  Context ctx;
};

TEST_F(IdempotencyTest, AClaimIsHeldForFiveMinutesThenTakenOver) {
  auto first = store.ClaimIdempotency(ctx, ws(), Rec("k"));
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(first->has_value());
  EXPECT_EQ(ReadFile(Record("k")),
            R"({"key":"k","op":"save","task_id":"t1","version":1,"pending":true,"claimed_at":"2026-01-01T00:00:00Z"})");
  EXPECT_EQ(qm::testing::FileMode(Record("k")), 0600u);

  // The limit is inclusive: at exactly five minutes the first claim still holds and its version 1
  // comes back. One nanosecond later the key can be taken, even by a request with other
  // parameters.
  clock.Advance(kIdempotencyClaimTimeout);
  auto held = store.ClaimIdempotency(ctx, ws(), Rec("k", 2));
  ASSERT_TRUE(held && held->has_value());
  EXPECT_TRUE((*held)->Pending);
  EXPECT_EQ((*held)->Version, 1u);

  clock.Advance(std::chrono::nanoseconds(1));
  auto taken = store.ClaimIdempotency(ctx, ws(), Rec("k", 2));
  ASSERT_THAT(taken, IsOk());
  EXPECT_FALSE(taken->has_value());
  EXPECT_THAT(ReadFile(Record("k")), HasSubstr(R"("version":2,"pending":true)"));

  // Finalizing must match the claim on disk, which is now version 2. Version 3 is refused and the
  // claim stays pending.
  EXPECT_THAT(store.FinalizeIdempotency(ctx, ws(), Rec("k", 3)),
              HasMessage("idempotency key conflict: different params"));
  EXPECT_THAT(ReadFile(Record("k")), HasSubstr(R"("pending":true)"));
  ASSERT_THAT(store.FinalizeIdempotency(ctx, ws(), Rec("k", 2)), IsOk());
  EXPECT_THAT(ReadFile(Record("k")), Not(HasSubstr("pending")));
  // A finished record is returned as it is, even though version 9 differs from the stored 2; a
  // claim does not report the conflict itself.
  auto done = store.ClaimIdempotency(ctx, ws(), Rec("k", 9));
  ASSERT_TRUE(done && done->has_value());
  EXPECT_FALSE((*done)->Pending);
  // Releasing a finished record changes nothing; a missing one is fine too.
  ASSERT_THAT(store.ReleaseIdempotency(ctx, ws(), "k"), IsOk());
  EXPECT_TRUE(fs::exists(Record("k")));
  ASSERT_THAT(store.ReleaseIdempotency(ctx, ws(), "never"), IsOk());
  EXPECT_FALSE(store.FinalizeIdempotency(ctx, ws(), Rec("never")));
}

// Only the record is deleted; the lock file beside it stays.
TEST_F(IdempotencyTest, ReleasingAPendingClaimDeletesIt) {
  ASSERT_THAT(store.ClaimIdempotency(ctx, ws(), Rec("k")), IsOk());
  ASSERT_THAT(store.ReleaseIdempotency(ctx, ws(), "k"), IsOk());
  EXPECT_FALSE(fs::exists(Record("k")));
  EXPECT_TRUE(fs::exists(Record("k").replace_extension(".lock")));
}

TEST_F(IdempotencyTest, ADamagedRecordReadsAsAbsentAndIsMovedAsideByAClaim) {
  fs::create_directories(Record("k").parent_path());
  WriteFile(Record("k"), "not json", 0600);
  EXPECT_FALSE(store.CheckIdempotency(ctx, ws(), "k").value().has_value());
  auto claimed = store.ClaimIdempotency(ctx, ws(), Rec("k"));
  ASSERT_THAT(claimed, IsOk());
  EXPECT_FALSE(claimed->has_value());
  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(Record("k").parent_path())) {
    std::string n = e.path().filename().string();
    if (n.starts_with("k.json.corrupt-")) aside.push_back(n);
  }
  ASSERT_EQ(aside.size(), 1u);
  // The damaged bytes are kept under a name that ends in the clock's tick count, so the expected
  // name can be computed from the fake clock.
  EXPECT_EQ(aside[0], "k.json.corrupt-" + std::to_string(clock.Now().time_since_epoch().count()));
  EXPECT_EQ(ReadFile(Record("k").parent_path() / aside[0]), "not json");
  EXPECT_TRUE(store.CheckIdempotency(ctx, ws(), "k").value()->Pending);
}

TEST_F(IdempotencyTest, RecordingWritesOnceAndRefusesOtherParams) {
  EXPECT_FALSE(store.CheckIdempotency(ctx, ws(), "r").value().has_value());
  ASSERT_THAT(store.RecordIdempotency(ctx, ws(), Rec("r")), IsOk());
  std::string first = ReadFile(Record("r"));
  clock.Advance(std::chrono::seconds(1));
  // Recording the same request again succeeds without rewriting: one second has passed, yet the
  // file is unchanged to the byte.
  ASSERT_THAT(store.RecordIdempotency(ctx, ws(), Rec("r")), IsOk());
  EXPECT_EQ(ReadFile(Record("r")), first);
  EXPECT_THAT(store.RecordIdempotency(ctx, ws(), Rec("r", 2)),
              HasMessage("idempotency key conflict: different params"));
  EXPECT_EQ(store.CheckIdempotency(ctx, ws(), "r").value()->Version, 1u);
  // The key becomes a file name, so an empty key, a parent reference or a separator is refused by
  // both calls.
  for (const char* bad : {"", "..", "a/b"}) {
    EXPECT_FALSE(store.ClaimIdempotency(ctx, ws(), Rec(bad))) << bad;
    EXPECT_FALSE(store.RecordIdempotency(ctx, ws(), Rec(bad))) << bad;
  }
  EXPECT_THAT(store.ClaimIdempotency(ctx, ws(), Rec("")), HasMessage("identifier must not be empty"));
}

}  // namespace
}  // namespace qm::taskmonitor
