// Executor: the process's shared owner of threads that no single component
// can wait for: a job abandoned after its teardown grace, a name lookup that
// cannot be interrupted, the copier of a child that may outlive the command
// that started it, a thread whose owner is destroyed from inside it. Each is
// a std::jthread the executor keeps; finished ones are joined as new ones
// start, and at exit the executor cancels its context and waits for them
// (a bounded time, so a stuck thread cannot hold the process up for good).
//
//   Executor::Shared().Go([](const Context& ctx) { copyOutput(ctx); });
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/clock.h"
#include "base/context.h"

namespace qm {

class Executor {
 public:
  // How long the process waits at exit for the shared executor's threads.
  static constexpr Duration kExitGrace = std::chrono::seconds(1);

  // The process's executor: never destroyed, closed at exit.
  static Executor& Shared();

  Executor();
  ~Executor();
  Executor(const Executor&) = delete;
  Executor& operator=(const Executor&) = delete;

  // Runs fn on a new thread of the executor with its context, which ends when
  // the executor closes. After Close, fn still runs (whoever calls Go relies
  // on the work happening), with a context that has ended.
  void Go(std::function<void(const Context&)> fn);
  // Takes over the calling thread's own handle when its owner is torn down
  // from inside it: the executor joins it once it returns.
  void Adopt(std::jthread self);
  // Cancels the context and waits up to grace for the threads; true when
  // every one ended. Threads still running stay owned (and listed).
  bool Close(Duration grace);
  // Threads started and not yet joined (tests).
  size_t Live();
  const Context& ctx() const { return ctx_; }

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  void joinFinished();

  std::mutex mu_;
  std::condition_variable ended_;
  std::list<task> tasks_;
  size_t running_ = 0;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace qm
