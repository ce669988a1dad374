#include "base/clock.h"

#include <atomic>
#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <utility>

namespace qm {
namespace {

// Timers of one clock keyed by due time; the sequence keeps equal times in order.
struct TimerEntry {
  std::function<void()> fn;
};

struct TimerQueue {
  std::mutex mu;
  std::condition_variable cv;
  std::map<std::pair<Time, uint64_t>, TimerEntry> entries;
  uint64_t next_seq = 0;
};

class QueueTimer : public Timer {
 public:
  QueueTimer(std::shared_ptr<TimerQueue> q, std::pair<Time, uint64_t> key) : q_(std::move(q)), key_(key) {}
  // The worker is not woken: at worst it wakes at the stopped timer's time
  // and finds nothing due.
  bool Stop() override {
    std::lock_guard lock(q_->mu);
    return q_->entries.erase(key_) > 0;
  }

 private:
  std::shared_ptr<TimerQueue> q_;
  std::pair<Time, uint64_t> key_;
};

// every_add: wake the waiters for each timer (a fake clock's WaitForTimers
// counts them), not only for a new earliest one.
std::shared_ptr<Timer> AddTimer(const std::shared_ptr<TimerQueue>& q, Time due, std::function<void()> fn,
                                bool every_add) {
  std::lock_guard lock(q->mu);
  auto key = std::make_pair(due, q->next_seq++);
  auto it = q->entries.emplace(key, TimerEntry{std::move(fn)}).first;
  // Only a new earliest timer changes how long the worker sleeps.
  if (every_add || it == q->entries.begin()) q->cv.notify_all();
  return std::make_shared<QueueTimer>(q, key);
}

// A timer whose due time would pass the clock's range never fires: such a
// time-out means no deadline, not an overflowed one in the past.
class NeverTimer : public Timer {
 public:
  bool Stop() override { return !stopped_.exchange(true); }

 private:
  std::atomic<bool> stopped_{false};
};

bool PassesRange(Time now, Duration d) { return d > Duration::zero() && now > Time::max() - d; }

Time RealNow() { return std::chrono::time_point_cast<Duration>(std::chrono::system_clock::now()); }

class RealClock : public Clock {
 public:
  RealClock() : q_(std::make_shared<TimerQueue>()) {
    worker_ = std::thread([this] { Loop(); });
  }
  ~RealClock() override {
    {
      std::lock_guard lock(q_->mu);
      stop_ = true;
      q_->cv.notify_all();
    }
    worker_.join();
  }
  Time Now() override { return RealNow(); }
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override {
    // Due times use the steady clock so a wall-clock jump does not fire or stall timers.
    const Time now = SteadyNow();
    if (PassesRange(now, d)) return std::make_shared<NeverTimer>();
    return AddTimer(q_, now + d, std::move(fn), false);
  }

 private:
  static Time SteadyNow() {
    return Time(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now().time_since_epoch()));
  }
  void Loop() {
    std::unique_lock lock(q_->mu);
    while (!stop_) {
      if (q_->entries.empty()) {
        q_->cv.wait(lock);
        continue;
      }
      auto it = q_->entries.begin();
      Time now = SteadyNow();
      if (it->first.first > now) {
        auto wait = it->first.first - now;
        q_->cv.wait_for(lock, wait);
        continue;
      }
      auto fn = std::move(it->second.fn);
      q_->entries.erase(it);
      lock.unlock();
      fn();
      lock.lock();
    }
  }

  std::shared_ptr<TimerQueue> q_;
  bool stop_ = false;
  std::thread worker_;
};

std::atomic<Clock*> g_default{nullptr};

}  // namespace

Clock& SystemClock() {
  static RealClock* clock = new RealClock();  // never destroyed: timers may fire during exit
  return *clock;
}

Clock& DefaultClock() {
  Clock* c = g_default.load();
  return c ? *c : SystemClock();
}

ScopedDefaultClock::ScopedDefaultClock(Clock& c) : prev_(g_default.exchange(&c)) {}
ScopedDefaultClock::~ScopedDefaultClock() { g_default.store(prev_); }

struct FakeClock::State {
  std::shared_ptr<TimerQueue> q = std::make_shared<TimerQueue>();
  Time now;
};

FakeClock::FakeClock(Time start) : state_(std::make_shared<State>()) { state_->now = start; }
FakeClock::~FakeClock() = default;

Time FakeClock::Now() {
  std::lock_guard lock(state_->q->mu);
  return state_->now;
}

std::shared_ptr<Timer> FakeClock::AfterFunc(Duration d, std::function<void()> fn) {
  Time due;
  {
    std::lock_guard lock(state_->q->mu);
    if (PassesRange(state_->now, d)) return std::make_shared<NeverTimer>();
    due = state_->now + d;
  }
  return AddTimer(state_->q, due, std::move(fn), true);
}

void FakeClock::Advance(Duration d) {
  std::unique_lock lock(state_->q->mu);
  Time target = state_->now + d;
  for (;;) {
    auto it = state_->q->entries.begin();
    if (it == state_->q->entries.end() || it->first.first > target) break;
    if (it->first.first > state_->now) state_->now = it->first.first;
    auto fn = std::move(it->second.fn);
    state_->q->entries.erase(it);
    lock.unlock();
    fn();
    lock.lock();
  }
  state_->now = target;
}

void FakeClock::Set(Time t) {
  Duration d;
  {
    std::lock_guard lock(state_->q->mu);
    d = t - state_->now;
  }
  if (d > Duration::zero()) {
    Advance(d);
  } else {
    std::lock_guard lock(state_->q->mu);
    state_->now = t;
  }
}

size_t FakeClock::PendingTimers() {
  std::lock_guard lock(state_->q->mu);
  return state_->q->entries.size();
}

bool FakeClock::WaitForTimers(size_t n, Duration real_limit) {
  std::unique_lock lock(state_->q->mu);
  return state_->q->cv.wait_for(lock, real_limit, [&] { return state_->q->entries.size() >= n; });
}

}  // namespace qm
