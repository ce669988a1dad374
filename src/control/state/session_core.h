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
#include <mutex>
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

  // ---- The sink ----
  event::SinkPtr sink() const;
  // None: events go nowhere.
  void setSink(event::SinkPtr sink);
  // Lock held: for a step that rewraps the sink it reads.
  event::SinkPtr& sinkLocked() { return sink_; }
  void emit(event::Event e) const;

  // ---- The session's tasks: turns, their autosave and short-lived work ----
  TaskGroup& tasks() { return tasks_; }

 private:
  mutable std::mutex mu_;
  turnGate gate_;
  CancelFunc cancel_;
  int64_t turn_ = 0;
  event::SinkPtr sink_;
  TaskGroup tasks_;
};

}  // namespace qm::control
