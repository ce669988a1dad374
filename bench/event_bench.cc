// Stream deltas per second through the coalescer and the synchronising sink
// into a counting sink, from several producer threads at once.
#include <benchmark/benchmark.h>

#include <atomic>
#include <mutex>

#include "event/coalescer.h"
#include "event/sync_sink.h"

namespace {

using namespace qm::event;
using namespace std::chrono_literals;

// Benchmark threads push events into one shared chain that ends in a sink keeping only two totals,
// events and text bytes. Thread 0 builds that chain before its timed loop and drops it afterwards;
// the loop's start and end barriers keep the other threads from using it outside that span. The
// two benchmarks differ in the kind of event sent.
class CountingSink : public Sink {
 public:
  void Emit(Event e) override {
    events.fetch_add(1, std::memory_order_relaxed);
    bytes.fetch_add(e.Text.size(), std::memory_order_relaxed);
  }
  std::atomic<uint64_t> events{0};
  std::atomic<uint64_t> bytes{0};
};

std::shared_ptr<CountingSink> g_count;
SinkPtr g_chain;

void BM_StreamDeltas(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_count = std::make_shared<CountingSink>();
    g_chain = NewCoalescer(NewSyncSink(g_count), 16ms);
  }
  for (auto _ : state) {
    Event e;
    e.Kind = Kind::kText;
    e.Text = "tok ";
    g_chain->Emit(std::move(e));
  }
  state.SetItemsProcessed(state.iterations());
  // All threads have left the loop by now, so the closing event follows every delta.
  if (state.thread_index() == 0) {
    Event done;
    done.Kind = Kind::kTurnDone;
    g_chain->Emit(std::move(done));
    // Read after the closing event; only thread 0 sets it, since counters are summed across
    // threads.
    state.counters["inner_events"] = static_cast<double>(g_count->events.load());
    g_chain.reset();
  }
}
BENCHMARK(BM_StreamDeltas)->Threads(1)->Threads(4)->UseRealTime();

// The same chain with every event a non-mergeable one, for comparison.
void BM_NoticeEvents(benchmark::State& state) {
  if (state.thread_index() == 0) {
    g_count = std::make_shared<CountingSink>();
    g_chain = NewCoalescer(NewSyncSink(g_count), 16ms);
  }
  for (auto _ : state) {
    Event e;
    e.Kind = Kind::kNotice;
    e.Text = "notice";
    g_chain->Emit(std::move(e));
  }
  state.SetItemsProcessed(state.iterations());
  if (state.thread_index() == 0) g_chain.reset();
}
BENCHMARK(BM_NoticeEvents)->Threads(4)->UseRealTime();

}  // namespace
