#include "base/executor.h"

#include <unistd.h>

#include <cstdlib>

namespace qm {
namespace {

// The process that made the shared executor: a forked child that exits
// normally has none of its threads to wait for.
pid_t gSharedOwner = 0;
// Set on the executor's own threads: one that ends the process (exit from a
// task) must not wait for itself.
thread_local const Executor* tRunningOn = nullptr;

}  // namespace

Executor& Executor::Shared() {
  static Executor* shared = [] {
    auto* e = new Executor;
    gSharedOwner = ::getpid();
    std::atexit([] {
      if (::getpid() == gSharedOwner) (void)Shared().Close(kExitGrace);
    });
    return e;
  }();
  return *shared;
}

Executor::Executor() { std::tie(ctx_, cancel_) = WithCancel(Background()); }

Executor::~Executor() {
  cancel_();
  {
    std::unique_lock lock(mu_);
    ended_.wait(lock, [&] { return running_ == 0; });
  }
  joinFinished();
}

void Executor::Go(std::function<void(const Context&)> fn) {
  joinFinished();
  auto done = std::make_shared<std::atomic<bool>>(false);
  // The thread's last step takes the lock, so counting it after it started
  // (a start that throws counts nothing) cannot miss its end.
  std::lock_guard lock(mu_);
  tasks_.push_back(task{std::jthread([this, fn = std::move(fn), ctx = ctx_, done]() mutable {
                          tRunningOn = this;
                          fn(ctx);
                          // What fn holds goes before the thread counts as ended.
                          fn = nullptr;
                          std::lock_guard l(mu_);
                          done->store(true);
                          --running_;
                          ended_.notify_all();
                        }),
                        done});
  ++running_;
}

void Executor::Adopt(std::jthread self) {
  if (!self.joinable()) return;
  auto t = std::make_shared<std::jthread>(std::move(self));
  Go([t](const Context&) { t->join(); });
}

bool Executor::Close(Duration grace) {
  cancel_();
  bool all;
  {
    std::unique_lock lock(mu_);
    const size_t self = tRunningOn == this ? 1 : 0;
    all = ended_.wait_for(lock, grace, [&] { return running_ <= self; });
  }
  joinFinished();
  return all;
}

size_t Executor::Live() {
  std::lock_guard lock(mu_);
  return tasks_.size();
}

void Executor::joinFinished() {
  std::list<task> finished;
  {
    std::lock_guard lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
  }
  // These threads have returned from their work; joining them is brief.
  for (auto& t : finished) {
    if (t.thread.joinable()) t.thread.join();
  }
}

}  // namespace qm
