// A scripted host for the turn runner: it records what the runner asks of
// the session and answers from fields a test sets.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "control/turns/fake_services_test.h"
#include "control/goals/goal_turn.h"
#include "control/turns/turn_runner.h"
#include "event/recording_sink_test.h"

namespace qm::control::testfakes {

// The calls a fake took, one line each, in order.
class CallLog {
 public:
  void note(std::string s) {
    std::lock_guard l(mu_);
    lines_.push_back(std::move(s));
  }
  // Returns a copy made under the lock, so a test can walk the lines while a turn on another
  // thread still adds some.
  std::vector<std::string> Log() const {
    std::lock_guard l(mu_);
    return lines_;
  }
  void clearLog() {
    std::lock_guard l(mu_);
    lines_.clear();
  }

 private:
  // Mutable because Log is const and still has to lock it.
  mutable std::mutex mu_;
  std::vector<std::string> lines_;
};

// One object plays the task, queue and compose hosts. Only completions and inbox dispatches go to
// the call log, which fixes their relative order; other calls are counted, stored or ignored.
struct FakeTurnHost : turnTaskHost, turnQueueHost, turnComposeHost, CallLog {
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  // Must stay declared after sink: members are initialised in declaration order, and the tee is
  // built from it.
  std::shared_ptr<goalUsageTee> tee = std::make_shared<goalUsageTee>(sink);
  FakeMemory mem;
  std::shared_ptr<int> session = std::make_shared<int>(0);  // what keepAlive holds
  std::atomic<bool> writable{true};
  std::atomic<bool> draining{false};
  std::atomic<int> promptsCleared{0};
  std::atomic<int> idleCancels{0};
  std::atomic<int> dispatches{0};
  // This and the plain fields below have no lock, so they should be set before a turn runs on
  // another thread.
  std::string itemID;
  std::optional<int64_t> checkpoint;
  composeSettings settings;
  std::string jobsNote;
  mutable std::mutex mu;
  std::vector<Error> inboxDone;    // under mu
  std::function<void()> onFinish;  // runs in the finish step, the gate "finishing"

  // Shares ownership of session, so its use count shows a test whether something still holds the
  // host's session.
  std::shared_ptr<void> keepAlive() override { return session; }
  void emit(event::Event e) const override { sink->Emit(std::move(e)); }
  bool admitWritableInput() override { return writable; }
  bool rejectDraining() override { return draining; }
  Context turnBaseContext() override { return Background(); }
  Context callerTurnContext(const Context& parent) override { return parent; }
  // Follows the same flag as admitWritableInput, so a test that clears it makes both checks
  // refuse.
  Error ensureWriteAuthorityReady() override { return writable ? Error() : Error::New("not writable"); }
  void recordTurnCompletion() override { note("completion"); }
  void autosaveWhileRunning(const Context&) override {}
  void clearAutoRemember() override {}
  std::string activeInboxItemID() override { return itemID; }
  std::optional<int64_t> checkpointTurn(const guardedTurnCompletion&) const override { return checkpoint; }
  void onInboxTurnDone(const Error& err) override {
    {
      std::lock_guard l(mu);
      inboxDone.push_back(err);
    }
    // Runs after the error is stored and mu is released, so the callback can lock mu and find this
    // turn's entry in inboxDone.
    if (onFinish) onFinish();
  }
  void maybeDispatchInbox() override {
    ++dispatches;
    note("dispatch");
  }
  void cancelOpenPrompts() override { ++promptsCleared; }
  void cancelWhileIdle() override { ++idleCancels; }
  bool pendingPrompt() const override { return false; }
  int runningJobs() const override { return 0; }
  // Hands out the environment once: the copy keeps it while the stored one is cleared. The
  // languages and plan mode stay for later turns.
  composeSettings takeComposeSettings() override {
    composeSettings out = settings;
    settings.environment.clear();
    return out;
  }
  // Fixed, whatever settings holds; ComposeSynthetic reads its languages from here.
  std::pair<std::string, std::string> languages() const override { return {"auto", "auto"}; }
  // The cast lets a const method hand out a mutable fake, which is valid as long as the host
  // itself was not created const.
  MemoryServices& memory() const override { return const_cast<FakeMemory&>(mem); }
  // Empties the note as it returns it, so a second composition gets no background-jobs block.
  std::string takeBackgroundJobsNote() override { return std::exchange(jobsNote, ""); }
  bool planMode() const override { return settings.planMode; }
  std::string agentPreset() const override { return "balanced"; }
  goalUsageTee& usageTee() const override { return *tee; }
  std::vector<provider::Message> history() const override { return {}; }
};

}  // namespace qm::control::testfakes
