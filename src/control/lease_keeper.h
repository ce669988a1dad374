// The pane's session lease keeper: it holds the cross-process lease of the
// transcript the pane's controller writes, binds it to the controller's
// session as its write authority, follows the session onto recovery
// branches, and gives the lease back when the pane closes.
//
//   SessionLeaseKeeper keeper;
//   if (Error e = keeper.Rebind(path)) return SessionInUseMessage(e);
//   keeper.BindControllerAuthority(api);
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "base/task_group.h"
#include "control/session_api.h"
#include "store/lease.h"

namespace qm::control {

class SessionLeaseKeeper : public std::enable_shared_from_this<SessionLeaseKeeper> {
 public:
  SessionLeaseKeeper() = default;
  ~SessionLeaseKeeper();
  SessionLeaseKeeper(const SessionLeaseKeeper&) = delete;
  SessionLeaseKeeper& operator=(const SessionLeaseKeeper&) = delete;

  // Holds the lease of path (a blank path releases); the same path in
  // another spelling changes nothing. A failure keeps the previous lease.
  Error Rebind(std::string_view path);
  // The session's saves need the held lease from now on (the pane's controller).
  Error BindControllerAuthority(const SessionAPIPtr& controller);
  // The controller's session-recovered function: the lease follows the
  // session onto its recovery branch; the old lease is released on its own task.
  Error HandleSessionRecovered(const SessionRecoveryInfo& info);
  void Release();
  void WaitForRetiredLeases();
  std::string HeldPath() const;
  store::SessionLeasePtr Lease() const;

 private:
  struct signal {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
    void fire();
    void wait();
  };
  void releaseLocked();

  mutable std::mutex mu_;
  store::SessionLeasePtr lease_;
  SessionAPIPtr controller_;
  std::vector<std::shared_ptr<signal>> retired_;
  TaskGroup releases_;  // last: a release ends before the keeper goes
};

// The refusal text when another window or process holds the session.
std::string SessionInUseMessage(const Error& err);
// The refusal text of a session that cannot be taken: its folder refuses
// writes ("<folder> is read-only", "<folder> is full"), or another window or
// process holds it (with what to do about it).
std::string SessionRefusalMessage(const Error& err);
// Re-takes a lease this process left behind when err says the holder is this process.
Result<store::SessionLeasePtr> reclaimOwnSessionLease(std::string_view path, const Error& err);

}  // namespace qm::control
