#include "agent/subagent/scheduler.h"

#include <algorithm>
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
  if (waiters_.empty()) return;
  std::stable_sort(waiters_.begin(), waiters_.end(),
                   [](const auto& a, const auto& b) { return a->req.Priority > b->req.Priority; });
  std::vector<std::shared_ptr<waiter>> kept;
  for (auto& w : waiters_) {
    if (canStartLocked(w->req).empty()) {
      admitLocked(w->req);
      w->ready = true;
      w->cv.notify_all();
    } else {
      kept.push_back(std::move(w));
    }
  }
  waiters_ = std::move(kept);
}

Release SubagentScheduler::releaseFor(AcquireRequest req) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  auto self = shared_from_this();
  return [self, done, req = std::move(req)] {
    if (done->exchange(true)) return;
    std::lock_guard lock(self->mu_);
    self->deactivateLocked(req);
    self->pumpWaitersLocked();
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
  w->req = req;
  waiters_.push_back(w);
  lock.unlock();
  if (req.OnQueued) req.OnQueued(cause);
  // The context's end wakes the waiter; the callback takes the lock itself.
  const uint64_t hook = ctx.OnDone([self = shared_from_this(), w] {
    std::lock_guard l(self->mu_);
    w->cv.notify_all();
  });
  lock.lock();
  w->cv.wait(lock, [&] { return w->ready || ctx.Done(); });
  const bool admitted = w->ready;
  if (!admitted) std::erase(waiters_, w);
  lock.unlock();
  ctx.RemoveOnDone(hook);
  if (admitted) return releaseFor(std::move(req));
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
    std::lock_guard lock(self->mu_);
    removeFirstEqual(self->parentClaims_, claim);
    self->pumpWaitersLocked();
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
