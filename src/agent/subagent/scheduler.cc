#include "agent/subagent/scheduler.h"

#include <algorithm>
#include <array>
#include <atomic>

#include "text/printf.h"

namespace qm::agent::subagent {
namespace {

Release noRelease() {
  return [] {};
}

bool removeFirstEqual(std::vector<WritePathSet>& claims, const WritePathSet& c) {
  auto it = std::find(claims.begin(), claims.end(), c);
  if (it == claims.end()) return false;
  claims.erase(it);
  return true;
}

// A queued request sleeps on one of these locks rather than the scheduler's:
// the release that admits it wakes it after letting go of the scheduler's
// lock, and it returns without taking that lock again.
std::mutex& sleepLock(const void* waiter) {
  static std::array<std::mutex, 64> locks;
  return locks[(reinterpret_cast<uintptr_t>(waiter) >> 4) % locks.size()];
}

// The waiters a pump admitted (each kept alive, with its condition), woken
// by the same thread once it has let go of the scheduler's lock.
struct admitted {
  std::shared_ptr<void> waiter;
  std::condition_variable* cv;
};
thread_local std::vector<admitted> admittedByPump;

void wakeAdmitted() {
  for (auto& a : admittedByPump) {
    { std::lock_guard l(sleepLock(a.waiter.get())); }
    a.cv->notify_all();
  }
  admittedByPump.clear();
}

// A waiter's ready flag is set with the scheduler's lock held and read by
// its sleeper without it.
std::atomic_ref<bool> readyFlag(bool& ready) { return std::atomic_ref<bool>(ready); }

}  // namespace

std::pair<int, int> subagentSchedulerLimits(int64_t concurrency, int64_t writers) {
  const int64_t total = concurrency < 1 ? 6 : std::min<int64_t>(concurrency, 32);
  const int64_t w = writers < 1 ? 3 : std::min<int64_t>(writers, 32);
  return {static_cast<int>(total), static_cast<int>(std::min(w, total))};
}

SubagentScheduler::SubagentScheduler(int max_total, int max_writers) {
  auto [t, w] = subagentSchedulerLimits(max_total, max_writers);
  maxTotal_ = t;
  maxWriters_ = w;
}

WaitCause SubagentScheduler::canStartLocked(const AcquireRequest& req) const {
  if (activeTotal_ >= maxTotal_) return "slots";
  if (!req.Writer) return "";
  if (activeWriters_ >= maxWriters_) return "writers";
  for (const auto* list : {&activeClaims_, &parentClaims_}) {
    for (const auto& c : *list) {
      if (req.WritePaths.Overlaps(c)) return "claim";
    }
  }
  return "";
}

std::string SubagentScheduler::waitDetailLocked(const WaitCause& cause) const {
  if (cause == "slots")
    return text::Sprintf("total concurrency %d/%d", static_cast<int64_t>(activeTotal_), static_cast<int64_t>(maxTotal_));
  if (cause == "writers")
    return text::Sprintf("writer concurrency %d/%d", static_cast<int64_t>(activeWriters_),
                         static_cast<int64_t>(maxWriters_));
  return "write path conflict with a claim already held";
}

void SubagentScheduler::admitLocked(const AcquireRequest& req) {
  ++activeTotal_;
  if (!req.Writer) return;
  ++activeWriters_;
  if (!req.WritePaths.Empty()) activeClaims_.push_back(req.WritePaths);
}

void SubagentScheduler::deactivateLocked(const AcquireRequest& req) {
  activeTotal_ = std::max(0, activeTotal_ - 1);
  if (!req.Writer) return;
  activeWriters_ = std::max(0, activeWriters_ - 1);
  if (!req.WritePaths.Empty()) removeFirstEqual(activeClaims_, req.WritePaths);
}

void SubagentScheduler::pumpWaitersLocked() {
  // The list is kept by priority, then arrival, as requests are queued.
  size_t kept = 0;
  for (size_t i = 0; i < waiters_.size(); ++i) {
    auto& w = waiters_[i];
    // Once every slot is taken nothing further down can start.
    if (activeTotal_ < maxTotal_ && canStartLocked(w->req).empty()) {
      admitLocked(w->req);
      readyFlag(w->ready).store(true);
      admittedByPump.push_back({w, &w->cv});
    } else {
      if (kept != i) waiters_[kept] = std::move(w);
      ++kept;
    }
  }
  waiters_.resize(kept);
}

Release SubagentScheduler::releaseFor(AcquireRequest req) {
  struct grant {
    AcquireRequest req;
    std::atomic<bool> done{false};
  };
  auto g = std::make_shared<grant>();
  g->req.Writer = req.Writer;
  g->req.WritePaths = std::move(req.WritePaths);
  return [self = shared_from_this(), g] {
    if (g->done.exchange(true)) return;
    {
      std::lock_guard lock(self->mu_);
      self->deactivateLocked(g->req);
      self->pumpWaitersLocked();
    }
    wakeAdmitted();
  };
}

Result<Release> SubagentScheduler::Acquire(const Context& ctx, AcquireRequest req) {
  std::unique_lock lock(mu_);
  const WaitCause cause = canStartLocked(req);
  if (cause.empty()) {
    admitLocked(req);
    lock.unlock();
    return releaseFor(std::move(req));
  }
  if (req.Nested) {
    return Fail(text::GoErrorf(
        "subagent concurrency limit reached (%s); nested subagents fail fast to avoid parent/child slot deadlock",
        waitDetailLocked(cause)));
  }
  auto w = std::make_shared<waiter>();
  w->req = std::move(req);
  // After every waiter of the same or a higher priority.
  auto at = std::find_if(waiters_.begin(), waiters_.end(),
                         [&](const auto& o) { return o->req.Priority < w->req.Priority; });
  waiters_.insert(at, w);
  lock.unlock();
  if (w->req.OnQueued) w->req.OnQueued(cause);
  std::mutex& sleep = sleepLock(w.get());
  // The context's end wakes the waiter, which then leaves the queue itself.
  const uint64_t hook = ctx.OnDone([w, &sleep] {
    { std::lock_guard l(sleep); }
    w->cv.notify_all();
  });
  {
    std::unique_lock l(sleep);
    w->cv.wait(l, [&] { return readyFlag(w->ready).load() || ctx.Done(); });
  }
  ctx.RemoveOnDone(hook);
  if (readyFlag(w->ready).load()) return releaseFor(std::move(w->req));
  // The context ended first; a slot granted in the race goes back at once.
  lock.lock();
  if (readyFlag(w->ready).load()) {
    deactivateLocked(w->req);
    pumpWaitersLocked();
  } else {
    std::erase(waiters_, w);
  }
  lock.unlock();
  wakeAdmitted();
  return Fail(ctx.Err());
}

Error SubagentScheduler::conflictLocked(const WritePathSet& claim) const {
  for (const auto& c : activeClaims_) {
    if (claim.Overlaps(c))
      return Error::New(
          "write path is claimed by a running background subagent; wait for it to finish before writing the same path");
  }
  for (const auto& c : parentClaims_) {
    if (claim.Overlaps(c)) return Error::New("write path is claimed by another parent write in progress");
  }
  return Error();
}

Result<Release> SubagentScheduler::ReserveParentWrite(const WritePathSet& claim) {
  if (claim.Empty()) return noRelease();
  {
    std::lock_guard lock(mu_);
    if (Error err = conflictLocked(claim)) return Fail(err);
    parentClaims_.push_back(claim);
  }
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  return Release([self, done, claim] {
    if (done->exchange(true)) return;
    {
      std::lock_guard lock(self->mu_);
      removeFirstEqual(self->parentClaims_, claim);
      self->pumpWaitersLocked();
    }
    wakeAdmitted();
  });
}

Error SubagentScheduler::TryClaimWritePaths(const WritePathSet& claim) const {
  if (claim.Empty()) return Error();
  std::lock_guard lock(mu_);
  return conflictLocked(claim);
}

std::vector<WritePathSet> SubagentScheduler::ActiveWriterClaims() const {
  std::lock_guard lock(mu_);
  std::vector<WritePathSet> out = activeClaims_;
  out.insert(out.end(), parentClaims_.begin(), parentClaims_.end());
  return out;
}

std::pair<int, int> SubagentScheduler::Limits() const {
  std::lock_guard lock(mu_);
  return {maxTotal_, maxWriters_};
}

Result<Release> Acquire(const SubagentSchedulerPtr& s, const Context& ctx, AcquireRequest req) {
  if (!s) return noRelease();
  return s->Acquire(ctx, std::move(req));
}

Result<Release> ReserveParentWrite(const SubagentSchedulerPtr& s, const WritePathSet& claim) {
  if (!s) return noRelease();
  return s->ReserveParentWrite(claim);
}

std::pair<int, int> Limits(const SubagentSchedulerPtr& s) { return s ? s->Limits() : std::pair{6, 3}; }

}  // namespace qm::agent::subagent
