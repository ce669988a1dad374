// The start-up reconciliation of a session folder, run in the background
// below normal priority so that the server answers before the walk over
// every saved session ends. A session opened before the walk reached it is
// reconciled first, on the opener's thread, and the walk then leaves it.
//
//   StartupReconciler r(dir, finisher, report);  // the walk starts
//   if (Error e = r.Ensure(path)) ...             // before path is read
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>

#include "base/error.h"
#include "store/reconcile.h"

namespace qm::control {

class StartupReconciler {
 public:
  // report hears a walk that failed (not one stopped early).
  using Report = std::function<void(const Error&)>;
  StartupReconciler(std::string folder, store::CleanupFinisher finisher, Report report);
  ~StartupReconciler();
  StartupReconciler(const StartupReconciler&) = delete;
  StartupReconciler& operator=(const StartupReconciler&) = delete;

  // What the walk guarantees for this session, done now unless already done.
  Error Ensure(std::string_view session_path);
  // Ends the walk at its next session and waits for it.
  void Stop();
  bool Finished() const { return finished_.load(); }

 private:
  void walk(const std::stop_token& stop);
  // A marker written by this process belongs to an operation still under
  // way here (a clear waiting for its jobs): it is not a crash's to finish.
  bool ownMarker(int64_t created_at_ms) const { return created_at_ms >= processStartMs_; }

  const std::string folder_;
  const store::CleanupFinisher finisher_;
  const Report report_;
  const int64_t processStartMs_;
  std::mutex mu_;                // held while one session is reconciled
  std::set<std::string> done_;  // canonical paths
  std::atomic<bool> finished_{false};
  std::jthread worker_;  // last: stops before what it reads goes
};

}  // namespace qm::control
