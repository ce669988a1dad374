// The session lifecycle's parts, built over one place.
#include "control/session/session_lifecycle.h"

namespace qm::control {

// Members are built in the order the class declares them. The switch takes a reference to
// teardown_ before that exists, so its constructor may store the reference but must not use it.
// Options shared by several parts are copied; only the two callbacks with a single user are moved.
// Moving Hooks or Jobs into the switch would leave the teardown with a null pointer.
SessionLifecycle::SessionLifecycle(SessionLifecycleOptions o, lifecycleViews views, SessionCore& core)
    : place_(core, {.Path = o.SessionPath,
                    .Dir = o.SessionDir,
                    .Label = o.Label,
                    .OnRecovered = std::move(o.OnSessionRecovered)}),
      generations_(o.RuntimeOwner, o.RuntimeGeneration),
      saves_({.Executor = o.Executor, .Guardian = o.Guardian, .Jobs = o.Jobs, .ModelRef = o.ModelRef, .Clock = o.Clock},
             place_, views, core),
      switch_({.Executor = o.Executor,
               .Hooks = o.Hooks,
               .Guardian = o.Guardian,
               .Jobs = o.Jobs,
               .DisableColdResumePrune = o.DisableColdResumePrune,
               .WorkspaceRoot = o.WorkspaceRoot,
               .ModelRef = o.ModelRef,
               .Clock = o.Clock},
              place_, saves_, teardown_, views, core),
      teardown_({.Hooks = o.Hooks,
                 .Jobs = o.Jobs,
                 .TaskStore = o.TaskStore,
                 .SessionTemp = o.SessionTemp,
                 .Cleanup = std::move(o.Cleanup),
                 .WorkspaceRoot = o.WorkspaceRoot,
                 .Clock = o.Clock},
                place_, views, core) {}

}  // namespace qm::control
