// A recording process killed at any point loses no record it appended: the
// day file holds every acknowledged line whole, the next append starts on a
// fresh line, and the catalog read again adds up to the file.
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <random>
#include <set>
#include <thread>

#include "config/storage.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "stats/manager.h"
#include "stats/stats.h"
#include "testing/child_process.h"
#include "testing/crash_harness.h"
#include "testing/temp_dir.h"
#include "usagecatalog/catalog.h"

namespace qm::stats {
namespace {

namespace fs = std::filesystem;

constexpr int64_t kDecemberNoon = 1797422400;  // 2026-12-16 12:00 UTC

// Appends numbered records with receipts to the catalog, acknowledging each.
TEST(UsageCrashChild, Writer) {
  if (qm::testing::ChildRole() != "usage-writer") GTEST_SKIP() << "runs only as a crash-test child";
  config::InvalidateStorageDirs();
  auto rec = NewRecorder(nullptr, config::StatsDir(), "cli");
  auto manager = existingUsageManager(config::StatsDir());
  ASSERT_NE(manager, nullptr);
  ASSERT_FALSE(manager->awaitOpening(Background()));
  Writer w(config::StatsDir());
  w.setUsage(manager);
  const int64_t base = std::stoll(platform::Getenv("QM_USAGE_BASE"));
  qm::testing::ChildReport("start");
  for (int64_t i = 0; i < 100000; ++i) {
    record r;
    r.Timestamp = Time(std::chrono::seconds(kDecemberNoon));
    r.Source = "cli";
    r.ModelRef = "p/m";
    r.Prompt = base + i;
    r.Total = 1;
    ASSERT_FALSE(w.Append(r));
    qm::testing::ChildReport(std::to_string(base + i));
  }
}

TEST(UsageCrash, KilledWritersLoseNoAcknowledgedRecord) {
  if (!qm::testing::ChildRole().empty()) GTEST_SKIP();
  qm::testing::MemoryTempDir mem;
  const std::string state = (mem.Path() / "state").string(), cache = (mem.Path() / "cache").string();
  platform::ScopedEnv env{{"QUILLMOT_STATE_HOME", state}, {"QUILLMOT_CACHE_HOME", cache}, {"TZ", std::string("UTC")}};
  config::InvalidateStorageDirs();
  const fs::path day = fs::path(config::StatsDir()) / "2026-12-16.jsonl";
  std::mt19937 rng(qm::testing::CrashSeed());
  std::set<int64_t> acknowledged;
  int killed = 0;
  for (int round = 0; round < 12; ++round) {
    const auto delay = std::chrono::microseconds(std::uniform_int_distribution<int>(0, 80000)(rng));
    auto out = qm::testing::RunCrashRound(
        "UsageCrashChild.Writer", "usage-writer",
        {{"QUILLMOT_STATE_HOME", state}, {"QUILLMOT_CACHE_HOME", cache}, {"TZ", "UTC"},
         {"QM_USAGE_BASE", std::to_string(round * 1000000)}},
        0, delay);
    killed += out.killed ? 1 : 0;
    for (const auto& r : out.reports)
      if (r != "start") acknowledged.insert(std::stoll(r));
  }
  EXPECT_GT(killed, 8);

  std::ifstream in(day);
  std::set<int64_t> found;
  int64_t torn = 0, total = 0;
  for (std::string l; std::getline(in, l);) {
    auto r = decodeRecord(l);
    if (!r) {
      ++torn;
      continue;
    }
    found.insert(r->Prompt);
    total += r->Total;
  }
  for (int64_t id : acknowledged) ASSERT_TRUE(found.contains(id)) << id << " seed " << qm::testing::CrashSeed();
  EXPECT_LE(torn, 12);

  // The catalog the writers fed, read again, adds up to the file.
  auto cat = usagecatalog::Catalog::Open(Background(), "");
  ASSERT_TRUE(cat) << cat.error().Message();
  EXPECT_EQ((*cat)->Status().Mode, "disk");
  ASSERT_FALSE((*cat)->ReconcileDir(Background(), config::StatsDir()));
  EXPECT_TRUE((*cat)->Ready(Background(), config::StatsDir(), {"2026-12-16"}));
  auto rollups = (*cat)->Query(Background(), "2026-12-16", "2026-12-16", "");
  ASSERT_TRUE(rollups);
  int64_t indexed = 0;
  for (const auto& r : *rollups) indexed += r.Total;
  EXPECT_EQ(indexed, total);
  EXPECT_EQ((*cat)->Status().CorruptLines, torn);
  EXPECT_FALSE((*cat)->Close(Background()));
}

// Starts an opening that takes longer than any exit wait and ignores its
// cancellation, then lets the process end.
TEST(UsageExitChild, SlowOpening) {
  if (qm::testing::ChildRole() != "usage-slow-open") GTEST_SKIP() << "runs only as a child of the exit test";
  config::InvalidateStorageDirs();
  ScopedCatalogOpener slow([](const Context&, std::string_view) -> Result<usagecatalog::CatalogPtr> {
    std::this_thread::sleep_for(std::chrono::milliseconds(2500));
    qm::testing::ChildReport("opened");
    return Failf("the test's opening");
  });
  ASSERT_NE(managerForUsage(config::StatsDir()), nullptr);
  qm::testing::ChildReport("started");
}

// The process does not end with the catalog's opening still on its thread:
// the opening is cancelled and joined, however slow it is.
TEST(UsageExit, AnOpeningStillRunningAtExitIsJoined) {
  if (!qm::testing::ChildRole().empty()) GTEST_SKIP();
  qm::testing::TempDir tmp;
  auto child = qm::testing::ChildProcess::SpawnSelf(
      "UsageExitChild.SlowOpening", "usage-slow-open",
      {{"QUILLMOT_STATE_HOME", (tmp.Path() / "state").string()},
       {"QUILLMOT_CACHE_HOME", (tmp.Path() / "cache").string()}});
  const int status = child.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
  EXPECT_EQ(child.ReadRest(), (std::vector<std::string>{"started", "opened"}));
}

}  // namespace
}  // namespace qm::stats
