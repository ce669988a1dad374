// A sink for tests that records events and audits in arrival order, notices
// overlapping calls, and lets a test wait for a number of arrivals.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "event/sink.h"

namespace qm::event {

class RecordingSink : public Sink, public TurnCompletionSink, public RunBudgetSink {
 public:
  void Emit(Event e) override {
    Enter();
    {
      std::lock_guard lock(mu_);
      events_.push_back(e);
      log_.push_back("event:" + e.Text);
    }
    Leave();
  }
  void RecordTurnCompletion() override {
    Enter();
    Push("turn_completion");
    Leave();
  }
  void RecordRunBudget(const RunBudgetSample&) override {
    Enter();
    Push("run_budget");
    Leave();
  }

  // Waits up to 5 s of real time until at least n entries arrived.
  bool WaitFor(size_t n) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, std::chrono::seconds(5), [&] { return log_.size() >= n; });
  }
  std::vector<Event> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu_);
    return log_;
  }
  bool Overlapped() const { return overlapped_.load(); }
  // Makes each call linger so that overlapping calls would be seen.
  void SetDwell(std::chrono::microseconds d) { dwell_ = d; }

 private:
  void Enter() {
    if (inside_.fetch_add(1) != 0) overlapped_ = true;
    if (dwell_.count() > 0) std::this_thread::sleep_for(dwell_);
  }
  void Leave() {
    inside_.fetch_sub(1);
    cv_.notify_all();
  }
  void Push(std::string s) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(s));
  }

  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Event> events_;
  std::vector<std::string> log_;
  std::atomic<int> inside_{0};
  std::atomic<bool> overlapped_{false};
  std::chrono::microseconds dwell_{0};
};

inline Event Piece(Kind k, std::string text) {
  Event e;
  e.Kind = k;
  e.Text = std::move(text);
  return e;
}

}  // namespace qm::event
