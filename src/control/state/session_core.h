// The state one session's components share and lock themselves: the session
// lock, the turn gate (whether a turn runs, hands over or is being
// cancelled, whether a session change is under way, whether the session is
// closed), the running turn's cancel and the turn count, the sink every
// component emits through, and the task group the session's turns and
// short-lived work run on.
//
//   SessionCore core(sink);
//   if (Error e = core.beginChange()) return e;  // refused while a turn runs
//   ...
//   core.endChange();
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <utility>

#include "base/context.h"
#include "base/error.h"
#include "base/task_group.h"
#include "control/state/turn_types.h"
#include "event/sink.h"

namespace qm::control {

class SessionCore {
 public:
  explicit SessionCore(event::SinkPtr sink);
  SessionCore(const SessionCore&) = delete;
  SessionCore& operator=(const SessionCore&) = delete;

  // The session lock. A component holds it over its own state where that
  // state must not change between a look at the gate and its use.
  [[nodiscard]] std::unique_lock<std::mutex> lock() const { return std::unique_lock(mu_); }

  // ---- The turn gate; the Locked calls with lock() held ----
  // The turn runner moves its turns through these; everyone else uses the
  // operations below.
  turnGate& gateLocked() { return gate_; }
  const turnGate& gateLocked() const { return gate_; }
  CancelFunc& turnCancelLocked() { return cancel_; }
  // The number of the last turn the prompt-submit hooks saw.
  int64_t& turnCountLocked() { return turn_; }

  // A copy of the gate.
  turnGate gate() const;
  bool closed() const;
  // A session change begins: refused with ErrTurnRunning while a turn runs
  // or hands over, with ErrSessionChangeInProgress during another change.
  Error beginChange();
  void endChange();
  // Closes the gate for good (lock held): whether a turn was running, and
  // then its cancel, not yet called.
  std::pair<bool, CancelFunc> closeLocked();
  // Runs fn with the lock held while a turn runs and the session is neither
  // closed nor changing; false without running it otherwise, else fn's answer.
  bool whileTurnRuns(const std::function<bool()>& fn) const;
  // What the running turn did could not be written: the turn stops and ends
  // with err (its first such failure), not as a stop the user asked for.
  // False when no turn runs to take it.
  bool failTurn(Error err);
  // Lock held: the failure the ending turn takes as its error, if any.
  Error takeTurnFailureLocked() { return std::exchange(failure_, Error()); }

  // ---- The sink ----
  event::SinkPtr sink() const;
  // None: events go nowhere.
  void setSink(event::SinkPtr sink);
  // Lock held: for a step that rewraps the sink it reads.
  event::SinkPtr& sinkLocked() { return sink_; }
  void emit(event::Event e) const;
  void notice(event::Level level, std::string text, std::string code = "", std::string audience = "") const;

  // ---- The session's tasks: turns, their autosave and short-lived work ----
  TaskGroup& tasks() { return tasks_; }

  // ---- The owner whose lifetime the session's tasks follow ----
  // Set once, before the session is shared.
  void setOwner(std::weak_ptr<void> owner) { owner_ = std::move(owner); }
  // Null once the owner is gone.
  std::shared_ptr<void> keepAlive() const { return owner_.lock(); }
  const std::weak_ptr<void>& owner() const { return owner_; }
  // Runs work on the tasks with the owner held until it ends; false after close.
  bool goHeld(std::function<void()> work);
  // Runs fn on the tasks (under ctx) while the owner lives, then after; false after close.
  bool goWhileAlive(const Context& ctx, std::function<void(const Context&)> fn, std::function<void()> after);
  // Runs fn on the tasks while the owner lives, holding it while fn runs.
  void goIfAlive(std::function<void(const Context&)> fn);
  // Emits through the sink while the owner lives; safe to keep past it.
  std::function<void(event::Event)> emitterWhileAlive() const;
  // Runs fn after delay unless the tasks close first or the owner is gone.
  void later(Duration delay, std::function<void()> fn);
  // fn bound to the owner: it answers fallback once the owner is gone.
  template <typename R>
  std::function<R()> whileAlive(std::function<R()> fn, R fallback = R()) const {
    return [owner = owner_, fn = std::move(fn), fallback = std::move(fallback)] {
      auto hold = owner.lock();
      return hold ? fn() : fallback;
    };
  }

 private:
  mutable std::mutex mu_;
  turnGate gate_;
  CancelFunc cancel_;
  Error failure_;
  int64_t turn_ = 0;
  event::SinkPtr sink_;
  TaskGroup tasks_;
  std::weak_ptr<void> owner_;
};

}  // namespace qm::control
