// Exclusive locks named by a lock-file path that hold between tasks of one
// process and between processes, taken around read-modify-write cycles of
// shared files. The lock file carries no data and is never deleted; holding
// its first byte is the signal. A crashed holder frees the lock.
#pragma once

#include <memory>
#include <string_view>

#include "base/context.h"
#include "base/error.h"

namespace qm::filelock {

// "file lock held": a lock attempt that does not wait found the lock taken.
extern const Error ErrLockHeld;

// A held lock. Release (or destruction) unlocks the file and closes it, then
// lets the next task of this process in. Only the first Release acts; it may
// be called from any task.
class Lock {
 public:
  Lock() = default;
  ~Lock() { Release(); }
  Lock(Lock&&) noexcept = default;
  Lock& operator=(Lock&& other) noexcept {
    if (this != &other) {
      Release();
      state_ = std::move(other.state_);
    }
    return *this;
  }
  Lock(const Lock&) = delete;
  Lock& operator=(const Lock&) = delete;

  void Release();
  void operator()() { Release(); }
  bool Held() const;

  struct State;

 private:
  explicit Lock(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Result<Lock> Acquire(const Context& ctx, std::string_view path);
  friend Result<Lock> TryAcquire(std::string_view path);
  std::shared_ptr<State> state_;
};

// Waits until the lock is held or ctx ends ("acquire file lock: context
// deadline exceeded"); a lock held elsewhere is retried every 20 ms. Errors
// other than "held" (a missing folder, no access) end the wait at once. The
// lock file's folder must exist.
Result<Lock> Acquire(const Context& ctx, std::string_view path);

// One attempt that never waits: ErrLockHeld when another task of this process
// or another process holds the lock.
Result<Lock> TryAcquire(std::string_view path);

}  // namespace qm::filelock
