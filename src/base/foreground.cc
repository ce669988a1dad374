/*
 * Counts live scopes in one process-wide gate and parks waiters on its condition variable. The
 * last Scope to end wakes them, and so does a context that ends.
 */
#include "base/foreground.h"

#include <atomic>
#include <condition_variable>
#include <mutex>

namespace qm::foreground {
namespace {

struct gate {
  std::atomic<int> live{0};
  std::atomic<int> waiting{0};
  std::mutex mu;
  std::condition_variable cv;
};

gate& theGate() {
  static gate* g = new gate;  // never destroyed: scopes may end during exit
  return *g;
}

}  // namespace

Scope::Scope() { theGate().live.fetch_add(1, std::memory_order_acq_rel); }

Scope::~Scope() {
  gate& g = theGate();
  if (g.live.fetch_sub(1, std::memory_order_acq_rel) == 1) {
    // The count changes outside the mutex. Locking before the notify keeps the wake-up from
    // falling between a waiter's check and its sleep, where it would be lost.
    std::lock_guard lock(g.mu);
    g.cv.notify_all();
  }
}

bool Busy() { return theGate().live.load(std::memory_order_acquire) > 0; }

bool WaitIdle(const Context& ctx) {
  gate& g = theGate();
  if (g.live.load(std::memory_order_acquire) == 0 || ctx.Done()) return false;
  const uint64_t id = ctx.OnDone([&g] {
    std::lock_guard lock(g.mu);
    g.cv.notify_all();
  });
  g.waiting.fetch_add(1);
  {
    std::unique_lock lock(g.mu);
    g.cv.wait(lock, [&] { return g.live.load(std::memory_order_acquire) == 0 || ctx.Done(); });
  }
  g.waiting.fetch_sub(1);
  ctx.RemoveOnDone(id);
  return true;
}

int Waiting() { return theGate().waiting.load(); }

}  // namespace qm::foreground
