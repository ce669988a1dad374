/*
 * Plays failures of web view processes against a recovery that runs on a fake clock, so its 30 s
 * limits pass without waiting. A view feeds failures and navigation events in and counts the
 * callbacks that come back, while an observed turns the diagnostics sent to the process-wide
 * observer into "kind:recovery" strings. The tests compare those strings in order, so an outcome
 * reported twice or too early shows up as well as a missing one.
 */
#include "platform/renderer_recovery.h"

#include <gtest/gtest.h>

#include <vector>

namespace qm::platform {
namespace {

// Records what the observer hears; cleared again when the test ends.
struct observed {
  observed() {
    // The callback holds this, so the object must stay where it was built until its destructor
    // clears the observer.
    SetProcessFailedObserver([this](const ProcessFailedDiagnostic& d) {
      std::lock_guard lock(mu);
      seen.push_back(d);
    });
  }
  ~observed() { SetProcessFailedObserver(nullptr); }
  std::vector<std::string> outcomes() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& d : seen) out.push_back(std::to_string(d.Kind) + ":" + d.Recovery);
    return out;
  }
  std::mutex mu;
  std::vector<ProcessFailedDiagnostic> seen;
};

struct view {
  explicit view(Clock& c) : recovery(c, [this](Error e) { errors.push_back(e.Message()); }) {}
  void fail(int32_t kind) {
    ProcessFailedDiagnostic d;
    d.Kind = kind;
    // The reload's result decides the path: with reloadError left empty the reload counts as
    // started and its outcome waits for a navigation, otherwise the failure is reported at once.
    recovery.ProcessFailed(d, [this]() -> Error {
      ++reloads;
      return reloadError;
    }, [this] { ++shellCalls; });
  }
  void start(uint64_t id) {
    recovery.NavigationStarting([id]() -> Result<uint64_t> { return id; });
  }
  void complete(uint64_t id, bool ok) {
    recovery.NavigationCompleted([id]() -> Result<uint64_t> { return id; }, [ok]() -> Result<bool> { return ok; },
                                 [this] { ++completions; });
  }
  RendererRecovery recovery;
  std::vector<std::string> errors;
  Error reloadError;
  int reloads = 0, shellCalls = 0, completions = 0;
};

TEST(RendererRecovery, AReloadIsBoundToTheFirstNavigationAndEndsWithItsOutcome) {
  for (bool ok : {true, false}) {
    FakeClock clock;
    observed obs;
    view v(clock);
    v.fail(kRenderProcessExited);
    EXPECT_EQ(v.reloads, 1);
    v.complete(7, true);  // completes before any navigation was bound: ignored
    EXPECT_TRUE(obs.outcomes().empty());
    v.start(8);
    v.start(9);  // only the first binds
    v.complete(9, true);
    EXPECT_TRUE(obs.outcomes().empty());
    v.complete(8, ok);
    EXPECT_EQ(obs.outcomes(), (std::vector<std::string>{ok ? "1:reload_succeeded" : "1:reload_failed"}));
    EXPECT_EQ(v.completions, 3) << "the shell hears every completion";
    // 31 s is past the 30 s limit, so a watchdog still armed would add a second outcome here.
    clock.Advance(std::chrono::seconds(31));
    EXPECT_EQ(obs.outcomes().size(), 1u) << "the finished recovery leaves the watchdog nothing";
  }
}

TEST(RendererRecovery, TheCooldownCountsFromTheLastStartAndTheWatchdogFailsAHungReload) {
  FakeClock clock;
  observed obs;
  view v(clock);
  v.fail(kRenderProcessUnresponsive);
  clock.Advance(std::chrono::seconds(10));
  v.fail(kRenderProcessExited);  // pending: refused
  EXPECT_EQ(v.reloads, 1);
  // 10 s + 20 s puts the clock 30 s after the first failure but only 20 s after the refused one.
  // Had the refusal restarted the cooldown, the next failure would be refused too.
  clock.Advance(std::chrono::seconds(20));
  EXPECT_EQ(obs.outcomes(), (std::vector<std::string>{"1:not_applicable", "2:reload_failed"}))
      << "the reload never completed: failed after 30 s";
  // Exactly 30 s after the previous start: accepted.
  v.fail(kRenderProcessExited);
  EXPECT_EQ(v.reloads, 2);
  v.start(1);
  v.complete(1, true);
  clock.Advance(std::chrono::seconds(10));
  v.fail(kRenderProcessExited);  // finished already, but within 30 s of its start
  EXPECT_EQ(v.reloads, 2);
  EXPECT_EQ(obs.outcomes().back(), "1:not_applicable");
}

TEST(RendererRecovery, OtherProcessesAndAFailedReloadAreReportedWithoutARetry) {
  FakeClock clock;
  observed obs;
  view v(clock);
  v.fail(5);  // a GPU process, say: reported after the shell's callback
  EXPECT_EQ(v.shellCalls, 1);
  EXPECT_EQ(v.reloads, 0);
  v.reloadError = Errorf("no view");
  v.fail(kRenderProcessExited);
  EXPECT_EQ(obs.outcomes(), (std::vector<std::string>{"5:not_applicable", "1:reload_failed"}));
  EXPECT_EQ(v.errors, (std::vector<std::string>{"reload failed WebView2 renderer: no view"}));
  // A failed navigation-id read is reported and leaves the recovery pending.
  clock.Advance(std::chrono::seconds(30));
  v.reloadError = Error();
  v.fail(kRenderProcessExited);
  v.recovery.NavigationStarting([]() -> Result<uint64_t> { return Failf("gone"); });
  EXPECT_EQ(v.errors.back(), "read WebView2 reload navigation ID: gone");
  // No navigation was bound, so even ID 0 must not match: the count stays at the two outcomes from
  // before.
  v.complete(0, true);
  EXPECT_EQ(obs.outcomes().size(), 2u);

  // Cleared before obs goes out of scope, to show that a notification without an observer returns
  // false; the destructor's second clearing changes nothing.
  SetProcessFailedObserver(nullptr);
  EXPECT_FALSE(notifyProcessFailedObserver(ProcessFailedDiagnostic{}));
  ProcessFailedDiagnostic d;
  EXPECT_EQ(d.Kind, kUnknownProcessExited);
  EXPECT_FALSE(d.ReasonAvailable);
  EXPECT_FALSE(d.ExitCodeAvailable);
  EXPECT_EQ(d.Recovery, "not_applicable");
}

}  // namespace
}  // namespace qm::platform
