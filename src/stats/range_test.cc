#include "stats/range.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/env.h"
#include "testing/temp_dir.h"

namespace qm::stats {
namespace {

namespace fs = std::filesystem;

// Noon UTC of 2026-03-10 and the days around it; TZ is pinned to UTC below.
constexpr int64_t kNoon = 1773144000;
Time at(int64_t day_offset) { return Time(std::chrono::seconds(kNoon + day_offset * 86400)); }

class RangeTest : public qm::testing::TempDirTest {
 protected:
  void day(const std::string& name, const std::string& lines) { std::ofstream(dir() / (name + ".jsonl")) << lines; }
  std::string Dir() const { return dir().string(); }
  platform::ScopedEnv tz_{{{"TZ", std::string("UTC")}}};
};

TEST_F(RangeTest, EmptyDaysStillHaveRows) {
  auto r = Query(Writer(Dir()), "", at(-2), at(0));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->From, "2026-03-08");
  EXPECT_EQ(r->To, "2026-03-10");
  ASSERT_EQ(r->Daily.size(), 3u);
  EXPECT_EQ(r->ActiveDays, 0);
  auto j = RangeStatsJSON(*r);
  EXPECT_FALSE(j.contains("cost"));
  EXPECT_EQ(j["models"], nlohmann::ordered_json::array());
  EXPECT_EQ(j["daily"][0]["byModel"], nlohmann::ordered_json::object());
}

TEST_F(RangeTest, SumsSharesSourcesAndCosts) {
  day("2026-03-09",
      R"({"ts":"x","model":"a/x","source":"serve","total":30,"requests":1,"cache_hit":4,"cost_amount":"0.5","cost_currency":"usd"})"
      "\n"
      R"({"ts":"x","model":"b/y","source":"cli","total":30,"cost_amount":"0.25","cost_currency":"USD","cost_estimated":true})"
      "\n"
      R"({"ts":"x","source":"serve","turn":true})"
      "\n"
      "{\"torn\":");
  day("2026-03-10", R"({"ts":"x","model":"plain","source":"serve","total":10,"requests":2})"
                    "\n"
                    R"({"ts":"x","source":"serve","total":5})"
                    "\n");
  auto r = Query(Writer(Dir()), "", at(-1), at(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tokens, 75);
  EXPECT_EQ(r->Requests, 1 + 1 + 2 + 1);
  EXPECT_EQ(r->Turns, 1);
  EXPECT_EQ(r->CacheHit, 4);
  EXPECT_EQ(r->ActiveDays, 2);
  ASSERT_EQ(r->Cost.size(), 1u);
  EXPECT_EQ(r->Cost[0].Currency, "USD");
  EXPECT_EQ(r->Cost[0].AmountValue().Nanos(), 750'000'000);
  EXPECT_TRUE(r->CostEstimated);
  ASSERT_EQ(r->Models.size(), 4u);
  EXPECT_EQ(r->Models[0].Model, "a/x");
  EXPECT_EQ(r->Models[1].Model, "b/y");
  EXPECT_DOUBLE_EQ(r->Models[0].Percent, 40.0);
  EXPECT_EQ(r->TopModel, "a/x");
  EXPECT_EQ(r->Providers[0].Provider, "a");
  EXPECT_EQ(r->Daily[1].ByProvider.at("default"), 15) << "no slash and (unknown) count under default";
  EXPECT_EQ(r->Daily[1].ByModel.at("(unknown)"), 5);

  auto serveOnly = Query(Writer(Dir()), "serve", at(-1), at(0));
  ASSERT_TRUE(serveOnly);
  EXPECT_EQ(serveOnly->Tokens, 45);
  EXPECT_EQ(Query(Writer(Dir()), "all", at(-1), at(0))->Tokens, 75);
}

TEST_F(RangeTest, ProviderOf) {
  EXPECT_EQ(providerOf("a/x/y"), "a");
  EXPECT_EQ(providerOf("/x"), "default");
  EXPECT_EQ(providerOf("plain"), "default");
  EXPECT_EQ(providerOf("(unknown)"), "default");
}

}  // namespace
}  // namespace qm::stats
