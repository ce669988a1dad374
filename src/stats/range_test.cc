/*
 * Checks that a range of days adds up to the right totals, shares and rows, and that both ways of
 * answering it agree. RangeTest writes day files by hand under a pinned UTC zone and compares
 * single numbers. CatalogRangeTest points the state and cache folders at a temporary directory,
 * generates the records of October 2026, and compares the JSON of Query with that of queryJSONL,
 * which reads the day files directly. Its main test depends on order: appends without receipts,
 * then the opening of the catalog, then appends with receipts, and a flush before each comparison.
 */
#include "stats/range.h"

#include <filesystem>
#include <atomic>
#include <fstream>

#include <gtest/gtest.h>

#include "config/storage.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "stats/manager.h"
#include "testing/temp_dir.h"

namespace qm::stats {
namespace {

namespace fs = std::filesystem;

// Noon UTC of 2026-03-10 and the days around it; TZ is pinned to UTC below.
constexpr int64_t kNoon = 1773144000;
// Steps of 86400 seconds land on noon of another day because UTC has no clock changes: at(-2) is
// noon of 2026-03-08.
Time at(int64_t day_offset) { return Time(std::chrono::seconds(kNoon + day_offset * 86400)); }

class RangeTest : public qm::testing::TempDirTest {
 protected:
  // Opening the stream truncates, so a second call with the same name replaces the day's file
  // instead of adding to it.
  void day(const std::string& name, const std::string& lines) { std::ofstream(dir() / (name + ".jsonl")) << lines; }
  std::string Dir() const { return dir().string(); }
  platform::ScopedEnv tz_{{{"TZ", std::string("UTC")}}};
};

// No day file exists here. Missing files are no error, each of the three days still gets its row,
// and empty collections must come out as [] and {} rather than null, while "cost" is left out.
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
  // Three whole lines and a torn one, which must be skipped without failing the file. The b/y line
  // has no "requests", and its currency differs from the first line's in case only.
  day("2026-03-09",
      R"({"ts":"2026-03-09T12:00:00Z","model":"a/x","source":"serve","total":30,"requests":1,"cache_hit":4,"cost_amount":"0.5","cost_currency":"usd"})"
      "\n"
      R"({"ts":"2026-03-09T12:00:00Z","model":"b/y","source":"cli","total":30,"cost_amount":"0.25","cost_currency":"USD","cost_estimated":true})"
      "\n"
      R"({"ts":"2026-03-09T12:00:00Z","source":"serve","turn":true})"
      "\n"
      "{\"torn\":");
  // These lines carry a timestamp of the 9th but sit in the file of the 10th. The file name
  // decides the row, as the checks on Daily[1] show.
  day("2026-03-10", R"({"ts":"2026-03-09T12:00:00Z","model":"plain","source":"serve","total":10,"requests":2})"
                    "\n"
                    R"({"ts":"2026-03-09T12:00:00Z","source":"serve","total":5})"
                    "\n");
  auto r = Query(Writer(Dir()), "", at(-1), at(0));
  ASSERT_TRUE(r);
  EXPECT_EQ(r->Tokens, 75);
  // The terms stand for a/x, b/y, plain and the line without a model. The second and the last hold
  // no count and are taken as one request each; the turn line adds none.
  EXPECT_EQ(r->Requests, 1 + 1 + 2 + 1);
  EXPECT_EQ(r->Turns, 1);
  EXPECT_EQ(r->CacheHit, 4);
  EXPECT_EQ(r->ActiveDays, 2);
  ASSERT_EQ(r->Cost.size(), 1u);
  EXPECT_EQ(r->Cost[0].Currency, "USD");
  // 0.5 + 0.25 = 0.75, held in billionths; "usd" and "USD" must land in one sum.
  EXPECT_EQ(r->Cost[0].AmountValue().Nanos(), 750'000'000);
  EXPECT_TRUE(r->CostEstimated);
  ASSERT_EQ(r->Models.size(), 4u);
  // a/x and b/y tie at 30 tokens, so these lines also pin the order of equal shares. 30 of 75
  // tokens is 40 percent.
  EXPECT_EQ(r->Models[0].Model, "a/x");
  EXPECT_EQ(r->Models[1].Model, "b/y");
  EXPECT_DOUBLE_EQ(r->Models[0].Percent, 40.0);
  EXPECT_EQ(r->TopModel, "a/x");
  EXPECT_EQ(r->Providers[0].Provider, "a");
  EXPECT_EQ(r->Daily[1].ByProvider.at("default"), 15) << "no slash and (unknown) count under default";
  EXPECT_EQ(r->Daily[1].ByModel.at("(unknown)"), 5);

  auto serveOnly = Query(Writer(Dir()), "serve", at(-1), at(0));
  ASSERT_TRUE(serveOnly);
  // 30 from a/x plus 10 and 5 from the next day; the 30 of b/y came from "cli".
  EXPECT_EQ(serveOnly->Tokens, 45);
  EXPECT_EQ(Query(Writer(Dir()), "all", at(-1), at(0))->Tokens, 75);
}

TEST_F(RangeTest, ProviderOf) {
  EXPECT_EQ(providerOf("a/x/y"), "a");
  EXPECT_EQ(providerOf("/x"), "default");
  EXPECT_EQ(providerOf("plain"), "default");
  EXPECT_EQ(providerOf("(unknown)"), "default");
}

// The route's window steps back calendar days: a range that starts before
// an autumn clock change still has one row per day.
TEST_F(RangeTest, TheLastDaysStepBackCalendarDays) {
  platform::ScopedEnv tz{{"TZ", std::string("XST0XDT-1,M3.5.0,M12.1.0")}};  // summer time until 6 Dec
  const Time now{std::chrono::seconds(1797422400)};                         // 2026-12-16 12:00
  struct row {
    int64_t days;
    std::string from;
  };
  // The 30-day row would expose a step in plain seconds: 29 times 86400 back from 23:59:59 on 16
  // December is 00:59:59 summer time on 18 November, one day short. The 11-day row starts on the
  // day of the change itself.
  for (const row& r : {row{1, "2026-12-16"}, row{10, "2026-12-07"}, row{11, "2026-12-06"}, row{30, "2026-11-17"},
                       row{365, "2025-12-17"}}) {
    auto [from, to] = LastDays(now, r.days);
    auto q = Query(Writer(Dir()), "", from, to);
    ASSERT_TRUE(q);
    EXPECT_EQ(q->From, r.from) << r.days;
    EXPECT_EQ(q->To, "2026-12-16");
    EXPECT_EQ(q->Daily.size(), static_cast<size_t>(r.days));
  }
}

// The configured stats folder, whose catalog the manager opens.
class CatalogRangeTest : public qm::testing::TempDirTest {
 protected:
  // env_ is initialised before the body runs, so the storage folders are invalidated with the new
  // variables already in place.
  CatalogRangeTest()
      : env_({{"QUILLMOT_STATE_HOME", (dir() / "state").string()},
              {"QUILLMOT_CACHE_HOME", (dir() / "cache").string()},
              {"TZ", std::string("CET-1CEST,M3.5.0,M10.5.0/3")}}) {
    config::InvalidateStorageDirs();
  }
  ~CatalogRangeTest() override { config::InvalidateStorageDirs(); }

  // Day d (1-based) of October 2026 at hh:mm local time, in that day's offset.
  static record at(int d, int hh, int mm, int64_t offset) {
    record r;
    // 1790812800 is midnight UTC of 1 October 2026, and subtracting the offset turns local time
    // into the instant: day 1 at 12:00 with 7200 is 10:00 UTC.
    r.Timestamp = Time(std::chrono::seconds(1790812800 + (d - 1) * 86400 + hh * 3600 + mm * 60 - offset));
    r.OffsetSeconds = offset;
    return r;
  }
  // A few records of every kind on day d: models, sources, turns, costs.
  static std::vector<record> dayOf(int d) {
    // Summer time ends on Sunday the 25th, so the month holds records of both offsets.
    const int64_t offset = d < 25 ? 7200 : 3600;
    std::vector<record> out;
    const char* models[] = {"a/x", "b/y", "plain", ""};
    const char* sources[] = {"cli", "serve"};
    // Five to eight records a day, all derived from d and i, so a second call for the same day
    // gives the same records.
    for (int i = 0; i < 5 + d % 4; ++i) {
      record r = at(d, (i * 5) % 24, (i * 17) % 60, offset);
      r.Source = sources[(d + i) % 2];
      if ((d * 7 + i) % 6 == 0) {
        r.Turn = true;
        out.push_back(r);
        continue;
      }
      // Stepping i by one moves three places on, modulo four, so any four consecutive values of i
      // reach all four models, the empty one included.
      r.ModelRef = models[(d + i * 3) % 4];
      r.Prompt = 100 * d + i;
      r.Completion = 10 + i;
      r.Total = r.Prompt + r.Completion;
      // Every third record has a count of zero, which puts the rule for lines without a request
      // count to the test in both ways of answering.
      r.Requests = i % 3;
      r.CacheHit = i * 2;
      r.CacheMiss = i;
      if (i % 2 == 0) {
        r.HasQuote = true;
        // The number stays at three digits, so the text is a plain decimal: day 1 with i = 0 gives
        // "0.103", day 31 with i = 6 gives "0.199".
        r.CostAmount = "0." + std::to_string(100 + d * 3 + i);
        r.CostCurrency = (i % 4 == 0) ? "usd" : "CNY";
        r.CostEstimated = d % 5 == 0;
      }
      out.push_back(r);
    }
    return out;
  }

  std::string filesJSON(const std::string& source) {
    // Calls queryJSONL directly, so this side of a comparison does not go through the choice that
    // Query makes.
    auto q = queryJSONL(Writer(config::StatsDir()), source, at(1, 12, 0, 7200).Timestamp,
                        at(31, 12, 0, 3600).Timestamp);
    EXPECT_TRUE(q) << q.error().Message();
    return q ? RangeStatsJSON(*q).dump() : "";
  }
  std::string queryJSON(const std::string& source) {
    auto q = Query(Writer(config::StatsDir()), source, at(1, 12, 0, 7200).Timestamp, at(31, 12, 0, 3600).Timestamp);
    EXPECT_TRUE(q) << q.error().Message();
    return q ? RangeStatsJSON(*q).dump() : "";
  }

  platform::ScopedEnv env_;
};

TEST_F(CatalogRangeTest, TheCatalogAndTheDayFilesGiveTheSameMonth) {
  // The first days were written before the catalog ever existed.
  const Writer bare(config::StatsDir());
  for (int d = 1; d <= 10; ++d)
    for (const auto& r : dayOf(d)) ASSERT_FALSE(bare.Append(r));

  std::atomic<int> openings{0};
  // Wraps the real opening to count it; the counter is declared first because the lambda holds a
  // reference to it.
  ScopedCatalogOpener counting([&](const Context& ctx, std::string_view path) {
    ++openings;
    return usagecatalog::Catalog::Open(ctx, path);
  });
  std::vector<std::shared_ptr<Recorder>> recorders;
  for (int i = 0; i < 10; ++i) recorders.push_back(NewRecorder(nullptr, config::StatsDir(), "cli"));
  auto manager = existingUsageManager(config::StatsDir());
  ASSERT_NE(manager, nullptr);
  ASSERT_FALSE(manager->awaitOpening(Background()));
  EXPECT_EQ(openings.load(), 1) << "ten recorders, one opening";
  auto cat = manager->catalog();
  ASSERT_NE(cat, nullptr);
  EXPECT_TRUE(fs::exists(dir() / "cache" / "usage-catalog" / "v3.sqlite"));

  // The rest arrive with receipts, as the recorder's task appends them.
  Writer managed(config::StatsDir());
  // Without a manager Append sends no receipt, which is what sets this writer apart from the bare
  // one.
  managed.setUsage(manager);
  for (int d = 11; d <= 31; ++d)
    for (const auto& r : dayOf(d)) ASSERT_FALSE(managed.Append(r));
  // The appends above did not pass through this recorder, but its Flush also flushes the catalog
  // of the shared manager, where their receipts went.
  ASSERT_FALSE(recorders[0]->Flush(Background()));

  // No record has the source "bot", so that round compares two answers without any usage.
  for (const std::string source : {"", "cli", "serve", "bot"}) {
    EXPECT_EQ(queryJSON(source), filesJSON(source)) << source;
  }
  EXPECT_EQ(cat->Status().Fallbacks, 0) << "every answer came from the catalog";
  // Guards against two equal answers that merely lack costs.
  EXPECT_NE(filesJSON("").find("\"cost\":[{\"amount\""), std::string::npos);

  // A line without a receipt, then one past the gap: the next query reads
  // the files and asks for a reconcile; the one after is the catalog's again.
  ASSERT_FALSE(bare.Append(dayOf(20)[0]));
  ASSERT_FALSE(managed.Append(dayOf(20)[1]));
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(queryJSON(""), filesJSON(""));
  EXPECT_EQ(cat->Status().Fallbacks, 1);
  // Waits for the reconcile that the query above asked for, so that the next one can be answered
  // without another fallback.
  ASSERT_FALSE(cat->Flush(Background()));
  EXPECT_EQ(queryJSON(""), filesJSON(""));
  EXPECT_EQ(cat->Status().Fallbacks, 1);

  // A folder other than the configured one has no manager and no catalog.
  auto other = NewRecorder(nullptr, (dir() / "elsewhere").string(), "cli");
  EXPECT_EQ(existingUsageManager((dir() / "elsewhere").string()), nullptr);
  EXPECT_EQ(openings.load(), 1);
}

TEST_F(CatalogRangeTest, AnOverlongLineFailsTheQuery) {
  // One byte over the limit of 1 << 20. Other undecodable lines are skipped, but an overlong one
  // must fail the whole query.
  qm::testing::WriteFile(fs::path(config::StatsDir()) / "2026-10-12.jsonl",
                         std::string((1 << 20) + 1, 'x') + "\n");
  auto q = Query(Writer(config::StatsDir()), "", at(10, 12, 0, 7200).Timestamp, at(14, 12, 0, 7200).Timestamp);
  ASSERT_FALSE(q);
  EXPECT_NE(q.error().Message().find("token too long"), std::string::npos) << q.error().Message();
}

}  // namespace
}  // namespace qm::stats
