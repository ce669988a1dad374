// parallel_tasks of 64 read-only items whose scripted children answer at
// once, and in 50 ms each (the figure that counts: at least 4 times as fast
// as the sequential calls answering alike), beside the same 64 questions as sequential read_only_task calls, on
// one scheduler of 6 slots; with the peak resident memory the fan-out adds.
// A read_only_task run is ephemeral (nothing is written), while every
// parallel item is a saved sub-agent, so the same 64 saved items one after
// another are measured too: the same work without the fan-out. Three floors
// stand beside them: the same call with no parent session, whose items are
// kept in memory only; the syncs a call's commit waits on, alone; and the
// items' folder work alone.
#include <sys/resource.h>

#include <algorithm>
#include <atomic>
#include <thread>
#include <vector>

#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>

#include "agent/call_context.h"
#include "agent/delegation/subagent_task.h"
#include "agent/subagent/capsule.h"
#include "agent/subagent/scheduler.h"
#include "fileutil/filesync.h"
#include "fileutil/osfile.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "testing/temp_dir.h"

namespace {

using namespace qm;

class lookTool : public tool::Tool {
 public:
  std::string Name() const override { return "look"; }
  std::string Description() const override { return "answers ok"; }
  std::string Schema() const override { return R"({"type":"object"})"; }
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context&, std::string_view) override { return std::string("ok"); }
};

constexpr int kItems = 64;

struct fanOutRig {
  qm::testing::ScriptedProviderServer server;
  qm::testing::TempDir dir;
  agent::TaskToolPtr task;

  explicit fanOutRig(int slots = 6) {
    provider::Config cfg;
    cfg.Name = "bench";
    cfg.Model = "m";
    cfg.APIKey = "sk-bench";
    cfg.BaseURL = server.AnthropicBaseURL();
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    agent::TaskToolOptions o;
    o.Provider = provider::anthropic::NewClient(cfg).value();
    o.Parent = std::make_shared<tool::Registry>();
    o.Parent->Add(std::make_shared<lookTool>());
    o.ModelRef = "bench/m";
    o.Store = agent::NewSubagentStore((dir.Path() / "sessions").string());
    o.Scheduler = std::make_shared<agent::subagent::SubagentScheduler>(slots, std::min(slots, 3));
    task = std::make_shared<agent::TaskTool>(std::move(o));
  }
  // Each answer spread over the given time, as a model answering in that
  // long would be (the scripted server waits before each of its events).
  std::chrono::milliseconds answer{0};
  void script() {
    for (int i = 0; i < kItems; ++i) {
      auto turn = qm::testing::ScriptedTurn().Text("answer").Usage(100, 2);
      if (answer.count() > 0) {
        const auto events = static_cast<int64_t>(turn.AnthropicEvents().size());
        turn.EventDelay(std::chrono::milliseconds(answer.count() / std::max<int64_t>(events, 1)));
      }
      server.Enqueue(std::move(turn));
    }
  }
  // Timed rounds of 64 calls one after another, call(i) answering each.
  template <class Call>
  void sequentialRounds(benchmark::State& state, Call call) {
    for (auto _ : state) {
      state.PauseTiming();
      script();
      state.ResumeTiming();
      for (int i = 0; i < kItems; ++i) {
        auto r = call(i);
        if (!r) state.SkipWithError(r.error().Message().c_str());
      }
    }
  }
};

int64_t peakRSSKiB() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
}

// Arg: the scheduler's slots; 1 runs the same saved items one at a time.
// A second arg: each answer takes that many milliseconds.
void BM_ParallelTasks64(benchmark::State& state) {
  fanOutRig rig(static_cast<int>(state.range(0)));
  if (state.range(1) > 0) rig.answer = std::chrono::milliseconds(state.range(1));
  agent::ParallelTasksTool parallel(rig.task);
  nlohmann::json tasks = nlohmann::json::array();
  for (int i = 0; i < kItems; ++i) tasks.push_back({{"prompt", "question " + std::to_string(i)}});
  const std::string args = nlohmann::json{{"tasks", tasks}}.dump();
  const Context ctx = agent::WithParentSession(Background(), "parent");
  const int64_t before = peakRSSKiB();
  for (auto _ : state) {
    state.PauseTiming();
    rig.script();
    state.ResumeTiming();
    auto r = parallel.Execute(ctx, args);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.counters["peak_rss_added_MiB"] = static_cast<double>(peakRSSKiB() - before) / 1024.0;
  state.SetLabel(state.range(0) == 1 ? "64 items, 1 slot" : "64 items, 6 slots");
}
// CPU of every thread: the items run on threads of their own, not the calling one.
BENCHMARK(BM_ParallelTasks64)
    ->Args({6, 0})
    ->Args({1, 0})
    ->Args({6, 50})
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// The same call outside any parent session: its items are kept in memory
// only, so this is the fan-out with nothing saved.
void BM_ParallelTasks64InMemory(benchmark::State& state) {
  fanOutRig rig;
  agent::ParallelTasksTool parallel(rig.task);
  nlohmann::json tasks = nlohmann::json::array();
  for (int i = 0; i < kItems; ++i) tasks.push_back({{"prompt", "question " + std::to_string(i)}});
  const std::string args = nlohmann::json{{"tasks", tasks}}.dump();
  for (auto _ : state) {
    state.PauseTiming();
    rig.script();
    state.ResumeTiming();
    auto r = parallel.Execute(Background(), args);
    if (!r) state.SkipWithError(r.error().Message().c_str());
  }
  state.SetLabel("64 items kept in memory, 6 slots");
}
BENCHMARK(BM_ParallelTasks64InMemory)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The syncs alone that a call of 64 saved items waits on before it answers:
// each item's event log, transcript, branch metadata and meta, new files of
// about the sizes an item writes (written untimed, their write-out started
// as an item's save starts it), synced side by side as the commit does, with
// their folder.
void BM_CommitSyncsAlone64(benchmark::State& state) {
  qm::testing::TempDir dir;
  const size_t sizes[] = {1719, 1466, 449, 1231};
  int round = 0;
  for (auto _ : state) {
    state.PauseTiming();
    const auto folder = dir.Path() / ("r" + std::to_string(round++));
    std::filesystem::create_directories(folder);
    fileutil::osfile::SyncSet set;
    {
      fileutil::osfile::FileSyncBatch batch(set);
      for (int i = 0; i < kItems; ++i) {
        for (size_t k = 0; k < std::size(sizes); ++k) {
          auto f = fileutil::osfile::OpenTruncate(folder / ("f" + std::to_string(i) + "_" + std::to_string(k)), 0600);
          if (!f || !f->WriteAll(std::string(sizes[k], 'x')) || !f->Sync() || !f->Close()) {
            state.SkipWithError("write");
            return;
          }
        }
      }
      (void)fileutil::osfile::SyncDir(folder);
    }
    state.ResumeTiming();
    if (!set.Flush()) state.SkipWithError("sync");
  }
  state.SetLabel("256 new files synced side by side");
}
BENCHMARK(BM_CommitSyncsAlone64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

// The folder work alone that the 64 items' saves do in their shared folder,
// from Arg threads at once (6 save side by side in the call): per item two
// lock files, the event log, four files written beside their names and
// renamed over them, and the staged meta, with the sizes, modes and
// write-out starts of a save. Their syncs are the commit's (above); the
// folder keeps growing across rounds as the call's does.
void BM_ItemFolderWorkAlone64(benchmark::State& state) {
  namespace osfile = fileutil::osfile;
  qm::testing::TempDir dir;
  const auto folder = dir.Path() / "subagents";
  std::filesystem::create_directories(folder);
  struct piece {
    const char* prefix;
    const char* suffix;  // the name it is renamed to; null: left staged
    size_t size;
    unsigned mode;
    bool synced;
  };
  const piece pieces[] = {{".session.", ".jsonl", 1469, 0600, true},
                          {".branch.", ".jsonl.meta", 451, 0600, true},
                          {".session-event-index.", ".event-index.json", 266, 0600, false},
                          {".atomic-", ".display-index.json", 690, 0600, false},
                          {".atomic-", nullptr, 1232, 0644, true}};
  int round = 0;
  for (auto _ : state) {
    osfile::SyncSet set;
    std::atomic<int> next{0};
    std::atomic<bool> failed{false};
    const int r = round++;
    auto lane = [&] {
      osfile::FileSyncBatch joined(set);
      for (int i = next++; i < kItems; i = next++) {
        const std::string ref = "sa_" + std::to_string(r) + "_" + std::to_string(i);
        auto ok = [&]() -> Result<> {
          QM_ASSIGN_OR_RETURN(osfile::File lock, osfile::OpenAppend(folder / (ref + ".jsonl.lock"), 0600, true));
          QM_ASSIGN_OR_RETURN(osfile::File log, osfile::OpenAppend(folder / (ref + ".events.jsonl"), 0600, true));
          QM_TRY(log.Chmod(0600));
          QM_TRY(log.WriteAll(std::string(1722, 'x')));
          QM_TRY(log.Sync());
          QM_TRY(log.Close());
          QM_ASSIGN_OR_RETURN(osfile::File metaLock,
                              osfile::OpenAppend(folder / ("." + ref + ".meta.lock"), 0600, true));
          for (const piece& p : pieces) {
            QM_ASSIGN_OR_RETURN(osfile::File f, osfile::CreateTemp(folder, p.prefix, ".tmp"));
            QM_TRY(f.WriteAll(std::string(p.size, 'x')));
            QM_TRY(f.Chmod(p.mode));
            if (p.synced) QM_TRY(f.Sync());
            const std::string tmp = f.Path();
            QM_TRY(f.Close());
            if (p.suffix) QM_TRY(osfile::Rename(tmp, folder / (ref + p.suffix)));
          }
          return Ok();
        }();
        if (!ok) failed = true;
      }
    };
    std::vector<std::thread> lanes;
    for (int k = 0; k < state.range(0); ++k) lanes.emplace_back(lane);
    for (auto& t : lanes) t.join();
    state.PauseTiming();
    if (failed || !set.Flush()) state.SkipWithError("write");
    state.ResumeTiming();
  }
  const int64_t threads = state.range(0);
  state.SetLabel("the items' folder work, " + std::to_string(threads) + (threads == 1 ? " thread" : " threads"));
}
BENCHMARK(BM_ItemFolderWorkAlone64)
    ->Arg(6)
    ->Arg(3)
    ->Arg(1)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Arg: each answer takes that many milliseconds.
void BM_SequentialReadOnlyTasks64(benchmark::State& state) {
  fanOutRig rig;
  rig.answer = std::chrono::milliseconds(state.range(0));
  agent::ReadOnlyTaskTool readOnly(rig.task);
  const Context ctx = agent::WithParentSession(Background(), "parent");
  rig.sequentialRounds(state, [&](int i) {
    return readOnly.Execute(ctx, nlohmann::json{{"prompt", "question " + std::to_string(i)}}.dump());
  });
  state.SetLabel("64 calls one after another");
}
BENCHMARK(BM_SequentialReadOnlyTasks64)
    ->Arg(0)
    ->Arg(50)
    ->Unit(benchmark::kMillisecond)
    ->UseRealTime()
    ->MeasureProcessCPUTime();

// Each item as parallel_tasks runs it (read-only research prompt, saved
// with its own syncs), one run after another.
void BM_SequentialSavedReadOnlyItems64(benchmark::State& state) {
  fanOutRig rig;
  const Context ctx = agent::WithParentSession(Background(), "parent");
  rig.sequentialRounds(state, [&](int i) {
    agent::ProfileExecSpec spec;
    spec.Task.Objective = "question " + std::to_string(i);
    spec.Task.Description = "task-" + std::to_string(i + 1);
    spec.Worker.Kind = "task";
    spec.Worker.Name = "task";
    spec.Worker.SystemPrompt = std::string(agent::subagent::kReadOnlyResearchPrompt);
    spec.Grant.ReadOnly = true;
    spec.Grant.AllowNoTools = true;
    return rig.task->RunProfileSpec(ctx, std::move(spec));
  });
  state.SetLabel("64 saved items one after another");
}
BENCHMARK(BM_SequentialSavedReadOnlyItems64)->Unit(benchmark::kMillisecond)->UseRealTime()->MeasureProcessCPUTime();

}  // namespace
