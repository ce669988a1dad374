// The file tools' hot paths: the native grep engine against ripgrep itself on
// one generated tree (20,000 files, 200 MB, under 200 matches, warm cache) and
// on 100,000 small files with a forbidden root in force, and
// read_file of the last page of a 50 MB file beside a plain read loop, with
// the growth of peak memory reported as a counter.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <random>

#include "tool_builtin/child.h"
#include "tool_builtin/confine.h"
#include "tool_builtin/grep.h"
#include "tool_builtin/tools.h"

namespace {

namespace fs = std::filesystem;
using namespace qm::tool::builtin;

// The initializer runs once, on first use, and creates the folder. Its name is fixed, so the trees
// built below it last from one run to the next and are reused.
const fs::path& BenchRoot() {
  static const fs::path root = [] {
    fs::path p = fs::temp_directory_path() / "qm-file-tools-bench";
    fs::create_directories(p);
    return p;
  }();
  return root;
}

// 20,000 files of 10,000 bytes in 100 folders; 150 of them hold one match.
const std::string& GrepTree() {
  // Builds the tree on the first call and returns the same path afterwards. The random seed is
  // fixed, so a rebuilt tree has the same text.
  static const std::string tree = [] {
    const fs::path root = BenchRoot() / "tree";
    // The marker is the last thing written, so a build that was interrupted leaves none and the
    // next run writes all the files again.
    if (fs::exists(root / "done")) return root.string();
    std::mt19937 rng(7);
    const std::string words[] = {"alpha", "beta", "gamma", "delta", "omega", "return", "value", "struct"};
    for (int i = 0; i < 20000; ++i) {
      const fs::path dir = root / ("d" + std::to_string(i % 100));
      fs::create_directories(dir);
      std::string body;
      // Whole lines are added until the body reaches 10,000 bytes or more; the resize below then
      // cuts it to exactly that size, often in the middle of a line.
      while (body.size() < 10000) {
        std::string line;
        for (int w = 0; w < 8; ++w) line += words[rng() % 8] + " ";
        body += line + "\n";
      }
      body.resize(10000);
      // The needle with its two newlines is 16 bytes and replaces 16 bytes, so the file stays at
      // 10,000 and the needle stands on a line of its own. The indices chosen are 0, 133, up to
      // 19,950, which makes 151 files.
      if (i % 133 == 0) body.replace(5000, 16, "\nneedle_in_tree\n");
      std::ofstream(dir / ("f" + std::to_string(i) + ".txt"), std::ios::binary) << body;
    }
    std::ofstream(root / "done") << "1";
    return root.string();
  }();
  return tree;
}

void BM_NativeGrep(benchmark::State& state) {
  // Resolved before the loop, so building the tree on a first call is not part of the measured
  // time.
  const ResolvedPath r = resolveReadablePath(GrepTree(), ".", nullptr);
  size_t lines = 0;
  for (auto _ : state) {
    // The last argument is the list of forbidden roots: empty here, filled in
    // BM_NativeGrepManyFilesConfined.
    auto found = runNative(qm::Context(), "needle_in_tree", r, "", {});
    // A failed search shows up as a matches counter of 0 rather than as an error.
    lines = found ? found->lines.size() : 0;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["matches"] = static_cast<double>(lines);
}
// Wall time is what makes this comparable with BM_Ripgrep, whose work is done in a child process.
BENCHMARK(BM_NativeGrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_Ripgrep(benchmark::State& state) {
  const std::string rg = ResolveSearch("", "", nullptr);
  if (rg.empty()) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  size_t lines = 0;
  for (auto _ : state) {
    // The callback below counts into this variable, so it must start from zero in each iteration
    // or the counter would add up over all of them.
    lines = 0;
    auto run = runLines(qm::Context(),
                        {rg, "--no-heading", "--line-number", "--with-filename", "--color", "never", "--regexp",
                         "needle_in_tree", "--", GrepTree()},
                        {"PATH=/usr/bin:/bin"}, [&](std::string_view) { return ++lines < 200; });
    benchmark::DoNotOptimize(run);
  }
  state.counters["matches"] = static_cast<double>(lines);
}
BENCHMARK(BM_Ripgrep)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

// 100,000 small files in 1,000 folders, 60 of them with a match, searched
// by the native engine with a forbidden root in force (the confinement every
// session has: the program's own data) beside ripgrep on the same tree.
const std::string& ManyFilesTree() {
  static const std::string tree = [] {
    const fs::path root = BenchRoot() / "many";
    if (fs::exists(root / "done")) return root.string();
    for (int i = 0; i < 100000; ++i) {
      const fs::path dir = root / ("d" + std::to_string(i % 1000));
      // The first 1,000 indices already cover each value of i % 1000, so later files find their
      // folder in place and the other 99,000 calls are saved.
      if (i < 1000) fs::create_directories(dir);
      std::string body = "int value_" + std::to_string(i) + " = compute(alpha, beta);\nreturn value;\n";
      // Multiples of 1,667 below 100,000 run from 0 to 98,353, which is 60 files.
      if (i % 1667 == 0) body += "needle_in_tree\n";
      std::ofstream(dir / ("f" + std::to_string(i) + ".c"), std::ios::binary) << body;
    }
    // A sibling of the tree, so forbidding it hides none of the matches. It is made before the
    // marker, so a finished tree implies that it was created.
    fs::create_directories(BenchRoot() / "forbidden");
    std::ofstream(root / "done") << "1";
    return root.string();
  }();
  return tree;
}

void BM_NativeGrepManyFilesConfined(benchmark::State& state) {
  const ResolvedPath r = resolveReadablePath(ManyFilesTree(), ".", nullptr);
  // Comes after ManyFilesTree() above, which creates the forbidden folder on a first build.
  const std::vector<std::string> forbid = realRoots({(BenchRoot() / "forbidden").string()});
  size_t lines = 0;
  for (auto _ : state) {
    auto found = runNative(qm::Context(), "needle_in_tree", r, "", forbid);
    lines = found ? found->lines.size() : 0;
    benchmark::DoNotOptimize(lines);
  }
  state.counters["matches"] = static_cast<double>(lines);
}
BENCHMARK(BM_NativeGrepManyFilesConfined)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

void BM_RipgrepManyFiles(benchmark::State& state) {
  const std::string rg = ResolveSearch("", "", nullptr);
  if (rg.empty()) {
    state.SkipWithError("ripgrep is not installed");
    return;
  }
  size_t lines = 0;
  for (auto _ : state) {
    lines = 0;
    auto run = runLines(qm::Context(),
                        {rg, "--no-heading", "--line-number", "--with-filename", "--color", "never", "--regexp",
                         "needle_in_tree", "--", ManyFilesTree()},
                        {"PATH=/usr/bin:/bin"}, [&](std::string_view) { return ++lines < 200; });
    benchmark::DoNotOptimize(run);
  }
  state.counters["matches"] = static_cast<double>(lines);
}
BENCHMARK(BM_RipgrepManyFiles)->Unit(benchmark::kMillisecond)->UseRealTime()->Iterations(5);

const std::string& BigFile() {
  static const std::string file = [] {
    const fs::path p = BenchRoot() / "big.txt";
    // 500,000 lines of 100 bytes are exactly 50,000,000 bytes, so a missing file or one cut short
    // by an interrupted run is written again.
    if (!fs::exists(p) || fs::file_size(p) < 50'000'000) {
      std::ofstream out(p, std::ios::binary);
      std::string line(99, 'x');
      line += "\n";
      for (int i = 0; i < 500000; ++i) out << line;
    }
    return p.string();
  }();
  return file;
}

// The kernel reports the highest resident size the process has had so far, in KiB on Linux. The
// value never goes down.
long PeakRSSKiB() {
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

void BM_ReadFileLastPage(benchmark::State& state) {
  ReadFileTool tool(ReaderBinding{"", nullptr, {}}, nullptr);
  // Offset 499,900 plus 100 lines gives 500,000, the number of lines in the file. BigFile() runs
  // here, before the first memory reading, so writing the file does not count as growth.
  const std::string args = "{\"path\":\"" + BigFile() + "\",\"offset\":499900,\"limit\":100}";
  const long before = PeakRSSKiB();
  for (auto _ : state) {
    auto out = tool.Execute(qm::Context(), args);
    benchmark::DoNotOptimize(out);
  }
  // Only growth beyond the earlier peak is seen: if a previous benchmark in the same process used
  // more memory than the reads need, this is 0.
  state.counters["peak_rss_growth_KiB"] = static_cast<double>(PeakRSSKiB() - before);
}
BENCHMARK(BM_ReadFileLastPage)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_PlainReadLoop(benchmark::State& state) {
  // Fetched before the loop, so a first build of the file is not timed; each iteration then opens
  // the file afresh and reads all of it.
  const std::string& p = BigFile();
  for (auto _ : state) {
    std::ifstream in(p, std::ios::binary);
    std::string line;
    size_t n = 0;
    while (std::getline(in, line)) ++n;
    benchmark::DoNotOptimize(n);
  }
}
BENCHMARK(BM_PlainReadLoop)->Unit(benchmark::kMillisecond)->Iterations(5);

}  // namespace
