/*
 * Finishes interrupted removals across a session folder on a worker thread, while Ensure does the
 * same for a single session on its caller's thread. Both enter the canonical path in one set under
 * one mutex, so whichever comes first does the work and the other skips it. Neither touches
 * markers dated at or after the recorded process start.
 */
#include "control/session/startup_reconcile.h"

#include <chrono>

#include "base/clock.h"
#include "platform/thread_priority.h"
#include "store/layout.h"

namespace qm::control {

namespace {

// Fixed at the first call, made by the first reconciler built; later ones compare markers with
// that same moment.
int64_t processStartMs() {
  static const int64_t at =
      std::chrono::duration_cast<std::chrono::milliseconds>(DefaultClock().Now().time_since_epoch()).count();
  return at;
}

}  // namespace

StartupReconciler::StartupReconciler(std::string folder, store::CleanupFinisher finisher, Report report)
    : folder_(std::move(folder)),
      finisher_(std::move(finisher)),
      report_(std::move(report)),
      processStartMs_(processStartMs()) {
  worker_ = std::jthread([this](std::stop_token stop) { walk(stop); });
}

StartupReconciler::~StartupReconciler() { Stop(); }

void StartupReconciler::Stop() {
  worker_.request_stop();
  // The worker may reach Stop through its own callbacks, and a thread cannot join itself.
  if (worker_.joinable() && worker_.get_id() != std::this_thread::get_id()) worker_.join();
}

void StartupReconciler::walk(const std::stop_token& stop) {
  platform::LowerCurrentThreadPriority();
  auto r = store::ReconcileCleanupPending(
      folder_, finisher_,
      [&](const std::string& path, int64_t created_at, const std::function<Result<>()>& step) -> Result<> {
        // Returns before the path is entered as done, so a session skipped here is still open to
        // Ensure.
        if (stop.stop_requested() || ownMarker(created_at)) return Ok();
        std::lock_guard lock(mu_);
        if (!done_.insert(store::CanonicalSessionPath(path)).second) return Ok();
        return step();
      });
  finished_.store(true);
  if (!r && !stop.stop_requested() && report_) report_(r.error());
}

Error StartupReconciler::Ensure(std::string_view session_path) {
  if (finished_.load()) return Error();
  // Also waits while the walk is busy with a session, so the caller never reads files halfway
  // through their removal.
  std::lock_guard lock(mu_);
  if (!done_.insert(store::CanonicalSessionPath(session_path)).second) return Error();
  auto r = store::ReconcileSession(
      session_path, finisher_,
      [&](const std::string&, int64_t created_at, const std::function<Result<>()>& step) -> Result<> {
        return ownMarker(created_at) ? Ok() : step();
      });
  return r ? Error() : r.error();
}

}  // namespace qm::control
