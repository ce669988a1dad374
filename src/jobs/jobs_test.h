// Shared pieces of the job tests: a latch the tests open to let a job's
// function go on, notice filters and a manager per test.
#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "event/recording_sink_test.h"
#include "jobs/jobs.h"
#include "platform/env.h"

namespace qm::jobs::testing {

class Latch {
 public:
  void Open() {
    std::lock_guard lock(mu_);
    open_ = true;
    cv_.notify_all();
  }
  // Waits until opened or ctx ends; true when opened.
  bool Wait(const Context& ctx) {
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu_);
      cv_.notify_all();
    });
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return open_ || ctx.Done(); });
    bool opened = open_;
    lock.unlock();
    ctx.RemoveOnDone(id);
    return opened;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool open_ = false;
};

// Waits (in real time, generously) for a job to end.
inline bool WaitDone(const JobPtr& job) { return job->Done().WaitFor(std::chrono::seconds(20)); }

// A function that writes its chunks, then waits for the latch (or its
// cancellation) and returns text and error.
inline RunFunc Scripted(std::vector<std::string> chunks, std::shared_ptr<Latch> latch, std::string text = "",
                        Error err = Error()) {
  return [chunks = std::move(chunks), latch, text, err](const Context& ctx, const Writer& w) {
    for (const auto& c : chunks) w(c);
    if (latch) latch->Wait(ctx);
    return RunResult{text, err};
  };
}

inline std::vector<event::Event> Notices(event::RecordingSink& sink) {
  std::vector<event::Event> out;
  for (auto& e : sink.Events()) {
    if (e.Kind == event::Kind::kNotice) out.push_back(e);
  }
  return out;
}

inline std::vector<std::string> NoticeTexts(event::RecordingSink& sink) {
  std::vector<std::string> out;
  for (auto& e : Notices(sink)) out.push_back(e.Text);
  return out;
}

// Points the system's temporary folder somewhere for the scope of a test.
class ScopedTempDirEnv {
 public:
  explicit ScopedTempDirEnv(const std::string& dir) : prev_(platform::LookupEnv("TMPDIR")) {
    (void)platform::Setenv("TMPDIR", dir);
  }
  ~ScopedTempDirEnv() {
    if (prev_) {
      (void)platform::Setenv("TMPDIR", *prev_);
    } else {
      (void)platform::Unsetenv("TMPDIR");
    }
  }

 private:
  std::optional<std::string> prev_;
};

}  // namespace qm::jobs::testing
