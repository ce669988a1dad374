/*
 * Builds contexts as linked nodes pointing to a shared, mutex-guarded cancellation state. Value
 * nodes reuse the parent's state, while a cancellable child gets its own and registers a callback
 * with the parent's, so an ending spreads down the tree. Explicit cancels and deadline timers both
 * go through CancelState::Cancel. A context without a state behaves as background: it is never
 * done and registers no callbacks.
 */
#include "base/context.h"

#include <condition_variable>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

namespace qm {

// Never destroyed: a task thread that ends after main returned (a controller
// released from inside its own task) still cancels with them.
const Error& kCanceled = *new Error(Error::Sentinel("context canceled"));
const Error& kDeadlineExceeded = *new Error(Error::Sentinel("context deadline exceeded"));

namespace detail {

struct CancelState : std::enable_shared_from_this<CancelState> {
  mutable std::mutex mu;
  std::condition_variable cv;
  bool done = false;
  Error err;
  Error cause;
  std::optional<Time> deadline;
  // Starts at 1 because 0 means no registration: Add returns it when fn has already run, and
  // RemoveOnDone ignores it.
  uint64_t next_id = 1;
  std::map<uint64_t, std::function<void()>> callbacks;
  std::shared_ptr<Timer> timer;
  // The parent's scope and our registration there, removed when we end first.
  std::weak_ptr<CancelState> parent;
  uint64_t parent_reg = 0;

  // The first call wins; later ones return without touching err or cause. Callbacks and timer are
  // moved out under the lock and used after it, because a child's callback locks this same mutex
  // to read err and cause and would deadlock otherwise.
  void Cancel(Error e, Error c) {
    std::map<uint64_t, std::function<void()>> fns;
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu);
      if (done) return;
      done = true;
      err = std::move(e);
      cause = c ? std::move(c) : err;
      fns.swap(callbacks);
      t = std::move(timer);
      cv.notify_all();
    }
    if (t) t->Stop();
    // When the parent's end is what brought us here, its callbacks were already swapped out, so
    // this removal finds nothing.
    if (auto p = parent.lock(); p && parent_reg) p->Remove(parent_reg);
    for (auto& [id, fn] : fns) fn();
  }

  uint64_t Add(std::function<void()> fn) {
    {
      std::lock_guard lock(mu);
      if (!done) {
        uint64_t id = next_id++;
        callbacks.emplace(id, std::move(fn));
        return id;
      }
    }
    // Already done: fn runs here on the caller's thread, after the lock is released.
    fn();
    return 0;
  }

  // Does not wait for a callback that Cancel has already taken out, so fn may still run after this
  // returns.
  void Remove(uint64_t id) {
    std::lock_guard lock(mu);
    callbacks.erase(id);
  }
};

struct ContextNode {
  std::shared_ptr<const ContextNode> parent;
  std::shared_ptr<CancelState> cancel;  // null for the background scope
  const void* key = nullptr;
  std::any value;
};

}  // namespace detail

using detail::CancelState;
using detail::ContextNode;

Context::Context() = default;

bool Context::Done() const {
  if (!node_ || !node_->cancel) return false;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->done;
}

Error Context::Err() const {
  if (!node_ || !node_->cancel) return Error();
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->err;
}

Error Context::Cause() const {
  if (!node_ || !node_->cancel) return Error();
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->cause;
}

std::optional<Time> Context::Deadline() const {
  if (!node_ || !node_->cancel) return std::nullopt;
  std::lock_guard lock(node_->cancel->mu);
  return node_->cancel->deadline;
}

void Context::Wait() const {
  if (!node_ || !node_->cancel) {
    // Never ends: a caller waiting on background waits forever, as in Go.
    std::mutex m;
    std::condition_variable cv;
    std::unique_lock lock(m);
    cv.wait(lock, [] { return false; });
  }
  std::unique_lock lock(node_->cancel->mu);
  node_->cancel->cv.wait(lock, [&] { return node_->cancel->done; });
}

bool Context::WaitFor(Duration d) const {
  if (!node_ || !node_->cancel) {
    std::this_thread::sleep_for(d);
    return false;
  }
  std::unique_lock lock(node_->cancel->mu);
  return node_->cancel->cv.wait_for(lock, d, [&] { return node_->cancel->done; });
}

uint64_t Context::OnDone(std::function<void()> fn) const {
  if (!node_ || !node_->cancel) return 0;
  return node_->cancel->Add(std::move(fn));
}

void Context::RemoveOnDone(uint64_t id) const {
  if (id && node_ && node_->cancel) node_->cancel->Remove(id);
}

bool Context::SameScope(const Context& other) const {
  auto a = node_ ? node_->cancel : nullptr;
  auto b = other.node_ ? other.node_->cancel : nullptr;
  return a == b;
}

const std::any* Context::Lookup(const void* key) const {
  // Walks from the newest node outwards, so an inner value hides an outer one with the same key.
  for (const ContextNode* n = node_.get(); n; n = n->parent.get()) {
    if (n->key == key) return &n->value;
  }
  return nullptr;
}

void CancelFunc::operator()(Error cause) const {
  if (state_) state_->Cancel(kCanceled, std::move(cause));
}

namespace {

std::shared_ptr<CancelState> NewScope(const Context& parent, const std::shared_ptr<CancelState>& parent_scope) {
  auto s = std::make_shared<CancelState>();
  (void)parent;
  if (parent_scope) {
    {
      std::lock_guard lock(parent_scope->mu);
      s->deadline = parent_scope->deadline;
    }
    s->parent = parent_scope;
    std::weak_ptr<CancelState> weak = s;
    std::weak_ptr<CancelState> pweak = parent_scope;
    // Both captures are weak: the callback is stored in the parent's own state, where a strong
    // reference to it would form a cycle. If the parent is already done, Add runs this at once and
    // returns 0, so the child starts out cancelled.
    uint64_t reg = parent_scope->Add([weak, pweak] {
      auto child = weak.lock();
      auto p = pweak.lock();
      if (!child || !p) return;
      Error e, c;
      {
        std::lock_guard lock(p->mu);
        e = p->err;
        c = p->cause;
      }
      child->Cancel(e, c);
    });
    std::lock_guard lock(s->mu);
    s->parent_reg = reg;
  }
  return s;
}

}  // namespace

std::pair<Context, CancelFunc> WithCancel(const Context& parent) {
  auto pscope = parent.node_ ? parent.node_->cancel : nullptr;
  auto s = NewScope(parent, pscope);
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = s;
  return {Context(std::move(n)), CancelFunc(s)};
}

std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  auto [ctx, cancel] = WithCancel(parent);
  auto s = cancel.state_;
  bool inherited_earlier = false;
  {
    std::lock_guard lock(s->mu);
    // With a parent due at 10 s, a request for 30 s keeps 10 s and sets no timer, since the
    // parent's end cancels this child. A request for 5 s replaces it and goes on to arm a timer.
    if (s->deadline && *s->deadline <= deadline) {
      inherited_earlier = true;
    } else {
      s->deadline = deadline;
    }
  }
  if (inherited_earlier) return {ctx, cancel};
  Duration left = deadline - c.Now();
  if (left <= Duration::zero()) {
    s->Cancel(kDeadlineExceeded, Error());
    return {ctx, cancel};
  }
  std::weak_ptr<CancelState> weak = s;
  auto t = c.AfterFunc(left, [weak] {
    if (auto st = weak.lock()) st->Cancel(kDeadlineExceeded, Error());
  });
  std::shared_ptr<Timer> stop_now;
  {
    std::lock_guard lock(s->mu);
    // The scope may have ended between AfterFunc and this lock; Cancel then found no timer to
    // stop, so it is stopped here.
    if (s->done) {
      stop_now = t;
    } else {
      s->timer = t;
    }
  }
  if (stop_now) stop_now->Stop();
  return {ctx, cancel};
}

std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock* clock) {
  Clock& c = clock ? *clock : DefaultClock();
  return WithDeadline(parent, c.Now() + d, &c);
}

Context WithoutCancel(const Context& parent) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  // A null state cuts the link to the parent's scope, while the parent pointer still lets Lookup
  // reach its values.
  n->cancel = nullptr;
  return Context(std::move(n));
}

Context WithAnyValue(const Context& parent, const void* key, std::any value) {
  auto n = std::make_shared<ContextNode>();
  n->parent = parent.node_;
  n->cancel = parent.node_ ? parent.node_->cancel : nullptr;
  n->key = key;
  n->value = std::move(value);
  return Context(std::move(n));
}

bool Sleep(const Context& ctx, Duration d, Clock* clock) {
  if (d <= Duration::zero()) return !ctx.Done();
  Clock& c = clock ? *clock : DefaultClock();
  struct Latch {
    std::mutex mu;
    std::condition_variable cv;
    bool fired = false;
  };
  // Shared because a wake already under way on the timer or cancelling thread can outlive this
  // call.
  auto latch = std::make_shared<Latch>();
  auto wake = [latch] {
    std::lock_guard lock(latch->mu);
    latch->fired = true;
    latch->cv.notify_all();
  };
  auto timer = c.AfterFunc(d, wake);
  uint64_t reg = ctx.OnDone(wake);
  {
    std::unique_lock lock(latch->mu);
    latch->cv.wait(lock, [&] { return latch->fired; });
  }
  timer->Stop();
  ctx.RemoveOnDone(reg);
  // The context decides, not whichever wake came first: if the time ran out and ctx also ended,
  // the result is false.
  return !ctx.Done();
}

}  // namespace qm
