// The fact store at 1,000 facts: one more save (its folder index kept up to
// date), a `memory` search over them beside `rg -i` over the same folder,
// automatic recall over the index built at load beside a plain BM25 scan of
// the same bodies, and the load of that set.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>
#include <algorithm>

#include "base/context.h"
#include "memory/memory.h"
#include "memory/recall.h"
#include "retrieval/retrieval.h"
#include "memory/save.h"
#include "memory/tools.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;
namespace fs = std::filesystem;

constexpr int kFacts = 1000;

const char* const kWords[] = {"deploy", "staging", "release", "branch", "tabs",   "lint",  "docker", "cache",
                              "schema", "migrate", "ticket",  "review", "python", "rust",  "ci",     "flaky"};

memory::Memory factNumber(int i) {
  memory::Memory m;
  m.Name = "fact-" + std::to_string(i);
  m.Title = std::string(kWords[i % 16]) + " note " + std::to_string(i);
  m.Description = "How we handle " + std::string(kWords[(i * 7) % 16]) + " in case " + std::to_string(i);
  m.Body = "**Why:** " + std::string(kWords[(i * 3) % 16]) + " broke twice.\n**How to apply:** check the " +
           std::string(kWords[(i * 5) % 16]) + " step before pushing (item " + std::to_string(i) + ").";
  return m;
}

qm::testing::TempDir& benchDir() {
  static qm::testing::TempDir* dir = new qm::testing::TempDir();
  return *dir;
}
memory::Options loadOptions() {
  return {.CWD = (benchDir().Path() / "ws").string(), .UserDir = (benchDir().Path() / "state").string()};
}

// One store filled once for every run of the process.
const memory::Store& filledStore() {
  static const memory::Store store = [] {
    const memory::Options o = loadOptions();
    fs::create_directories(o.CWD);
    memory::Store s = memory::StoreFor(o.UserDir, o.CWD);
    for (int i = 0; i < kFacts; ++i) {
      if (!memory::SaveWithOptions(s, factNumber(i))) std::abort();
    }
    return s;
  }();
  return store;
}

void BM_SaveInAThousand(benchmark::State& state) {
  const memory::Store& store = filledStore();
  int i = 0;
  for (auto _ : state) {
    memory::Memory m = factNumber(i++ % kFacts);
    m.Body += " revised";
    auto r = memory::SaveWithOptions(store, m);
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_SaveInAThousand)->Unit(benchmark::kMillisecond);

void BM_MemorySearch(benchmark::State& state) {
  memory::RecallTool tool(filledStore());
  for (auto _ : state) {
    auto r = tool.Execute(Background(), R"({"operation":"search","query":"docker staging"})");
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
}
BENCHMARK(BM_MemorySearch)->Unit(benchmark::kMillisecond);

// The reference: a plain case-blind grep of the same folder.
void BM_RipgrepSameFolder(benchmark::State& state) {
  const std::string cmd = "rg -i -c 'docker|staging' '" + filledStore().Dir + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_RipgrepSameFolder)->Unit(benchmark::kMillisecond);

void BM_LoadSetOfAThousand(benchmark::State& state) {
  filledStore();
  for (auto _ : state) benchmark::DoNotOptimize(memory::Load(loadOptions()));
}
BENCHMARK(BM_LoadSetOfAThousand)->Unit(benchmark::kMillisecond);

// Per call: the recall of one turn, with the index the set built at load.
void BM_AutoRecallOverAThousand(benchmark::State& state) {
  filledStore();
  memory::SetPtr set = memory::Load(loadOptions());
  std::vector<double> micros;
  for (auto _ : state) {
    const auto t0 = std::chrono::steady_clock::now();
    memory::RecallResult r = memory::AutoRecall(set.get(), "docker staging rollout", {});
    benchmark::DoNotOptimize(r);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - t0).count());
  }
  // The target is on the slow tail, not the mean.
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) state.counters["p99_us"] = micros[(micros.size() * 99) / 100];
}
BENCHMARK(BM_AutoRecallOverAThousand)->Unit(benchmark::kMicrosecond);

// The reference: tokenise every body and score it with BM25 on each call.
void BM_PlainBM25ScanOfTheSameBodies(benchmark::State& state) {
  std::vector<std::string> bodies;
  for (const memory::Memory& m : memory::ListAll(filledStore())) bodies.push_back(m.Body);
  const std::vector<std::string> terms = retrieval::QueryTerms("docker staging rollout").value();
  for (auto _ : state) {
    std::vector<retrieval::TermCounts> tfs;
    std::vector<int64_t> lens;
    retrieval::TermCounts df;
    int64_t total = 0;
    for (const std::string& b : bodies) {
      retrieval::TermCounts tf;
      std::vector<std::string> toks = retrieval::Tokens(b);
      for (const std::string& t : toks) ++tf[t];
      for (const auto& [t, _] : tf) ++df[t];
      lens.push_back(static_cast<int64_t>(toks.size()));
      total += lens.back();
      tfs.push_back(std::move(tf));
    }
    double best = 0;
    const double avg = static_cast<double>(total) / static_cast<double>(bodies.size());
    for (size_t i = 0; i < bodies.size(); ++i)
      best = std::max(best, retrieval::BM25Score(tfs[i], lens[i], terms, df, static_cast<int64_t>(bodies.size()), avg));
    benchmark::DoNotOptimize(best);
  }
}
BENCHMARK(BM_PlainBM25ScanOfTheSameBodies)->Unit(benchmark::kMicrosecond);

}  // namespace
