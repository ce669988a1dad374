// Work that runs beside the calling thread (flushes issued side by side, a
// temporary file staged while the caller writes others) on a few parked
// threads that are kept for the next use: on some hosts starting a thread
// costs more than the flush it would run.
//
//   fileutil::AsideTask staged([&] { result = Stage(); });
//   writeOthers();
//   staged.Wait();
#pragma once

#include <atomic>
#include <functional>
#include <memory>

namespace qm::fileutil {

// One piece of work on a parked thread. When no thread can be had, the work
// runs on the thread that waits for it. The destructor waits.
class AsideTask {
 public:
  explicit AsideTask(std::function<void()> fn);
  ~AsideTask();
  AsideTask(const AsideTask&) = delete;
  AsideTask& operator=(const AsideTask&) = delete;

  // Returns once the work has run (idempotent).
  void Wait();
  // Whether the work runs on a parked thread; false when it runs only once
  // waited for (no thread could be had).
  bool Aside() const { return !local_; }

  struct state {
    std::function<void()> fn;  // the work, until it has run
    std::atomic<bool> done{false};
  };

 private:
  std::shared_ptr<state> state_;
  bool local_ = false;  // no thread could be had: Wait runs the work
};

// Runs fn(0) … fn(n-1), at most `threads` at a time counting the caller,
// which takes its share; returns when all have run.
void RunSideBySide(size_t n, size_t threads, const std::function<void(size_t)>& fn);

// Threads parked for aside work (tests).
size_t ParkedAsideThreads();
// Joins the threads that have left the pool and are not joined yet (a new
// thread's start joins them otherwise); how many (tests).
size_t JoinLeftAsideThreads();

}  // namespace qm::fileutil
