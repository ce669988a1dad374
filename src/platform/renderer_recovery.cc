/*
 * Turns process failures into diagnostics for one process-wide observer and reloads the page when
 * the renderer failed. A failure starts a recovery, the next navigation to start is bound to it by
 * id, and the completion of that same id ends it. A failed reload call or the watchdog can end it
 * first; whichever comes first takes the diagnostic, so an outcome is told once.
 */
#include "platform/renderer_recovery.h"

#include <shared_mutex>

namespace qm::platform {

namespace {

std::shared_mutex& observerMu() {
  static std::shared_mutex mu;
  return mu;
}
ProcessFailedObserver& observerSlot() {
  static ProcessFailedObserver slot;
  return slot;
}

}  // namespace

void SetProcessFailedObserver(ProcessFailedObserver fn) {
  std::unique_lock lock(observerMu());
  observerSlot() = std::move(fn);
}

bool notifyProcessFailedObserver(const ProcessFailedDiagnostic& d) {
  ProcessFailedObserver fn;
  {
    std::shared_lock lock(observerMu());
    // Calling a copy after unlocking lets an observer replace or clear itself without deadlock.
    fn = observerSlot();
  }
  if (!fn) return false;
  fn(d);
  return true;
}

bool RendererRecovery::beginFailedRendererRecovery(Time now, const ProcessFailedDiagnostic& d) {
  return processRecovery.begin(
      now, kRecoveryCooldown, kRecoveryWatchdog,
      [](ProcessFailedDiagnostic p) {
        p.Recovery = std::string(kReloadFailed);
        notifyProcessFailedObserver(p);
      },
      d);
}

std::optional<ProcessFailedDiagnostic> RendererRecovery::finishFailedRendererRecovery(std::string_view outcome) {
  auto d = processRecovery.finish();
  if (d) d->Recovery = std::string(outcome);
  return d;
}

void RendererRecovery::handleFailedRendererRecovery(Time now, const std::function<Error()>& reload,
                                                    ProcessFailedDiagnostic d) {
  // Refused while a recovery is pending or within the cooldown: after a start at 0 s, a failure at
  // 20 s is refused even if the first recovery has finished, while one at 30 s may start. The
  // recovery must begin before the reload, so that a navigation starting inside reload() finds it
  // pending.
  if (!beginFailedRendererRecovery(now, d)) {
    d.Recovery = std::string(kRecoveryNotApplicable);
    notifyProcessFailedObserver(d);
    return;
  }
  Error err = reload ? reload() : Errorf("no reload");
  if (!err) return;
  // Empty when the watchdog or a completion has already taken the diagnostic; the error is still
  // reported below.
  if (auto done = finishFailedRendererRecovery(kReloadFailed)) notifyProcessFailedObserver(*done);
  report(Wrap(err, "reload failed WebView2 renderer"));
}

std::optional<ProcessFailedDiagnostic> RendererRecovery::completeFailedRendererRecovery(
    const std::function<Result<uint64_t>()>& id, const std::function<Result<bool>()>& succeeded) {
  auto nav = id();
  if (!nav) {
    report(Wrap(nav.error(), "read WebView2 completed navigation ID"));
    return std::nullopt;
  }
  // Another navigation's id yields nothing and leaves the recovery pending.
  auto d = processRecovery.completeNavigation(*nav);
  if (!d) return std::nullopt;
  auto ok = succeeded();
  if (!ok) {
    report(Wrap(ok.error(), "read WebView2 renderer reload outcome"));
    // The diagnostic is already taken from the state, so an unreadable outcome has to be settled
    // here, as a failure.
    d->Recovery = std::string(kReloadFailed);
  } else {
    d->Recovery = std::string(*ok ? kReloadSucceeded : kReloadFailed);
  }
  return d;
}

void RendererRecovery::ProcessFailed(ProcessFailedDiagnostic d, const std::function<Error()>& reload,
                                     const ShellCallback& shell) {
  // A browser process exit is told before the shell callback runs, other failures after it.
  if (d.Kind == kBrowserProcessExited) notifyProcessFailedObserver(d);
  if (shell) shell();
  if (d.Kind == kRenderProcessExited || d.Kind == kRenderProcessUnresponsive) {
    handleFailedRendererRecovery(clock_.Now(), reload, std::move(d));
    return;
  }
  if (d.Kind != kBrowserProcessExited) notifyProcessFailedObserver(d);
}

void RendererRecovery::NavigationStarting(const std::function<Result<uint64_t>()>& id) {
  // Without a pending recovery the id is not even read, so ordinary navigations cannot raise read
  // errors here.
  if (!processRecovery.hasPending()) return;
  auto nav = id();
  if (!nav) {
    report(Wrap(nav.error(), "read WebView2 reload navigation ID"));
    return;
  }
  (void)processRecovery.bindNavigation(*nav);
}

void RendererRecovery::NavigationCompleted(const std::function<Result<uint64_t>()>& id,
                                           const std::function<Result<bool>()>& succeeded, const ShellCallback& shell) {
  if (auto d = completeFailedRendererRecovery(id, succeeded)) notifyProcessFailedObserver(*d);
  if (shell) shell();
}

}  // namespace qm::platform
