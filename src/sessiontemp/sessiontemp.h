// Per-session scratch folders under the system's temporary folder. A Manager
// creates its folder on the first lease, replaces it when the conversation
// changes, and deletes it once the last owner has let go and no command still
// holds a lease. Each folder holds a locked ".owner.lock", so a later start of
// the program can tell live folders from leftovers; once per process the
// leftovers whose owner is gone are removed (those without an owner lock once
// they are a day old).
//
// Manager and Lease are handles: a default-constructed one is "none", and
// every operation on none is harmless.
#pragma once

#include <memory>
#include <string>

#include "base/context.h"
#include "base/error.h"

namespace qm::sessiontemp {

// Every Acquire failure wraps this: "session temporary directory unavailable: ...".
extern const Error ErrUnavailable;

// The name prefix of every session folder.
inline constexpr std::string_view kDirPrefix = "quillmot-session-tmp-";
inline constexpr std::string_view kOwnerLockName = ".owner.lock";

class Lease;
struct ManagerOptions;

class Manager {
 public:
  Manager() = default;
  explicit operator bool() const { return state_ != nullptr; }
  bool operator==(const Manager& other) const { return state_ == other.state_; }

  // Adds an owner unless sealed.
  void Retain() const;
  // Removes an owner; the last one seals the manager for good and retires the
  // current folder (deleted once its leases are back).
  void Release() const;
  // Retires the current folder, so the next Acquire makes a fresh one.
  void Rotate() const;
  // Leases the current folder, creating it when there is none. Fails while
  // the manager has no owner or is sealed.
  Result<Lease> Acquire() const;
  // The current folder, or "" (nothing is created).
  std::string Dir() const;
  bool Sealed() const;
  int Owners() const;

  struct State;

 private:
  explicit Manager(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend Manager newManager(ManagerOptions options);
  std::shared_ptr<State> state_;
};

// A manager with no owner. The first call of the process first removes stale
// leftovers from the temporary folder (the scan blocks the caller).
Manager New();

class Lease {
 public:
  Lease() = default;
  // The leased folder, "" on none.
  std::string Dir() const;
  // Gives the lease back; only the first call of a lease and its copies acts.
  void Release() const;

  struct State;

 private:
  explicit Lease(std::shared_ptr<State> s) : state_(std::move(s)) {}
  friend class Manager;
  std::shared_ptr<State> state_;
};

// The context carrying manager (an empty manager is not attached).
Context WithManager(const Context& ctx, Manager manager);
// The manager carried by ctx, or none. Tools prefer it over their own.
Manager FromContext(const Context& ctx);

}  // namespace qm::sessiontemp
