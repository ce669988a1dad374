// The sub-agent scheduler's admission under contention, beside a bare mutex
// pair and a bare fair hand-off of as many slots, and the bounded aggregate
// of many long answers.
#include <condition_variable>
#include <deque>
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

// The least a fair hand-off of 6 slots costs on this machine: a bare queue
// of waiters, each woken by the release that hands it a slot.
class fifoSlots {
 public:
  void acquire() {
    std::unique_lock l(mu_);
    if (free_ > 0) {
      --free_;
      return;
    }
    waiter w;
    queue_.push_back(&w);
    l.unlock();
    std::unique_lock wl(w.mu);
    w.cv.wait(wl, [&] { return w.ready; });
  }
  void release() {
    waiter* next = nullptr;
    {
      std::lock_guard l(mu_);
      if (queue_.empty()) {
        ++free_;
        return;
      }
      next = queue_.front();
      queue_.pop_front();
    }
    {
      std::lock_guard wl(next->mu);
      next->ready = true;
    }
    next->cv.notify_one();
  }

 private:
  struct waiter {
    std::mutex mu;
    std::condition_variable cv;
    bool ready = false;
  };
  std::mutex mu_;
  int free_ = 6;
  std::deque<waiter*> queue_;
};

void BM_FifoHandoffReference(benchmark::State& state) {
  static fifoSlots slots;
  for (auto _ : state) {
    slots.acquire();
    slots.release();
  }
}
BENCHMARK(BM_FifoHandoffReference)->Threads(1)->Threads(64)->UseRealTime();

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
