/*
 * A gate that admits either several writers at once or a single exclusive holder, plus helpers
 * that carry a mutation observer in a Context. Each successful enter, blocking or Try, must be
 * paired with its matching exit, which advances a generation counter. Close makes waiting and
 * later enters fail, while current holders still leave through their exits.
 */
#include "checkpoint/checkpoint.h"

namespace qm::checkpoint {

namespace {
const ContextKey<MutationObserverPtr> kObserverKey{"checkpoint.observer"};
}  // namespace

Result<> MutationBarrier::EnterWrite() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !exclusive_; });
  if (closed_) return Fail(Error::New("mutation barrier closed"));
  ++writers_;
  return Ok();
}

bool MutationBarrier::TryEnterWrite() {
  std::lock_guard lock(mu_);
  if (closed_ || exclusive_) return false;
  ++writers_;
  return true;
}

void MutationBarrier::ExitWrite() {
  bool wake = false;
  {
    std::lock_guard lock(mu_);
    // An unmatched exit changes neither the count nor the generation.
    if (writers_ > 0) {
      --writers_;
      generation_.fetch_add(1);
    }
    // Writers never wait for each other, so waiters need waking only when the count is zero.
    wake = writers_ == 0;
  }
  if (wake) cv_.notify_all();
}

Result<> MutationBarrier::EnterExclusive() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || (!exclusive_ && writers_ == 0); });
  if (closed_) return Fail(Error::New("mutation barrier closed"));
  exclusive_ = true;
  return Ok();
}

bool MutationBarrier::TryEnterExclusive() {
  std::lock_guard lock(mu_);
  if (closed_ || exclusive_ || writers_ > 0) return false;
  exclusive_ = true;
  return true;
}

void MutationBarrier::ExitExclusive() {
  {
    std::lock_guard lock(mu_);
    exclusive_ = false;
    generation_.fetch_add(1);
  }
  // Waiting writers can all enter together, so waking one would not be enough.
  cv_.notify_all();
}

bool MutationBarrier::Busy() {
  std::lock_guard lock(mu_);
  return exclusive_ || writers_ > 0;
}

void MutationBarrier::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

Context WithMutationObserver(const Context& ctx, MutationObserverPtr observer) {
  return WithValue(ctx, kObserverKey, std::move(observer));
}

MutationObserverPtr MutationObserverFrom(const Context& ctx) {
  const MutationObserverPtr* o = ctx.Value(kObserverKey);
  // Null when the context carries no observer.
  return o ? *o : nullptr;
}

}  // namespace qm::checkpoint
