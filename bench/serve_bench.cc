// The pane's fan-out and replay: numbered events to 16 in-process
// subscribers that each read every frame, and a replay of 200 kept frames.
#include <benchmark/benchmark.h>

#include <thread>
#include <vector>

#include "serve/broadcaster.h"

namespace {

using namespace qm;

void BM_FanOutToSubscribers(benchmark::State& state) {
  const int subs = static_cast<int>(state.range(0));
  const int per_round = 512;  // stays inside one subscriber's queue bound
  event::Event e;
  e.Kind = event::Kind::kToolResult;
  e.Tool.Name = "read_file";
  e.Tool.Output = std::string(200, 'x');
  for (auto _ : state) {
    auto bc = std::make_shared<serve::Broadcaster>();
    std::vector<std::thread> readers;
    std::vector<std::pair<std::shared_ptr<serve::FrameChannel>, serve::Broadcaster::Unsubscribe>> chans;
    for (int i = 0; i < subs; ++i) chans.push_back(bc->Subscribe());
    for (auto& [ch, un] : chans) {
      readers.emplace_back([ch = ch, per_round] {
        for (int n = 0; n < per_round; ++n) {
          if (!ch->Receive()) break;
        }
      });
    }
    for (int n = 0; n < per_round; ++n) bc->Emit(e);
    for (auto& t : readers) t.join();
    for (auto& [ch, un] : chans) un();
  }
  state.SetItemsProcessed(state.iterations() * per_round);
}
BENCHMARK(BM_FanOutToSubscribers)->Arg(16)->UseRealTime()->Unit(benchmark::kMillisecond);

void BM_ReplayFrames(benchmark::State& state) {
  auto bc = std::make_shared<serve::Broadcaster>();
  event::Event e;
  e.Kind = event::Kind::kNotice;
  e.Text = std::string(300, 'n');
  for (int i = 0; i < 200; ++i) bc->Emit(e);
  for (auto _ : state) {
    auto r = bc->Replay(0);
    benchmark::DoNotOptimize(r.frames.data());
  }
}
BENCHMARK(BM_ReplayFrames)->Unit(benchmark::kMicrosecond);

}  // namespace
