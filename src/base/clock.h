// Injectable time: every wait, timer and retry schedule takes a Clock so tests
// can run long time-outs in milliseconds through the same code.
#pragma once

#include <chrono>
#include <functional>
#include <memory>

namespace qm {

using Duration = std::chrono::nanoseconds;
using Time = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

using namespace std::chrono_literals;

class Timer {
 public:
  virtual ~Timer() = default;
  // Stops the timer; true when it had not fired yet.
  virtual bool Stop() = 0;
};

class Clock {
 public:
  virtual ~Clock() = default;
  virtual Time Now() = 0;
  // Runs fn once after d on the clock's timer thread; keep fn short.
  virtual std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) = 0;
  Duration Since(Time t) { return Now() - t; }
};

// The real wall clock with one shared timer thread.
Clock& SystemClock();

// The process default (SystemClock unless a test replaced it).
Clock& DefaultClock();

// Replaces the process default clock for the scope of a test.
class ScopedDefaultClock {
 public:
  explicit ScopedDefaultClock(Clock& c);
  ~ScopedDefaultClock();
  ScopedDefaultClock(const ScopedDefaultClock&) = delete;
  ScopedDefaultClock& operator=(const ScopedDefaultClock&) = delete;

 private:
  Clock* prev_;
};

// A manual clock: time moves only through Advance, which fires due timers in order.
class FakeClock : public Clock {
 public:
  explicit FakeClock(Time start = Time(std::chrono::seconds(1767225600)));  // 2026-01-01T00:00:00Z
  ~FakeClock() override;
  Time Now() override;
  std::shared_ptr<Timer> AfterFunc(Duration d, std::function<void()> fn) override;
  // Moves time forward by d, running every timer that falls due on the way.
  void Advance(Duration d);
  void Set(Time t);
  // Number of timers still pending.
  size_t PendingTimers();
  // Blocks until at least n timers are pending (another thread is waiting on this clock),
  // or the real-time limit passes; returns whether they are.
  bool WaitForTimers(size_t n, Duration real_limit = std::chrono::seconds(10));

  struct State;

 private:
  std::shared_ptr<State> state_;
};

}  // namespace qm
