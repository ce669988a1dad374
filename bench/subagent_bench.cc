// The sub-agent scheduler's admission under contention, beside a bare mutex
// pair, and the bounded aggregate of many long answers.
#include <mutex>

#include <benchmark/benchmark.h>

#include "agent/subagent/answers.h"
#include "agent/subagent/scheduler.h"

namespace {

using namespace qm::agent::subagent;

std::shared_ptr<SubagentScheduler> sharedScheduler() {
  static auto s = std::make_shared<SubagentScheduler>(6, 3);
  return s;
}

// An Acquire and its release; one in two requests writes (with no claim).
void BM_SchedulerAcquireRelease(benchmark::State& state) {
  auto s = sharedScheduler();
  AcquireRequest req;
  req.Writer = state.thread_index() % 2 == 0;
  for (auto _ : state) {
    auto r = s->Acquire(qm::Background(), req);
    if (r) (*r)();
  }
}
BENCHMARK(BM_SchedulerAcquireRelease)->Threads(1)->Threads(64)->UseRealTime();

void BM_MutexPairReference(benchmark::State& state) {
  static std::mutex mu;
  static int64_t counter = 0;
  for (auto _ : state) {
    {
      std::lock_guard l(mu);
      ++counter;
    }
    {
      std::lock_guard l(mu);
      --counter;
    }
  }
}
BENCHMARK(BM_MutexPairReference)->Threads(1)->Threads(64)->UseRealTime();

void BM_BoundedAggregate64x20000(benchmark::State& state) {
  std::vector<subagentAggregateItem> items;
  for (int i = 0; i < 64; ++i) {
    items.push_back({"## Task " + std::to_string(i + 1) + "\n", "status: completed\n", std::string(20000, 'x'),
                     "sa_20260101_120000_000000000_" + std::string(12, 'a'), ""});
  }
  size_t bytes = 0;
  for (auto _ : state) {
    auto out = formatBoundedSubagentAggregate("64 tasks completed\n", items);
    bytes = out.size();
    benchmark::DoNotOptimize(out);
  }
  state.counters["bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_BoundedAggregate64x20000)->Unit(benchmark::kMicrosecond);

}  // namespace
