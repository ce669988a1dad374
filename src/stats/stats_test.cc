#include "stats/stats.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "billing/quote.h"
#include "event/recording_sink_test.h"
#include "provider/usage.h"
#include "testing/temp_dir.h"

namespace qm::stats {
namespace {

namespace fs = std::filesystem;

std::vector<std::string> lines(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (e.path().extension() != ".jsonl") continue;
    std::ifstream in(e.path());
    for (std::string l; std::getline(in, l);) out.push_back(l);
  }
  return out;
}

event::Event usage(int64_t total, int64_t requests) {
  event::Event e;
  e.Kind = event::Kind::kUsage;
  e.ModelRef = "p/m";
  auto u = std::make_shared<provider::Usage>();
  u->PromptTokens = total;
  u->TotalTokens = total;
  u->RequestCount = requests;
  e.Usage = u;
  return e;
}

class StatsTest : public qm::testing::TempDirTest {};

TEST_F(StatsTest, RecorderWritesUsageAndTurnRecordsAndPassesEventsOn) {
  auto sink = std::make_shared<event::RecordingSink>();
  auto rec = NewRecorder(sink, (dir() / "stats").string(), " desktop ");
  event::Event priced = usage(100, 0);
  auto q = std::make_shared<billing::CostQuote>();
  q->Original = {"0.0002", "USD"};
  priced.CostQuote = q;
  rec->Emit(priced);
  rec->Emit(usage(0, 3));  // request-only: recorded, not passed on
  rec->Emit(usage(0, 0));  // nothing to record, passed on
  event::Event done;
  done.Kind = event::Kind::kTurnDone;
  rec->Emit(done);
  ASSERT_FALSE(rec->Flush(Background()));

  EXPECT_EQ(sink->Events().size(), 3u);
  auto got = lines(dir() / "stats");
  ASSERT_EQ(got.size(), 3u);
  EXPECT_NE(got[0].find(R"("model":"p/m","source":"desktop","prompt":100,"total":100,"requests":1,)"
                        R"("cost_amount":"0.0002","cost_currency":"USD","cost_complete":false,)"
                        R"("display_complete":false})"),
            std::string::npos)
      << got[0];
  EXPECT_NE(got[1].find(R"("requests":3)"), std::string::npos) << got[1];
  EXPECT_NE(got[2].find(R"("source":"desktop","turn":true})"), std::string::npos) << got[2];
}

TEST_F(StatsTest, ATornLastLineKeepsTheNewRecordOnALineOfItsOwn) {
  record r;
  r.Timestamp = Time(std::chrono::seconds(1767225599));  // 2025-12-31T23:59:59Z
  r.OffsetSeconds = 0;
  r.Source = "cli";
  r.Turn = true;
  EXPECT_EQ(recordDay(r), "2025-12-31");
  r.OffsetSeconds = 3600;
  EXPECT_EQ(recordDay(r), "2026-01-01");
  r.OffsetSeconds = 0;
  qm::testing::WriteFile(dir() / "s" / "2025-12-31.jsonl", "{\"ts\":\"torn");
  ASSERT_FALSE(Writer(dir().string() + "/s").Append(r));
  auto got = lines(dir() / "s");
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(got[1], R"({"ts":"2025-12-31T23:59:59Z","source":"cli","turn":true})");
  EXPECT_FALSE(Writer("  ").Append(r));  // no folder: nothing written
}

}  // namespace
}  // namespace qm::stats
