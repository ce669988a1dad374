// Context: cancellation with a cause, a deadline and typed values, passed down
// calls by value (a cheap shared handle). Child contexts end with their parent.
#pragma once

#include <any>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qm {

// "context canceled" and "context deadline exceeded", compared with Is.
extern const Error& kCanceled;
extern const Error& kDeadlineExceeded;

// A key for a typed context value; its address is its identity.
template <class T>
struct ContextKey {
  const char* name;
};

namespace detail {
struct CancelState;
struct ContextNode;
}  // namespace detail

class Context {
 public:
  // The background context: never done, no values.
  Context();

  bool Done() const;
  // kCanceled or kDeadlineExceeded once done, else empty.
  Error Err() const;
  // The cause given to cancel (or Err() when none was given).
  Error Cause() const;
  std::optional<Time> Deadline() const;

  // Blocks until done; WaitFor returns Done() after at most d of real time.
  void Wait() const;
  bool WaitFor(Duration d) const;

  // Runs fn once when the context ends (at once if it already has). The id
  // removes it; removal after it ran is harmless.
  uint64_t OnDone(std::function<void()> fn) const;
  void RemoveOnDone(uint64_t id) const;

  template <class T>
  const T* Value(const ContextKey<T>& key) const {
    const std::any* v = Lookup(&key);
    return v ? std::any_cast<T>(v) : nullptr;
  }

  // Identity of the cancellation scope (tests and diagnostics).
  bool SameScope(const Context& other) const;

 private:
  explicit Context(std::shared_ptr<const detail::ContextNode> node) : node_(std::move(node)) {}
  const std::any* Lookup(const void* key) const;
  std::shared_ptr<const detail::ContextNode> node_;

  friend class CancelFunc;
  friend std::pair<Context, class CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock* clock);
  friend Context WithoutCancel(const Context& parent);
  friend Context WithAnyValue(const Context& parent, const void* key, std::any value);
};

// Cancels its context with an optional cause; safe to call many times and from any thread.
class CancelFunc {
 public:
  CancelFunc() = default;
  void operator()(Error cause = Error()) const;

 private:
  explicit CancelFunc(std::shared_ptr<detail::CancelState> s) : state_(std::move(s)) {}
  std::shared_ptr<detail::CancelState> state_;
  friend std::pair<Context, CancelFunc> WithCancel(const Context& parent);
  friend std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock* clock);
};

inline Context Background() { return Context(); }
std::pair<Context, CancelFunc> WithCancel(const Context& parent);
// The deadline is measured on clock (DefaultClock() when null).
std::pair<Context, CancelFunc> WithDeadline(const Context& parent, Time deadline, Clock* clock = nullptr);
std::pair<Context, CancelFunc> WithTimeout(const Context& parent, Duration d, Clock* clock = nullptr);
// Keeps the parent's values but not its cancellation or deadline.
Context WithoutCancel(const Context& parent);

Context WithAnyValue(const Context& parent, const void* key, std::any value);
template <class T>
Context WithValue(const Context& parent, const ContextKey<T>& key, T value) {
  return WithAnyValue(parent, &key, std::any(std::move(value)));
}

// Sleeps d on clock; false when ctx ended first.
bool Sleep(const Context& ctx, Duration d, Clock* clock = nullptr);

}  // namespace qm
