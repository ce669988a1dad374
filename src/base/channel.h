// Channel<T>: a bounded, closable queue for streams between tasks (provider
// chunks, subscriber frames). Receives can wait on a context and a time-out.
#pragma once

#include <condition_variable>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>

#include "base/clock.h"
#include "base/context.h"

namespace qm {

enum class ChanStatus { kOk, kClosed, kCanceled, kTimeout };

template <class T>
struct Received {
  ChanStatus status = ChanStatus::kClosed;
  std::optional<T> value;
  explicit operator bool() const { return status == ChanStatus::kOk; }
};

template <class T>
class Channel {
 public:
  explicit Channel(size_t capacity = 1) : c_(std::make_shared<Core>(capacity == 0 ? 1 : capacity)) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full; kClosed when the channel is closed, kCanceled when ctx ends first.
  ChanStatus Send(T v, const Context& ctx = Context()) {
    {
      // Room already: no need to hook the context.
      std::lock_guard lock(c_->mu);
      if (c_->closed) return ChanStatus::kClosed;
      if (c_->q.size() < c_->cap) {
        c_->Push(std::move(v));
        return ChanStatus::kOk;
      }
    }
    Waker w(c_, ctx);
    std::unique_lock lock(c_->mu);
    ++c_->senders_waiting;
    c_->not_full.wait(lock, [&] { return c_->closed || c_->q.size() < c_->cap || ctx.Done(); });
    --c_->senders_waiting;
    if (c_->closed) return ChanStatus::kClosed;
    if (c_->q.size() >= c_->cap) return ChanStatus::kCanceled;
    c_->Push(std::move(v));
    return ChanStatus::kOk;
  }

  // Never blocks: false when full or closed.
  bool TrySend(T v) {
    std::lock_guard lock(c_->mu);
    if (c_->closed || c_->q.size() >= c_->cap) return false;
    c_->Push(std::move(v));
    return true;
  }

  // Blocks until an item arrives; nothing once closed and drained.
  std::optional<T> Receive() { return Receive(Context()).value; }

  // Waits for an item, the end of ctx, or (when given) the time-out on clock.
  // Items already queued are delivered even after Close.
  Received<T> Receive(const Context& ctx, std::optional<Duration> timeout = std::nullopt, Clock* clock = nullptr) {
    Received<T> r;
    // An item already queued needs neither a timer nor a context hook.
    if (TakeReady(r)) return r;
    Waker w(c_, ctx);
    std::shared_ptr<Timer> timer;
    auto timed_out = std::make_shared<bool>(false);
    if (timeout) {
      Clock& clk = clock ? *clock : DefaultClock();
      std::weak_ptr<Core> weak = c_;
      timer = clk.AfterFunc(*timeout, [weak, timed_out] {
        if (auto core = weak.lock()) {
          std::lock_guard lock(core->mu);
          *timed_out = true;
          core->not_empty.notify_all();
        }
      });
    }
    {
      std::unique_lock lock(c_->mu);
      ++c_->receivers_waiting;
      c_->not_empty.wait(lock, [&] { return !c_->q.empty() || c_->closed || ctx.Done() || *timed_out; });
      --c_->receivers_waiting;
      if (!c_->q.empty()) {
        r.status = ChanStatus::kOk;
        r.value = c_->Pop();
      } else if (c_->closed) {
        r.status = ChanStatus::kClosed;
      } else if (ctx.Done()) {
        r.status = ChanStatus::kCanceled;
      } else {
        r.status = ChanStatus::kTimeout;
      }
    }
    if (timer) timer->Stop();
    return r;
  }

  std::optional<T> TryReceive() {
    std::lock_guard lock(c_->mu);
    if (c_->q.empty()) return std::nullopt;
    return c_->Pop();
  }

  // Wakes every waiter; later sends fail, receives drain what is queued.
  void Close() {
    std::lock_guard lock(c_->mu);
    c_->closed = true;
    c_->not_empty.notify_all();
    c_->not_full.notify_all();
  }

  bool Closed() const {
    std::lock_guard lock(c_->mu);
    return c_->closed;
  }
  size_t Size() const {
    std::lock_guard lock(c_->mu);
    return c_->q.size();
  }
  size_t Capacity() const { return c_->cap; }

 private:
  // An item, or the end of a closed channel, without waiting.
  bool TakeReady(Received<T>& r) {
    std::lock_guard lock(c_->mu);
    if (!c_->q.empty()) {
      r.status = ChanStatus::kOk;
      r.value = c_->Pop();
      return true;
    }
    if (c_->closed) {
      r.status = ChanStatus::kClosed;
      return true;
    }
    return false;
  }

  struct Core {
    explicit Core(size_t c) : cap(c) {}
    const size_t cap;
    std::mutex mu;
    std::condition_variable not_empty;
    std::condition_variable not_full;
    std::deque<T> q;
    bool closed = false;
    // Waiters on each side, so a hand-off to nobody skips the wake-up call.
    int senders_waiting = 0;
    int receivers_waiting = 0;

    // Both with mu held.
    void Push(T v) {
      q.push_back(std::move(v));
      if (receivers_waiting > 0) not_empty.notify_one();
    }
    T Pop() {
      T v = std::move(q.front());
      q.pop_front();
      if (senders_waiting > 0) not_full.notify_one();
      return v;
    }
  };

  // Registers a wake-up on the context for the duration of one blocking call.
  // The callback holds the core weakly: it may still run after the call returned.
  struct Waker {
    Waker(const std::shared_ptr<Core>& core, const Context& ctx) : ctx_(ctx) {
      std::weak_ptr<Core> weak = core;
      id_ = ctx.OnDone([weak] {
        if (auto c = weak.lock()) {
          std::lock_guard lock(c->mu);
          c->not_empty.notify_all();
          c->not_full.notify_all();
        }
      });
    }
    ~Waker() { ctx_.RemoveOnDone(id_); }
    const Context& ctx_;
    uint64_t id_;
  };

  std::shared_ptr<Core> c_;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(size_t capacity = 1) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace qm
