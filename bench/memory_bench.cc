// The fact store at 1,000 facts: one more save (its folder index kept up to
// date), and a `memory` search over them beside `rg -i` over the same folder.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/context.h"
#include "memory/memory.h"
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

// One store filled once for every run of the process.
const memory::Store& filledStore() {
  static qm::testing::TempDir* dir = new qm::testing::TempDir();
  static const memory::Store store = [] {
    memory::Store s;
    s.Dir = (dir->Path() / "project").string();
    s.GlobalDir = (dir->Path() / "global").string();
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

}  // namespace
