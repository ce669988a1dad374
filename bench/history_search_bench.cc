// History search over 1,000 saved transcripts of 50 messages: the catalog's
// full scan beside loading and tokenising the same transcripts without
// SQLite, then 200 searches of one to three words through the catalog and
// through the history tool, beside the scanning tool on the same folders, in
// one run. Words follow Zipf's law; queries take any word of the vocabulary.
// Latencies are per query: p50 and p99 in the counters.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <filesystem>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "history/history.h"
#include "history/manager.h"
#include "historycatalog/catalog.h"
#include "store/load.h"
#include "store/session.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;
using namespace qm;

constexpr int kTranscripts = 1000;
constexpr int kMessages = 50;
constexpr int kQueries = 200;
// The scanning tool reads every transcript per query: a sample of the queries.
constexpr int kScanQueries = 10;

std::vector<std::string> vocabulary() {
  std::vector<std::string> v;
  const char* stems[] = {"parse", "lex", "token", "build", "cache", "index", "query", "render", "socket", "thread",
                         "mutex", "buffer", "schema", "config", "deploy", "commit", "branch", "merge", "patch", "crash"};
  for (int i = 0; i < 2000; ++i) v.push_back(std::string(stems[i % 20]) + std::to_string(i / 20));
  return v;
}

struct corpus {
  qm::testing::TempDir tmp;
  std::string dir = (tmp.Path() / "sessions").string();
  std::vector<std::string> words = vocabulary();
  std::vector<std::string> queries;

  corpus() {
    fs::create_directories(dir);
    std::mt19937 rng(42);
    // Zipf's law: the word of rank r is used in proportion to 1 / r.
    std::vector<double> weights;
    for (size_t r = 0; r < words.size(); ++r) weights.push_back(1.0 / static_cast<double>(r + 1));
    std::discrete_distribution<size_t> zipf(weights.begin(), weights.end());
    auto word = [&] { return words[zipf(rng)]; };
    auto sentence = [&](int n) {
      std::string s;
      for (int i = 0; i < n; ++i) s += (i ? " " : "") + word();
      return s;
    };
    for (int t = 0; t < kTranscripts; ++t) {
      auto s = std::make_shared<store::Session>();
      for (int m = 0; m < kMessages; ++m) {
        provider::Message msg;
        switch (m % 5) {
          case 0: msg.Role = "user"; msg.Content = sentence(15); break;
          case 1: msg.Role = "assistant"; msg.Content = sentence(40); break;
          case 2: {
            msg.Role = "assistant";
            provider::ToolCall c;
            c.ID = "c" + std::to_string(m);
            c.Name = "bash";
            c.Arguments = nlohmann::json{{"command", sentence(6)}}.dump();
            msg.ToolCalls.push_back(c);
            break;
          }
          case 3:
            msg.Role = "tool";
            msg.Name = "bash";
            msg.ToolCallID = "c" + std::to_string(m - 1);
            msg.Content = (m % 10 == 3 ? "Error: " : "") + sentence(30);
            break;
          default: msg.Role = "assistant"; msg.Content = sentence(25); break;
        }
        s->Add(std::move(msg));
      }
      if (auto saved = s->Save((fs::path(dir) / ("s" + std::to_string(t) + ".jsonl")).string()); !saved) {
        std::fprintf(stderr, "save transcript %d: %s\n", t, saved.error().Message().c_str());
        std::abort();
      }
    }
    // Queries name what the user remembers: any word of the vocabulary.
    std::uniform_int_distribution<size_t> any(0, words.size() - 1);
    for (int q = 0; q < kQueries; ++q) {
      std::string text;
      for (int w = 0; w <= q % 3; ++w) text += (w ? " " : "") + words[any(rng)];
      queries.push_back(text);
    }
  }
};

corpus& data() {
  static auto* c = new corpus();
  return *c;
}

void report(benchmark::State& state, std::vector<double> ms) {
  std::sort(ms.begin(), ms.end());
  state.counters["p50_ms"] = ms[ms.size() / 2];
  state.counters["p99_ms"] = ms[std::min(ms.size() - 1, ms.size() * 99 / 100)];
}

historycatalog::Root rootOf(const std::string& dir) { return {dir, "project", "project", dir, false, false}; }

// The catalog the searches read, built once by BM_FullScan, and its file.
historycatalog::CatalogPtr& built() {
  static historycatalog::CatalogPtr c;
  return c;
}
std::string& builtPath() {
  static std::string p;
  return p;
}

// A benchmark that cannot go on says why, on standard error as well.
void fail(benchmark::State& state, const std::string& what) {
  std::fprintf(stderr, "%s\n", what.c_str());
  state.SkipWithError(what.c_str());
}

void BM_FullScan(benchmark::State& state) {
  auto& c = data();
  int n = 0;
  std::string file;
  for (auto _ : state) {
    file = (c.tmp.Path() / ("scan-" + std::to_string(n++) + ".sqlite")).string();
    historycatalog::Options o;
    o.Path = file;
    auto cat = historycatalog::Catalog::Open(Background(), o);
    if (!cat) return fail(state, "open catalog: " + cat.error().Message());
    if (Error err = (*cat)->reconcileRoot(Background(), rootOf(c.dir))) return fail(state, "index: " + err.Message());
    if ((*cat)->Status().Indexed != kTranscripts) state.SkipWithError("not every transcript was indexed");
    state.PauseTiming();
    built() = *cat;
    builtPath() = file;
    state.ResumeTiming();
  }
  uintmax_t size = fs::file_size(file);
  std::error_code ec;
  if (auto wal = fs::file_size(file + "-wal", ec); !ec) size += wal;
  state.counters["file_MB"] = static_cast<double>(size) / 1e6;
}
BENCHMARK(BM_FullScan)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_LoadAndTokeniseWithoutSQLite(benchmark::State& state) {
  auto& c = data();
  for (auto _ : state) {
    size_t docs = 0;
    for (int t = 0; t < kTranscripts; ++t) {
      auto s = store::LoadSession((fs::path(c.dir) / ("s" + std::to_string(t) + ".jsonl")).string());
      if (!s) return fail(state, "load transcript: " + s.error().Message());
      docs += historycatalog::documents((*s)->Snapshot()).size();
    }
    state.counters["documents"] = static_cast<double>(docs);
  }
}
BENCHMARK(BM_LoadAndTokeniseWithoutSQLite)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_CatalogSearch(benchmark::State& state) {
  auto& c = data();
  auto cat = built();
  if (!cat) return state.SkipWithError("BM_FullScan did not run");
  std::vector<double> ms;
  for (auto _ : state) {
    for (const std::string& q : c.queries) {
      historycatalog::SearchQuery sq;
      sq.Query = q;
      sq.Limit = 32;
      const auto t0 = std::chrono::steady_clock::now();
      auto r = cat->Search(Background(), sq);
      ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
      if (!r) return fail(state, "search \"" + q + "\": " + r.error().Message());
      benchmark::DoNotOptimize(r);
    }
  }
  report(state, ms);
}
BENCHMARK(BM_CatalogSearch)->Iterations(1)->Unit(benchmark::kMillisecond);

// The time of each search; empty after a failed one, which is reported.
std::vector<double> toolSearches(benchmark::State& state, const tool::ToolPtr& tool,
                                 const std::vector<std::string>& queries) {
  std::vector<double> ms;
  for (const std::string& q : queries) {
    const std::string args = nlohmann::json{{"operation", "search"}, {"query", q}}.dump();
    const auto t0 = std::chrono::steady_clock::now();
    auto r = tool->Execute(Background(), args);
    ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t0).count());
    if (!r) {
      fail(state, "history search \"" + q + "\": " + r.error().Message());
      return {};
    }
  }
  return ms;
}

void BM_ToolSearchIndexed(benchmark::State& state) {
  auto& c = data();
  auto cat = built();
  if (!cat) return state.SkipWithError("BM_FullScan did not run");
  // The shared catalog reads the file the scan built, opened on its own: the
  // shared manager closes what it was given when the next repetition starts.
  history::ScopedCatalogOpener seam([](const Context& ctx, historycatalog::Options o) {
    o.Path = builtPath();
    return historycatalog::Catalog::Open(ctx, std::move(o));
  });
  (void)history::CloseSharedCatalog(Background());
  auto tool = history::NewIndexedTool(c.dir, "", "");
  while (!history::sharedCatalogManager().get()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
  (void)history::FlushSharedCatalog(Background());
  std::vector<double> ms;
  for (auto _ : state) ms = toolSearches(state, tool, c.queries);
  if (!ms.empty()) report(state, ms);
}
BENCHMARK(BM_ToolSearchIndexed)->Iterations(1)->Unit(benchmark::kMillisecond);

void BM_ToolSearchScanning(benchmark::State& state) {
  auto& c = data();
  auto tool = history::NewTool(c.dir, "", "");
  std::vector<std::string> sample(c.queries.begin(), c.queries.begin() + kScanQueries);
  std::vector<double> ms;
  for (auto _ : state) ms = toolSearches(state, tool, sample);
  if (!ms.empty()) report(state, ms);
}
BENCHMARK(BM_ToolSearchScanning)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace
