// Listing the skills of a workspace: 300 skill folders in three roots
// (project, a custom path, the product home), scanned and parsed afresh by
// the store on every call, beside a plain recursive walk that reads the same
// files and does nothing with them.
#include <benchmark/benchmark.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>

#include "skill/store.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

struct skillTree {
  qm::testing::TempDir tmp;
  std::vector<fs::path> roots;
  skillTree() {
    roots = {tmp.Path() / "ws" / ".quillmot" / "skills", tmp.Path() / "custom",
             tmp.Path() / "home" / ".quillmot" / "skills"};
    int n = 0;
    for (const fs::path& root : roots) {
      for (int i = 0; i < 100; ++i, ++n) {
        const std::string name = "skill-" + std::to_string(n);
        qm::testing::WriteFile(root / name / "SKILL.md",
                               "---\nname: " + name + "\ndescription: Does task " + std::to_string(n) +
                                   " well\ntriggers: [run " + name + ", fix " + name +
                                   "]\nallowed-tools: read_file, grep\n---\n\n# " + name + "\n\n" +
                                   std::string(1500, 'x') + "\n");
        // Installed a while ago, as skills usually are.
        fs::last_write_time(root / name / "SKILL.md", fs::file_time_type::clock::now() - std::chrono::hours(1));
      }
    }
  }
  qm::skill::StorePtr store() const {
    qm::skill::Options o;
    o.HomeDir = (tmp.Path() / "home").string();
    o.QuillmotHomeDir = (tmp.Path() / "home" / ".quillmot").string();
    o.ProjectRoot = (tmp.Path() / "ws").string();
    o.CustomPaths = {roots[1].string()};
    o.Stderr = &qm::skill::DiscardWriter();
    return qm::skill::New(o);
  }
};

const skillTree& tree() {
  static const skillTree t;
  return t;
}

void BM_StoreList(benchmark::State& state) {
  auto store = tree().store();
  size_t count = 0;
  for (auto _ : state) {
    auto list = store->List();
    count = list.size();
    benchmark::DoNotOptimize(list);
  }
  state.counters["skills"] = static_cast<double>(count);
}
BENCHMARK(BM_StoreList)->Unit(benchmark::kMillisecond);

// The reference: walk the same roots and read every file.
void BM_PlainWalk(benchmark::State& state) {
  size_t files = 0;
  for (auto _ : state) {
    files = 0;
    for (const fs::path& root : tree().roots) {
      for (const auto& entry : fs::recursive_directory_iterator(root)) {
        if (!entry.is_regular_file()) continue;
        std::ifstream in(entry.path(), std::ios::binary);
        std::stringstream ss;
        ss << in.rdbuf();
        benchmark::DoNotOptimize(ss.str());
        ++files;
      }
    }
  }
  state.counters["files"] = static_cast<double>(files);
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace
