// Composer completion of "see @sr" over a workspace of 20,000 files, the
// controller's snapshot included (configuration loads, plugin state, the
// name list), beside a plain walk of the same tree in the same run.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <fstream>
#include <memory>

#include "config/storage.h"
#include "control/controller.h"
#include "event/sink.h"
#include "fileref/fileref.h"
#include "platform/env.h"
#include "testing/temp_dir.h"

namespace {

namespace fs = std::filesystem;

// Members are destroyed in reverse order, so the controller goes first, then the environment
// overrides, and the directory with the files last. Keep the order when adding a member.
struct Workspace {
  qm::testing::TempDir dir;
  fs::path root;
  std::unique_ptr<qm::platform::ScopedEnv> env;
  qm::control::ControllerPtr controller;
};

// 200 folders of 100 files, a few of whose names match "sr".
Workspace& TheWorkspace() {
  // Built on the first call and kept until the process ends, so the benchmarks share one tree.
  // Each of them calls this before its timed loop, which keeps the file writing out of the
  // results.
  static std::unique_ptr<Workspace> ws;
  if (ws) return *ws;
  ws = std::make_unique<Workspace>();
  ws->root = ws->dir.Path() / "ws";
  ws->env = std::make_unique<qm::platform::ScopedEnv>(
      std::initializer_list<std::pair<std::string, std::optional<std::string>>>{
          {"QUILLMOT_HOME", (ws->dir.Path() / "home").string()},
          {"QUILLMOT_STATE_HOME", (ws->dir.Path() / "state").string()}});
  // Comes after the overrides and before the controller is built, so that directories worked out
  // earlier in the process are not used.
  qm::config::InvalidateStorageDirs();
  for (int d = 0; d < 200; ++d) {
    // Folder 7 is named src and so matches "sr" itself; there is no pkg7.
    fs::path folder = ws->root / (d == 7 ? std::string("src") : "pkg" + std::to_string(d));
    fs::create_directories(folder);
    for (int f = 0; f < 100; ++f) {
      // The remainder is 3 for f = 3 and f = 53, so each folder holds srv_3.go and srv_53.go, 400
      // such files in the tree.
      std::string name = (f % 50 == 3 ? "srv_" : "file_") + std::to_string(f) + ".go";
      std::ofstream(folder / name) << "package p\n";
    }
  }
  qm::control::ControllerOptions o{.Services = qm::control::WaitingServices()};
  o.Sink = qm::event::NopSink();
  o.WorkspaceRoot = ws->root.string();
  o.ModelRef = "p/m";
  ws->controller = qm::control::New(std::move(o));
  return *ws;
}

void BM_CompleteRefWithSnapshot(benchmark::State& state) {
  auto& ws = TheWorkspace();
  size_t items = 0;
  for (auto _ : state) {
    // Taken anew in each pass, so its cost is part of the time; BM_CompleteOnly takes it once,
    // ahead of the loop.
    auto data = ws.controller->Catalog().CompletionData();
    // 7 is the length of the text, which puts the position right behind "@sr".
    auto c = qm::control::Complete("see @sr", 7, data);
    items = c.Items.size();
    benchmark::DoNotOptimize(c);
  }
  state.counters["items"] = static_cast<double>(items);
}
BENCHMARK(BM_CompleteRefWithSnapshot)->Unit(benchmark::kMillisecond);

// The two halves on their own: the snapshot, and the completion over a taken snapshot.
void BM_SnapshotOnly(benchmark::State& state) {
  auto& ws = TheWorkspace();
  for (auto _ : state) benchmark::DoNotOptimize(ws.controller->Catalog().CompletionData());
}
BENCHMARK(BM_SnapshotOnly)->Unit(benchmark::kMillisecond);

void BM_CompleteOnly(benchmark::State& state) {
  auto& ws = TheWorkspace();
  // One snapshot serves all passes, which leaves only the completion inside the timed loop.
  auto data = ws.controller->Catalog().CompletionData();
  for (auto _ : state) benchmark::DoNotOptimize(qm::control::Complete("see @sr", 7, data));
}
BENCHMARK(BM_CompleteOnly)->Unit(benchmark::kMillisecond);

void BM_SearchOnly(benchmark::State& state) {
  auto& ws = TheWorkspace();
  // Goes straight to the file search with the bare "sr", past the controller and the parsing of
  // the "@".
  for (auto _ : state) benchmark::DoNotOptimize(qm::fileref::Search(ws.root.string(), "sr", 20));
}
BENCHMARK(BM_SearchOnly)->Unit(benchmark::kMillisecond);

void BM_PlainWalk(benchmark::State& state) {
  auto& ws = TheWorkspace();
  size_t entries = 0;
  for (auto _ : state) {
    // Reset in each pass, so the counter reports one walk and not the sum. The tree as built gives
    // 200 folders and 20,000 files, 20,200 entries; the root is not counted.
    entries = 0;
    for (auto it = fs::recursive_directory_iterator(ws.root); it != fs::recursive_directory_iterator(); ++it) ++entries;
    benchmark::DoNotOptimize(entries);
  }
  state.counters["entries"] = static_cast<double>(entries);
}
BENCHMARK(BM_PlainWalk)->Unit(benchmark::kMillisecond);

}  // namespace
