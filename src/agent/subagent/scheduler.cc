#include "agent/subagent/scheduler.h"

#include <algorithm>
#include <atomic>
#include <condition_variable>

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

// The waiters a pump admitted, woken by the same thread once it has let go
// of the scheduler's lock; each is kept alive until then.
thread_local std::vector<std::shared_ptr<void>> admittedByPump;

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

std::string_view SubagentScheduler::canStartLocked(const AcquireRequest& req) const {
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

std::string SubagentScheduler::waitDetailLocked(std::string_view cause) const {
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
  // The list is kept by priority, then arrival, as requests are queued. Once
  // every slot is taken nothing further down can start, so a release that
  // frees one slot looks only as far as the first waiter it can admit.
  const size_t n = waiters_.size();
  size_t kept = 0;
  size_t i = 0;
  for (; i < n && activeTotal_ < maxTotal_; ++i) {
    auto& w = waiters_[i];
    if (canStartLocked(w->req).empty()) {
      admitLocked(w->req);
      w->admitted = true;
      admittedByPump.push_back(std::move(w));
    } else {
      if (kept != i) waiters_[kept] = std::move(w);
      ++kept;
    }
  }
  if (kept != i) waiters_.erase(waiters_.begin() + static_cast<std::ptrdiff_t>(kept),
                                waiters_.begin() + static_cast<std::ptrdiff_t>(i));
}

Release SubagentScheduler::releaseFor(AcquireRequest req) {
  // One allocation: the release holds the grant, the grant the scheduler.
  struct grant {
    std::shared_ptr<SubagentScheduler> self;
    AcquireRequest req;
    std::atomic<bool> done{false};
  };
  auto g = std::make_shared<grant>();
  g->self = shared_from_this();
  g->req.Writer = req.Writer;
  g->req.WritePaths = std::move(req.WritePaths);
  return [g] {
    if (g->done.exchange(true)) return;
    SubagentScheduler& self = *g->self;
    {
      std::lock_guard lock(self.mu_);
      self.deactivateLocked(g->req);
      self.pumpWaitersLocked();
    }
    SubagentScheduler::wakeAdmitted();
  };
}

void SubagentScheduler::answerWaiter(const std::shared_ptr<waiter>& w, Result<Release> answer) {
  uint64_t hook = 0;
  {
    std::lock_guard l(w->mu);
    if (w->answered) return;
    w->answered = true;
    if (!w->setUp) {
      // The queuing call is still telling OnQueued: it answers after that.
      w->early = std::move(answer);
      return;
    }
    hook = w->hook;
  }
  w->ctx.RemoveOnDone(hook);
  w->onReady(std::move(answer));
}

void SubagentScheduler::wakeAdmitted() {
  std::vector<std::shared_ptr<void>> admitted;
  admitted.swap(admittedByPump);
  for (auto& p : admitted) {
    auto w = std::static_pointer_cast<waiter>(p);
    answerWaiter(w, w->owner->releaseFor(std::move(w->req)));
  }
}

void SubagentScheduler::cancelWaiter(const std::shared_ptr<waiter>& w) {
  {
    std::lock_guard lock(mu_);
    // Admitted in the race: the pump that admitted it answers with the slot.
    if (w->admitted) return;
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it == waiters_.end()) return;
    waiters_.erase(it);
  }
  answerWaiter(w, Fail(w->ctx.Err()));
}

std::optional<Result<Release>> SubagentScheduler::AcquireOrQueue(const Context& ctx, AcquireRequest req,
                                                                 std::function<void(Result<Release>)> on_ready) {
  std::unique_lock lock(mu_);
  const std::string_view cause = canStartLocked(req);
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
  auto onQueued = std::move(req.OnQueued);
  w->req = std::move(req);
  w->owner = this;
  w->ctx = ctx;
  w->onReady = std::move(on_ready);
  // After every waiter of the same or a higher priority: found from the
  // back, where a request of the common priority goes at once.
  auto at = waiters_.end();
  while (at != waiters_.begin() && (*(at - 1))->req.Priority < w->req.Priority) --at;
  waiters_.insert(at, w);
  lock.unlock();
  if (onQueued) onQueued(WaitCause(cause));
  // The context's end takes the waiter out of the queue; an ended one at once.
  const uint64_t hook = ctx.OnDone([w] { w->owner->cancelWaiter(w); });
  std::optional<Result<Release>> early;
  {
    std::lock_guard l(w->mu);
    w->setUp = true;
    w->hook = hook;
    if (w->answered) early = std::move(w->early);
  }
  if (early) ctx.RemoveOnDone(hook);
  return early;
}

Result<Release> SubagentScheduler::Acquire(const Context& ctx, AcquireRequest req) {
  // The answer is set and signalled under the latch's lock, so the latch may
  // live on this stack: nothing touches it once the lock is let go.
  struct answerLatch {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Result<Release>> answer;
  } latch;
  auto now = AcquireOrQueue(ctx, std::move(req), [l = &latch](Result<Release> r) {
    std::lock_guard g(l->mu);
    l->answer = std::move(r);
    l->cv.notify_one();
  });
  if (now) return std::move(*now);
  std::unique_lock l(latch.mu);
  latch.cv.wait(l, [&] { return latch.answer.has_value(); });
  return std::move(*latch.answer);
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
    SubagentScheduler::wakeAdmitted();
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
