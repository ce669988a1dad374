// Recovery of the window's web view when its renderer process exits or
// stops responding: the page is reloaded, at most one reload is under way,
// none starts within 30 s of the last one's start, and a reload that has not
// completed within 30 s counts as failed. Each failure and the outcome of
// each recovery becomes a diagnostic for an optional process-wide observer.
// This part knows no web engine: the window's engine calls the three
// handlers and gives the reload.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>

#include "base/clock.h"
#include "base/error.h"

namespace qm::platform {

// Which process failed, numbered as the WebView2 failure kinds.
enum ProcessFailedKind : int32_t {
  kBrowserProcessExited = 0,
  kRenderProcessExited = 1,
  kRenderProcessUnresponsive = 2,
  kUnknownProcessExited = 9,
};

inline constexpr std::string_view kRecoveryNotApplicable = "not_applicable";
inline constexpr std::string_view kReloadSucceeded = "reload_succeeded";
inline constexpr std::string_view kReloadFailed = "reload_failed";

struct ProcessFailedDiagnostic {
  int32_t Kind = kUnknownProcessExited;
  int32_t Reason = 0;
  bool ReasonAvailable = false;
  int32_t ExitCode = 0;
  bool ExitCodeAvailable = false;
  std::string ProcessDescription;
  std::string FailureSourceModule;
  std::string Recovery = std::string(kRecoveryNotApplicable);
};

using ProcessFailedObserver = std::function<void(const ProcessFailedDiagnostic&)>;
// The process-wide observer (none by default); null clears it.
void SetProcessFailedObserver(ProcessFailedObserver fn);
// Calls the observer, outside the slot's lock; whether there was one.
bool notifyProcessFailedObserver(const ProcessFailedDiagnostic& d);

// One recovery at a time, with a cooldown between starts and a watchdog per
// recovery. Every way of finishing takes the payload exactly once.
template <class T>
class quillmotRecoveryState {
 public:
  explicit quillmotRecoveryState(Clock& clock) : clock_(clock) {}
  ~quillmotRecoveryState() {
    std::shared_ptr<Timer> t;
    {
      std::lock_guard lock(mu_);
      t = std::move(timer_);
    }
    if (t) t->Stop();
  }

  bool begin(Time now, Duration cooldown, Duration timeout, std::function<void(T)> onTimeout, const T& payload) {
    std::lock_guard lock(mu_);
    if (pending_) return false;
    if (last_ != Time() && now - last_ < cooldown) return false;
    last_ = now;
    pending_ = payload;
    navigationID_ = 0;
    navigationBound_ = false;
    if (timeout > Duration::zero() && onTimeout) {
      timer_ = clock_.AfterFunc(timeout, [this, onTimeout = std::move(onTimeout)] {
        if (auto p = finish()) onTimeout(std::move(*p));
      });
    }
    return true;
  }

  bool hasPending() {
    std::lock_guard lock(mu_);
    return pending_.has_value();
  }

  bool bindNavigation(uint64_t id) {
    std::lock_guard lock(mu_);
    if (!pending_ || navigationBound_) return false;
    navigationID_ = id;
    navigationBound_ = true;
    return true;
  }

  std::optional<T> completeNavigation(uint64_t id) {
    std::unique_lock lock(mu_);
    if (!pending_ || !navigationBound_ || navigationID_ != id) return std::nullopt;
    return finishLocked(lock);
  }

  std::optional<T> finish() {
    std::unique_lock lock(mu_);
    if (!pending_) return std::nullopt;
    return finishLocked(lock);
  }

 private:
  // Takes the payload, clears the recovery, unlocks, then stops the old watchdog.
  std::optional<T> finishLocked(std::unique_lock<std::mutex>& lock) {
    std::optional<T> out = std::move(pending_);
    pending_.reset();
    navigationID_ = 0;
    navigationBound_ = false;
    std::shared_ptr<Timer> t = std::move(timer_);
    lock.unlock();
    if (t) t->Stop();
    return out;
  }

  Clock& clock_;
  std::mutex mu_;
  std::optional<T> pending_;
  uint64_t navigationID_ = 0;
  bool navigationBound_ = false;
  Time last_{};
  std::shared_ptr<Timer> timer_;
};

inline constexpr auto kRecoveryCooldown = std::chrono::seconds(30);
inline constexpr auto kRecoveryWatchdog = std::chrono::seconds(30);

// The web view's side of the recovery: its three handlers. Errors go to the
// error callback and never end the program.
class RendererRecovery {
 public:
  using ShellCallback = std::function<void()>;
  RendererRecovery(Clock& clock, std::function<void(Error)> onError)
      : clock_(clock), onError_(std::move(onError)), processRecovery(clock) {}

  // A process failed; reload reloads the page.
  void ProcessFailed(ProcessFailedDiagnostic d, const std::function<Error()>& reload, const ShellCallback& shell);
  // A navigation starts; its id, or why it could not be read.
  void NavigationStarting(const std::function<Result<uint64_t>()>& id);
  // A navigation completed: its id and whether it succeeded.
  void NavigationCompleted(const std::function<Result<uint64_t>()>& id, const std::function<Result<bool>()>& succeeded,
                           const ShellCallback& shell);

  bool beginFailedRendererRecovery(Time now, const ProcessFailedDiagnostic& d);
  void handleFailedRendererRecovery(Time now, const std::function<Error()>& reload, ProcessFailedDiagnostic d);
  std::optional<ProcessFailedDiagnostic> completeFailedRendererRecovery(const std::function<Result<uint64_t>()>& id,
                                                                        const std::function<Result<bool>()>& succeeded);
  std::optional<ProcessFailedDiagnostic> finishFailedRendererRecovery(std::string_view outcome);

 private:
  void report(Error e) {
    if (onError_) onError_(std::move(e));
  }

  Clock& clock_;
  std::function<void(Error)> onError_;
  quillmotRecoveryState<ProcessFailedDiagnostic> processRecovery;
};

}  // namespace qm::platform
