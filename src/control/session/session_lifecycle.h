// The session lifecycle of one controller, cut along its jobs: where the
// session lives (SessionPlace), switching it (SessionSwitch: new, clear,
// resume, adopt), saving it (SessionSaves: snapshots, durable steps,
// autosave, conflict recovery, write authority) and tearing it down
// (SessionTeardown: close, destroy, removal, reconciliation), with the
// runtime generation it belongs to. The session's lock and turn gate are
// the shared core's. This owner builds the parts and hands them out; what
// they need of the rest of the controller goes through the small views of
// session_place.h.
//
//   SessionLifecycle life(opts, views, core);
//   life.construct();
//   if (Error e = life.switching().NewSession()) return e;
//   life.saves().Snapshot();
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/clock.h"
#include "base/context.h"
#include "control/session/generation_keeper.h"
#include "control/session/session_place.h"
#include "control/session/session_saves.h"
#include "control/session/session_switch.h"
#include "control/session/session_teardown.h"
#include "control/state/executor.h"
#include "control/state/session_core.h"
#include "extension/runtime.h"
#include "jobs/jobs.h"
#include "sessiontemp/sessiontemp.h"
#include "taskmonitor/store.h"

namespace qm::control {

class HookRunner;
class GuardianReviewer;

struct SessionLifecycleOptions {
  std::shared_ptr<::qm::control::Executor> Executor{};  // may be absent
  std::shared_ptr<HookRunner> Hooks{};
  std::shared_ptr<GuardianReviewer> Guardian{};
  std::shared_ptr<jobs::Manager> Jobs{};
  std::shared_ptr<taskmonitor::WriteStore> TaskStore{};
  sessiontemp::Manager SessionTemp{};  // a new one when none
  std::function<void()> Cleanup{};
  SessionRecoveredFunc OnSessionRecovered{};
  bool DisableColdResumePrune = false;
  std::string WorkspaceRoot{};
  std::string SessionDir{};
  std::string SessionPath{};
  std::string Label{};
  std::string ModelRef{};
  extension::RuntimeOwnerPtr RuntimeOwner{};
  uint64_t RuntimeGeneration = 0;
  ::qm::Clock* Clock = nullptr;  // the default clock when null
};

class SessionLifecycle {
 public:
  SessionLifecycle(SessionLifecycleOptions o, lifecycleViews views, SessionCore& core);
  SessionLifecycle(const SessionLifecycle&) = delete;
  SessionLifecycle& operator=(const SessionLifecycle&) = delete;

  // Construction's steps: temporary folders, checkpoints, jobs, the task recorder.
  void construct() { teardown_.construct(); }

  SessionPlace& place() { return place_; }
  const SessionPlace& place() const { return place_; }
  SessionSwitch& switching() { return switch_; }
  SessionSaves& saves() { return saves_; }
  const SessionSaves& saves() const { return saves_; }
  SessionTeardown& teardown() { return teardown_; }
  // The runtime generation this session's runtime belongs to.
  generationKeeper& generations() { return generations_; }
  const generationKeeper& generations() const { return generations_; }

 private:
  SessionPlace place_;
  generationKeeper generations_;
  SessionSaves saves_;
  SessionSwitch switch_;  // holds the teardown, built after it
  // Last: the session's own tasks end before the parts they use go.
  SessionTeardown teardown_;
};

}  // namespace qm::control
