#include "fileutil/aside.h"

#include <pthread.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <deque>
#include <list>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

namespace qm::fileutil {
namespace {

// As many as a flush of one step uses side by side.
constexpr size_t kMaxParkedAside = 16;
// A thread idle this long leaves: a process that saves now and then keeps none.
constexpr auto kAsideIdleTimeout = std::chrono::seconds(30);

class asidePool {
 public:
  // Hands the work to a parked thread, else to a new one; false when no
  // thread can be started.
  bool submit(const std::shared_ptr<AsideTask::state>& task) {
    std::list<worker> finished;  // joined once the lock is let go
    std::unique_lock lock(mu_);
    if (!idle_.empty()) {
      slot* s = idle_.back();  // the most recently parked: its stack is the warmest
      idle_.pop_back();
      s->task = task;
      s->cv.notify_one();
      return true;
    }
    for (auto it = workers_.begin(); it != workers_.end();) {
      auto next = std::next(it);
      if (it->left) finished.splice(finished.end(), workers_, it);
      it = next;
    }
    auto me = workers_.emplace(workers_.end());
    try {
      me->thread = std::jthread([this, me, task] { loop(me, task); });
    } catch (const std::system_error&) {
      workers_.erase(me);
      return false;
    }
    return true;
  }

  size_t parked() {
    std::lock_guard lock(mu_);
    return idle_.size();
  }

  size_t joinLeft() {
    std::list<worker> finished;
    {
      std::lock_guard lock(mu_);
      for (auto it = workers_.begin(); it != workers_.end();) {
        auto next = std::next(it);
        if (it->left) finished.splice(finished.end(), workers_, it);
        it = next;
      }
    }
    const size_t n = finished.size();
    finished.clear();
    return n;
  }

 private:
  struct slot {
    std::condition_variable cv;
    std::shared_ptr<AsideTask::state> task;
  };
  struct worker {
    std::jthread thread;
    // Will not take work again, set under the lock when it decides to leave:
    // joining it is brief.
    bool left = false;
  };

  // A worker parks before it tells its waiter the work has run, so a task
  // handed over right after that wait finds it instead of starting a thread.
  void loop(std::list<worker>::iterator self, std::shared_ptr<AsideTask::state> task) {
    slot me;
    std::unique_lock lock(mu_, std::defer_lock);
    for (;;) {
      task->fn();
      task->fn = nullptr;  // what the work holds goes before it counts as run
      lock.lock();
      const bool park = idle_.size() < kMaxParkedAside;
      if (park) {
        idle_.push_back(&me);
      } else {
        self->left = true;
      }
      lock.unlock();
      task->done.store(true, std::memory_order_release);
      task->done.notify_all();
      task.reset();
      if (!park) break;
      lock.lock();
      me.cv.wait_for(lock, kAsideIdleTimeout, [&] { return static_cast<bool>(me.task); });
      if (!me.task) {
        std::erase(idle_, &me);
        self->left = true;
        break;
      }
      task = std::move(me.task);
      lock.unlock();
    }
  }

  std::mutex mu_;
  std::vector<slot*> idle_;
  std::list<worker> workers_;
};

// Never destroyed: a parked thread may outlive every static. A forked child
// has none of its parent's threads, so it starts a pool of its own.
std::atomic<asidePool*> gAsidePool{nullptr};

asidePool& asideThreads() {
  static const bool registered = [] {
    ::pthread_atfork(nullptr, nullptr, [] { gAsidePool.store(nullptr); });
    // A burst's surplus workers are joined only by the next start: a program
    // ending right after one joins them here (each has run its last work and
    // is only returning), so none is left unjoined at exit.
    std::atexit([] {
      if (asidePool* p = gAsidePool.load(std::memory_order_acquire)) p->joinLeft();
    });
    return true;
  }();
  (void)registered;
  asidePool* p = gAsidePool.load(std::memory_order_acquire);
  if (p) return *p;
  auto* fresh = new asidePool;
  if (gAsidePool.compare_exchange_strong(p, fresh, std::memory_order_acq_rel)) return *fresh;
  delete fresh;
  return *p;
}

}  // namespace

AsideTask::AsideTask(std::function<void()> fn) : state_(std::make_shared<state>()) {
  state_->fn = std::move(fn);
  local_ = !asideThreads().submit(state_);
}

AsideTask::~AsideTask() { Wait(); }

void AsideTask::Wait() {
  if (local_ && state_->fn) {
    auto fn = std::move(state_->fn);
    state_->fn = nullptr;
    fn();
    state_->done.store(true, std::memory_order_release);
    return;
  }
  state_->done.wait(false, std::memory_order_acquire);
}

void RunSideBySide(size_t n, size_t threads, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    for (size_t i = next++; i < n; i = next++) fn(i);
  };
  std::deque<AsideTask> helpers;
  for (size_t t = 1; t < std::min(n, threads); ++t) helpers.emplace_back(drain);
  drain();
  for (auto& h : helpers) h.Wait();
}

size_t ParkedAsideThreads() { return asideThreads().parked(); }

size_t JoinLeftAsideThreads() { return asideThreads().joinLeft(); }

}  // namespace qm::fileutil
