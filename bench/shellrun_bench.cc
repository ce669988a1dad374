// A command printing 100 MiB: through the foreground runner (bounded output,
// tail, progress cap) against a plain spawn whose output is drained into
// nothing. Reports throughput and how much the runner grows peak RSS.
#include <sys/resource.h>

#include <benchmark/benchmark.h>

#include "platform/process.h"
#include "shellrun/foreground.h"

namespace {

constexpr int64_t kBytes = 100LL * 1024 * 1024;
const std::vector<std::string> kArgv = {"head", "-c", std::to_string(kBytes), "/dev/zero"};

long PeakRSSKiB() {
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  return ru.ru_maxrss;
}

void BM_PlainSpawnDrained(benchmark::State& state) {
  for (auto _ : state) {
    auto cmd = qm::platform::Command::Create(qm::Background(), kArgv[0], {kArgv.begin() + 1, kArgv.end()});
    int64_t seen = 0;
    int64_t chunks = 0;
    cmd->CombinedOutput = true;
    cmd->Stdout = [&](std::string_view s) {
      seen += static_cast<int64_t>(s.size());
      ++chunks;
    };
    qm::Error err = cmd->Run();
    if (err || seen != kBytes) state.SkipWithError("plain run failed");
    state.counters["chunks"] = static_cast<double>(chunks);
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
}

void BM_RunForeground(benchmark::State& state) {
  const long before = PeakRSSKiB();
  for (auto _ : state) {
    qm::shellrun::ForegroundRequest req;
    req.Argv = kArgv;
    req.OnProgress = [](std::string_view) {};
    auto res = qm::shellrun::RunForeground(qm::Background(), req);
    if (res.State != "completed") state.SkipWithError("foreground run failed");
    benchmark::DoNotOptimize(res.Output.size());
  }
  state.SetBytesProcessed(state.iterations() * kBytes);
  state.counters["peak_rss_growth_MiB"] = static_cast<double>(PeakRSSKiB() - before) / 1024.0;
}

// The runner first, so that its peak is measured from the smaller base.
BENCHMARK(BM_RunForeground)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_PlainSpawnDrained)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace
