// The embedded documentation: the catalog build at its first use (with the
// heap it keeps), and docs searches with their p50 and p99, beside `rg -i`
// over the same files written to a folder.
#include <benchmark/benchmark.h>
#include <malloc.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "productdocs/productdocs.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;

// The release list is passed by pointer, so it is held in a local that lives until BuildCatalog
// returns.
Result<std::shared_ptr<const productdocs::Catalog>> build() {
  const std::vector<productdocs::File> releases = productdocs::EmbeddedReleaseFiles();
  return productdocs::BuildCatalog(productdocs::EmbeddedFiles(), &releases);
}

void BM_CatalogBuild(benchmark::State& state) {
  size_t heap = 0;
  for (auto _ : state) {
    // uordblks is the number of allocated bytes in glibc's heap. The second reading is taken while
    // c still holds the catalog, so the difference is what stays allocated, without the
    // temporaries already freed. The counter reports the last iteration's value.
    const size_t before = mallinfo2().uordblks;
    auto c = build();
    if (!c) state.SkipWithError(c.error().Message().c_str());
    heap = mallinfo2().uordblks - before;
    benchmark::DoNotOptimize(c);
  }
  state.counters["catalog_heap_KiB"] = static_cast<double>(heap) / 1024.0;
}
BENCHMARK(BM_CatalogBuild)->Unit(benchmark::kMillisecond);

// Natural questions, a version heading, an identifier and a Chinese question are mixed, so the
// percentiles do not describe a single kind of query.
const std::vector<std::string> kQueries = {"how do I name a provider", "changelog 2.9.0",    "tool approval mode yolo",
                                           "checkpoint rewind undo",   "如何配置模型提供方", "QUILLMOT_HOME",
                                           "usage catalog sqlite",     "extension protocol"};

void BM_DocsSearch(benchmark::State& state) {
  auto c = build();
  if (!c) {
    state.SkipWithError(c.error().Message().c_str());
    return;
  }
  tool::ToolPtr docs = productdocs::NewTool(*c);
  std::vector<double> micros;
  size_t i = 0;
  for (auto _ : state) {
    // The query is pasted between JSON quotes without escaping, so entries of kQueries must not
    // contain quotes or backslashes. The index wraps round, so the ninth search repeats the first
    // query.
    const std::string args = R"({"operation":"search","query":")" + kQueries[i++ % kQueries.size()] + R"("})";
    // The clock starts after the arguments are built, so the samples cover Execute alone. The
    // benchmark's own time per iteration also includes building the string and storing the sample.
    const auto start = std::chrono::steady_clock::now();
    auto r = docs->Execute(Context(), args);
    micros.push_back(std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count());
    if (!r) state.SkipWithError(r.error().Message().c_str());
    benchmark::DoNotOptimize(r);
  }
  // The percentiles are read by position and need sorted samples. With 200 samples, p50 is element
  // 100 and p99 is element 198.
  std::sort(micros.begin(), micros.end());
  if (!micros.empty()) {
    state.counters["p50_us"] = micros[micros.size() / 2];
    state.counters["p99_us"] = micros[std::min(micros.size() - 1, micros.size() * 99 / 100)];
  }
}
BENCHMARK(BM_DocsSearch)->Unit(benchmark::kMicrosecond);

// The reference: a case-blind grep of the same documents.
void BM_RipgrepSameFiles(benchmark::State& state) {
  static qm::testing::TempDir dir;
  // The library may call this function several times while it settles on an iteration count. The
  // static makes sure that the files are written only once.
  static const bool written = [] {
    for (const productdocs::File& f : productdocs::EmbeddedFiles())
      std::ofstream(dir.Path() / f.name, std::ios::binary) << f.content;
    return true;
  }();
  benchmark::DoNotOptimize(written);
  // Output goes to /dev/null, so no terminal printing is timed. Each run does include starting a
  // shell and rg, which matters when comparing it with the in-process search.
  const std::string cmd = "rg -i -c 'name|provider' '" + dir.Path().string() + "' > /dev/null";
  for (auto _ : state) benchmark::DoNotOptimize(std::system(cmd.c_str()));
}
BENCHMARK(BM_RipgrepSameFiles)->Unit(benchmark::kMillisecond);

}  // namespace
