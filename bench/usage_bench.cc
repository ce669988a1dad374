// A year of usage (365 day files of 200 records: several models, sources and
// currencies) summed by Query from the ready usage catalog, beside the same
// query read from the day files, in one run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>

#include "config/storage.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "stats/manager.h"
#include "stats/range.h"
#include "stats/stats.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

// Writes a year of synthetic usage records as day files, waits until the catalog over them has
// opened, and times one query along both paths. The year constructor does all of this once, and
// data() shares the result, so both benchmarks read the same folder over the same range. Each
// reports its token total as a counter, which lets the two results be compared.
constexpr int kDays = 365;
constexpr int kPerDay = 200;
// Noon UTC of 2026-12-16, the last day.
constexpr int64_t kLastNoon = 1797422400;

struct year {
  qm::testing::TempDir tmp;
  // With the zone fixed to UTC, the day boundaries do not depend on the machine's own zone.
  platform::ScopedEnv env{{"QUILLMOT_STATE_HOME", (tmp.Path() / "state").string()},
                          {"QUILLMOT_CACHE_HOME", (tmp.Path() / "cache").string()},
                          {"TZ", std::string("UTC")}};
  Time from, to;

  year() {
    config::InvalidateStorageDirs();
    const std::string dir = config::StatsDir();
    fs::create_directories(dir);
    const char* models[] = {"deepseek/chat", "moonshot/kimi", "openai/gpt", "anthropic/claude", "plain"};
    const char* sources[] = {"desktop", "cli", "serve"};
    for (int d = 0; d < kDays; ++d) {
      // d = 0 is 364 days before the last noon and d = 364 is the last noon itself.
      const int64_t noon = kLastNoon - static_cast<int64_t>(kDays - 1 - d) * 86400;
      std::string day;
      std::string text;
      for (int i = 0; i < kPerDay; ++i) {
        stats::record r;
        // Noon is 43200 s after midnight, so the records run from 00:03:20 (i = 0) to 22:10:00 (i
        // = 199) in steps of 400 s. All stay within one UTC day, so the day taken from the last
        // record names the file for the whole batch.
        r.Timestamp = Time(std::chrono::seconds(noon - 43000 + i * 400));
        r.Source = sources[(d + i) % 3];
        // Gives 20 turn records without usage and 180 usage records a day.
        if (i % 10 == 0) {
          r.Turn = true;
        } else {
          r.ModelRef = models[(d * 7 + i) % 5];
          r.Prompt = 1000 + i;
          r.Completion = 100 + d % 50;
          r.Total = r.Prompt + r.Completion;
          r.Requests = 1;
          r.CacheHit = i * 3;
          r.HasQuote = true;
          // 100 + i has three digits for each i, so the amounts run from 0.00101 (i = 1) to
          // 0.00299 (i = 199).
          r.CostAmount = "0.00" + std::to_string(100 + i);
          r.CostCurrency = i % 3 == 0 ? "CNY" : (i % 3 == 1 ? "USD" : "EUR");
        }
        day = stats::recordDay(r);
        text += *stats::encodeRecord(r) + "\n";
      }
      // The temporary stream closes at the end of this statement, so the day files are complete
      // before the recorder below opens the catalog.
      std::ofstream(fs::path(dir) / (day + ".jsonl")) << text;
    }
    from = Time(std::chrono::seconds(kLastNoon - (kDays - 1) * 86400));
    to = Time(std::chrono::seconds(kLastNoon));
    // The recorder of the configured folder starts the catalog's opening,
    // which reconciles every day file before it is published.
    auto rec = stats::NewRecorder(nullptr, dir, "cli");
    auto manager = stats::existingUsageManager(dir);
    // The null check comes first, and the catalog is looked at after the wait for its opening.
    // Aborting here keeps a failed setup from being timed.
    if (!manager || manager->awaitOpening(Background()) || !manager->catalog()) std::abort();
  }
};

year& data() {
  // Held by pointer and not deleted, so the environment override and the folder stay in place for
  // both benchmarks, whichever runs first.
  static auto* y = new year();
  return *y;
}

void BM_QueryFromCatalog(benchmark::State& state) {
  auto& y = data();
  const stats::Writer w(config::StatsDir());
  int64_t tokens = 0;
  for (auto _ : state) {
    auto r = stats::Query(w, "", y.from, y.to);
    if (!r) std::abort();
    tokens = r->Tokens;
    benchmark::DoNotOptimize(r);
  }
  auto cat = stats::existingUsageManager(config::StatsDir())->catalog();
  // A query that fell back would have timed the other path, so a nonzero count marks the run as
  // failed.
  if (cat->Status().Fallbacks != 0) state.SkipWithError("the catalog was not ready");
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_QueryFromCatalog)->Unit(benchmark::kMillisecond);

void BM_QueryFromDayFiles(benchmark::State& state) {
  auto& y = data();
  const stats::Writer w(config::StatsDir());
  int64_t tokens = 0;
  for (auto _ : state) {
    auto r = stats::queryJSONL(w, "", y.from, y.to);
    if (!r) std::abort();
    tokens = r->Tokens;
    benchmark::DoNotOptimize(r);
  }
  state.counters["tokens"] = static_cast<double>(tokens);
}
BENCHMARK(BM_QueryFromDayFiles)->Unit(benchmark::kMillisecond);

}  // namespace
