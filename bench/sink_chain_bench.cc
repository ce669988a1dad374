// Events through a runtime's whole sink chain (goal-usage tee, 16 ms
// coalescer, synchronising and cost-quote sinks, usage recorder) beside the
// coalescer and synchronising sink alone, from four producers in one run.
// A quarter of the events carry usage and are priced; the recorder appends
// to a private folder. The runtime chain without a recorder is the first
// pane's at start-up.
#include <benchmark/benchmark.h>

#include "boot/sink_chain.h"
#include "config/load.h"
#include "event/coalescer.h"
#include "event/sync_sink.h"
#include "provider/usage.h"
#include "stats/stats.h"
#include "testing/temp_dir.h"

namespace {

using qm::event::Event;
using qm::event::Kind;

Event eventFor(int64_t i) {
  Event e;
  switch (i % 4) {
    case 0:
    case 1:
      e.Kind = Kind::kText;
      e.Text = "token ";
      break;
    case 2:
      e.Kind = Kind::kToolResult;
      e.Tool.Name = "read_file";
      e.Tool.Output = "1→x";
      break;
    default: {
      e.Kind = Kind::kUsage;
      e.ModelRef = "work/m1";
      auto u = std::make_shared<qm::provider::Usage>();
      u->PromptTokens = 1000 + i % 7;
      u->CompletionTokens = 50;
      u->TotalTokens = u->PromptTokens + 50;
      e.Usage = u;
      e.Pricing = std::make_shared<const qm::provider::Pricing>(qm::provider::Pricing{0.1, 2, 8, "USD"});
      break;
    }
  }
  return e;
}

std::shared_ptr<const qm::config::Config> defaults() {
  static auto cfg = std::make_shared<const qm::config::Config>(qm::config::Default());
  return cfg;
}

qm::event::SinkPtr& recordedChain() {
  static qm::testing::TempDir statsDir;
  static qm::event::SinkPtr chain = [] {
    qm::boot::statsRecorderFactory() = [](qm::event::SinkPtr inner, std::string_view, std::string_view source) {
      return qm::event::SinkPtr(qm::stats::NewRecorder(std::move(inner), statsDir.Path().string(), source));
    };
    return qm::event::SinkPtr(qm::boot::newSinkChain(defaults(), qm::event::NopSink(), "desktop"));
  }();
  return chain;
}

qm::event::SinkPtr& unrecordedChain() {
  static qm::event::SinkPtr chain = qm::boot::newSinkChain(defaults(), qm::event::NopSink(), "");
  return chain;
}

qm::event::SinkPtr& bareChain() {
  static qm::event::SinkPtr chain =
      qm::event::NewCoalescer(qm::event::NewSyncSink(qm::event::NopSink()), qm::boot::kCoalesceWindow);
  return chain;
}

void runChain(benchmark::State& state, qm::event::SinkPtr& chain) {
  int64_t i = state.thread_index();
  for (auto _ : state) chain->Emit(eventFor(i++));
  state.SetItemsProcessed(state.iterations());
}

void BM_RuntimeChain(benchmark::State& state) { runChain(state, recordedChain()); }
void BM_RuntimeChainWithoutRecorder(benchmark::State& state) { runChain(state, unrecordedChain()); }
void BM_BareChain(benchmark::State& state) { runChain(state, bareChain()); }
BENCHMARK(BM_RuntimeChain)->Threads(4)->UseRealTime();
BENCHMARK(BM_RuntimeChainWithoutRecorder)->Threads(4)->UseRealTime();
BENCHMARK(BM_BareChain)->Threads(4)->UseRealTime();

}  // namespace
