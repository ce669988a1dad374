/*
 * Decides which generation takes new work, times how long replaced ones may go on, and at the
 * limit runs the cancels registered for them and records a receipt. Publish moves the replaced
 * generation into draining_; unless EndDrain comes first, a sweep or ForceExpireDrain moves it on
 * to the expired markers. mu_ guards this state, and callbacks run only after it is released, so
 * they may call back into the gate. ReadySignal and AwaitReady let a caller block until a one-way
 * flag is raised or its context ends.
 */
#include "extension/gate.h"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <thread>

#include <fmt/format.h>

#include "base/executor.h"
#include "extension/receipts.h"

namespace qm::extension {

PublishGate::PublishGate(std::shared_ptr<ReceiptStore> receipts, Clock* clock)
    : clock_(clock ? *clock : DefaultClock()), receipts_(std::move(receipts)) {
  std::tie(life_, endLife_) = WithCancel(Background());
}

// Ends life_, so a watch task sleeping on its own copy wakes instead of waiting out the limit.
PublishGate::~PublishGate() { endLife_(); }

PublishGate& PublishGate::WithDrainTTL(Duration d) {
  if (d > Duration::zero()) {
    std::unique_lock lock(mu_);
    drainTTL_ = d;
  }
  return *this;
}

Duration PublishGate::DrainTTL() const {
  std::shared_lock lock(mu_);
  return drainTTL_;
}

void PublishGate::SetOnStale(std::function<void(uint64_t, std::string_view)> fn) {
  std::unique_lock lock(mu_);
  onStale_ = std::move(fn);
}

uint64_t PublishGate::Published() const {
  std::shared_lock lock(mu_);
  return published_;
}

// The set answers lookups and the deque keeps age order; both must hold the same generations, so a
// marker leaves them together.
void PublishGate::unmarkExpiredLocked(uint64_t gen) {
  if (expired_.erase(gen) == 0) return;
  if (auto it = std::find(expiredOrder_.begin(), expiredOrder_.end(), gen); it != expiredOrder_.end()) {
    expiredOrder_.erase(it);
  }
}

void PublishGate::markExpiredLocked(uint64_t gen) {
  // A generation already marked keeps its place, so eviction goes by first marking and the deque
  // holds no duplicates.
  if (expired_.insert(gen).second) expiredOrder_.push_back(gen);
  while (expiredOrder_.size() > kExpiredMarkerLimit) {
    expired_.erase(expiredOrder_.front());
    expiredOrder_.pop_front();
  }
}

void PublishGate::Publish(uint64_t gen) {
  if (gen == 0) return;
  std::unique_lock lock(mu_);
  if (gen == published_) return;
  // Needs the old published_, so it comes before the assignment below. gen may be lower than the
  // old value: going from 6 back to 5 drains 6 and ends 5's drain.
  if (published_ != 0) draining_[published_] = clock_.Now();
  draining_.erase(gen);
  unmarkExpiredLocked(gen);
  published_ = gen;
}

void PublishGate::BeginDrain(uint64_t gen) {
  if (gen == 0) return;
  std::unique_lock lock(mu_);
  unmarkExpiredLocked(gen);
  draining_[gen] = clock_.Now();
}

void PublishGate::EndDrain(uint64_t gen) {
  if (gen == 0) return;
  std::unique_lock lock(mu_);
  // Removes only the start time; cancels registered for gen stay until unregistered or fired.
  draining_.erase(gen);
}

bool PublishGate::IsDraining(uint64_t gen) const {
  if (gen == 0) return false;
  std::shared_lock lock(mu_);
  return draining_.contains(gen);
}

bool PublishGate::IsStale(uint64_t gen) const {
  if (gen == 0) return false;
  std::shared_lock lock(mu_);
  return gen < published_;
}

bool PublishGate::AdmitNewWork(uint64_t gen) const {
  std::shared_lock lock(mu_);
  return published_ == 0 || gen == published_;
}

bool PublishGate::IsExpired(uint64_t gen) const {
  if (gen == 0) return false;
  std::shared_lock lock(mu_);
  return expired_.contains(gen);
}

bool PublishGate::DropStale(uint64_t gen, std::string_view reason) {
  if (gen == 0) return false;
  std::function<void(uint64_t, std::string_view)> observer;
  {
    std::unique_lock lock(mu_);
    // Before the first publish published_ is 0, so nothing counts as stale.
    if (gen >= published_) return false;
    observer = onStale_;
  }
  if (observer) observer(gen, reason);
  return true;
}

std::vector<uint64_t> PublishGate::SweepExpiredDrains() {
  std::vector<uint64_t> out;
  std::unique_lock lock(mu_);
  const Time now = clock_.Now();
  for (auto it = draining_.begin(); it != draining_.end();) {
    if (now - it->second >= drainTTL_) {
      out.push_back(it->first);
      markExpiredLocked(it->first);
      it = draining_.erase(it);
    } else {
      ++it;
    }
  }
  return out;
}

std::function<void()> PublishGate::RegisterDrainCancel(uint64_t gen, std::function<void()> cancel) {
  if (gen == 0 || !cancel) return [] {};
  std::unique_lock lock(mu_);
  // With 6 published and 2 draining, a cancel for 2, 6 or 9 is stored, while one for 3 runs now
  // because no later drain expiry would be due to fire it.
  if (expired_.contains(gen) || (!draining_.contains(gen) && published_ != 0 && gen < published_)) {
    lock.unlock();
    cancel();
    return [] {};
  }
  const uint64_t id = ++drainCancelID_;
  drainCancels_[gen][id] = std::move(cancel);
  // The unregister holds no reference: once the gate is gone there is nothing to remove.
  std::weak_ptr<PublishGate> weak = weak_from_this();
  // Shared by all copies of the returned function, so the removal runs once whichever copy is
  // called.
  auto once = std::make_shared<std::once_flag>();
  return [weak, gen, id, once] {
    std::call_once(*once, [&] {
      auto g = weak.lock();
      if (!g) return;
      std::unique_lock l(g->mu_);
      auto it = g->drainCancels_.find(gen);
      if (it == g->drainCancels_.end()) return;
      it->second.erase(id);
      if (it->second.empty()) g->drainCancels_.erase(it);
    });
  };
}

std::vector<std::function<void()>> PublishGate::takeCancelsLocked(uint64_t gen) {
  std::vector<std::function<void()>> out;
  if (auto it = drainCancels_.find(gen); it != drainCancels_.end()) {
    for (auto& [id, fn] : it->second) out.push_back(std::move(fn));
    drainCancels_.erase(it);
  }
  // Marking under the same lock that empties the list leaves no gap: a cancel registered earlier
  // is in out, and a later one sees the marker and runs at once.
  markExpiredLocked(gen);
  return out;
}

void PublishGate::FireDrainCancels(uint64_t gen) {
  if (gen == 0) return;
  std::vector<std::function<void()>> fns;
  {
    std::unique_lock lock(mu_);
    fns = takeCancelsLocked(gen);
  }
  for (auto& fn : fns) {
    if (fn) fn();
  }
}

void PublishGate::ForceExpireDrain(uint64_t gen) {
  if (gen == 0) return;
  std::vector<std::function<void()>> fns;
  {
    std::unique_lock lock(mu_);
    fns = takeCancelsLocked(gen);
    draining_.erase(gen);
  }
  for (auto& fn : fns) {
    if (fn) fn();
  }
  recordDrainTimeout(gen);
}

std::vector<uint64_t> PublishGate::SweepAndForceExpire() {
  std::vector<uint64_t> gens = SweepExpiredDrains();
  for (uint64_t gen : gens) {
    // The sweep has already set the marker, so a cancel registered between the two calls runs at
    // once instead of being stored.
    FireDrainCancels(gen);
    recordDrainTimeout(gen);
  }
  return gens;
}

void PublishGate::recordDrainTimeout(uint64_t gen) {
  if (!receipts_) return;
  EffectReceipt r;
  // The ID depends on the generation alone, so a repeated timeout reuses the same receipt ID.
  r.ID = fmt::format("drain-timeout-{}", gen);
  r.Generation = gen;
  r.Class = EffectClass::kIrreversible;
  r.CompensationStatus = "not_applicable";
  r.Error = fmt::format("extension: generation {} drain timed out", gen);
  receipts_->Record(std::move(r));
}

void PublishGate::ScheduleDrainWatch() {
  Duration wait;
  {
    std::unique_lock lock(mu_);
    if (draining_.empty() || drainWatching_) return;
    const Time now = clock_.Now();
    wait = drainTTL_;
    // Finds the drain with the least time left: with a 30 s limit and drains 12 s and 2 s old, the
    // candidates are 18 s and 28 s, so wait is 18 s. An overdue drain gives a negative value,
    // which the next line raises to zero.
    for (const auto& [gen, began] : draining_) wait = std::min(wait, drainTTL_ - (now - began));
    wait = std::max(wait, Duration::zero());
    // Set under the lock that tested it, so concurrent callers start one task between them.
    drainWatching_ = true;
  }
  std::weak_ptr<PublishGate> weak = weak_from_this();
  if (weak.expired()) {
    // Only a gate held by a shared pointer can be watched from a task of its own.
    std::unique_lock lock(mu_);
    drainWatching_ = false;
    return;
  }
  // The task holds the gate weakly, so sleeping does not keep it alive. It carries its own life
  // and a pointer to the clock object itself, neither of which needs the gate; the clock must
  // outlive the task.
  Executor::Shared().Go([weak, wait, life = life_, clock = &clock_](const Context&) {
    if (!Sleep(life, wait, clock)) return;
    auto g = weak.lock();
    if (!g) return;
    g->SweepAndForceExpire();
    bool again;
    {
      std::unique_lock lock(g->mu_);
      // Cleared before rearming, or ScheduleDrainWatch would return at its drainWatching_ test. If
      // another caller arms first, that same test stops the second task.
      g->drainWatching_ = false;
      again = !g->draining_.empty();
    }
    if (again) g->ScheduleDrainWatch();
  });
}

std::vector<uint64_t> PublishGate::DrainingGenerations() const {
  std::shared_lock lock(mu_);
  std::vector<uint64_t> out;
  for (const auto& [gen, began] : draining_) out.push_back(gen);
  return out;
}

bool PublishGate::Watching() const {
  std::shared_lock lock(mu_);
  return drainWatching_;
}

struct ReadySignal::state {
  std::mutex mu;
  std::condition_variable cv;
  bool raised = false;
};

ReadySignal::ReadySignal() : s_(std::make_shared<state>()) {}

void ReadySignal::Raise() {
  std::lock_guard lock(s_->mu);
  s_->raised = true;
  s_->cv.notify_all();
}

bool ReadySignal::Raised() const {
  std::lock_guard lock(s_->mu);
  return s_->raised;
}

bool ReadySignal::Wait(const Context& ctx) const {
  auto s = s_;
  // The callback takes the mutex so that a context ending between the waiter's check and its sleep
  // cannot lose the wakeup. It holds the state by shared pointer, independent of the ReadySignal.
  const uint64_t reg = ctx.OnDone([s] {
    std::lock_guard lock(s->mu);
    s->cv.notify_all();
  });
  bool ok;
  {
    std::unique_lock lock(s->mu);
    s->cv.wait(lock, [&] { return s->raised || ctx.Done(); });
    // A raised signal wins even when ctx has ended too.
    ok = s->raised;
  }
  ctx.RemoveOnDone(reg);
  return ok;
}

Error AwaitReady(const Context& ctx, const ReadySignal* ready) {
  if (!ready) return Error();
  if (ready->Wait(ctx)) return Error();
  return ctx.Err();
}

}  // namespace qm::extension
