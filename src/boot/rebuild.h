// Replacing a pane's runtime while its conversation goes on: what moves from
// the old controller to the new one (transcript under the new system prompt,
// session file, modes, a running goal, granted authorisations, Auto Guard and
// lifecycle state), and the full rebuild that builds the replacement,
// migrates the session, arms the old generation's drain cancels and then
// publishes the new generation.
//
//   auto built = boot::rebuildWithPrevious(ctx, old, nullptr, opts);
//   if (!built) return built.error();  // the old runtime still serves
//   ... swap built->Controller in, then close old ...
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "boot/build.h"
#include "control/controller.h"
#include "control/session_api.h"
#include "extension/plan.h"
#include "extension/runtime.h"
#include "extension_sidecar/manager.h"
#include "provider/provider.h"

namespace qm::boot {

// The controller state a rebuild carries over.
struct RuntimeMigration {
  std::string SessionPath;
  std::vector<provider::Message> History;
  std::vector<std::string> SessionAuthorizations;  // empty unless the old one is a Controller
  std::string ToolApprovalMode;
  bool PlanMode = false;
  std::string AgentPreset;  // the session's, or the new runtime would start over at its default
  std::string Goal;
  bool GoalRunning = false;
  // The goal's next turn, held for the new runtime to start.
  std::optional<std::string> HeldGoalContinuation{};
};

RuntimeMigration CaptureRuntimeMigration(control::SessionAPI& old);

// The new controller's own system message takes the place of the first one
// of the history (or goes in front); without a session path the new
// controller starts a fresh file in its session folder and takes the Auto
// Guard state over directly. A goal carries only while it runs and only
// when the new controller has none, with the next turn it held. Never fails.
Error ApplyRuntimeMigration(control::Controller& fresh, const control::ControllerPtr& old, const RuntimeMigration& m);
// The same between the controllers of two assembly results (old may be null);
// nothing when fresh holds no controller.
Error ApplyRuntimeMigration(const BuildResult& fresh, const BuildResult* old, const RuntimeMigration& m);

// A model other than the controller's is asked for.
bool changesModel(control::Controller* controller, const Options& opts);

// The previous snapshot (and dispatcher) may serve again: the plan changes
// nothing, or only interceptors, or only UI.
bool shouldReuseSnapshot(const extension::RuntimePlan* plan);

// When gen's drain expires, a turn the controller still runs on gen (or on
// no generation) is cancelled. Nothing for generation 0 or no controller;
// the process-wide owner when none is given.
void registerControllerDrainCancel(extension::RuntimeOwnerPtr owner, uint64_t gen,
                                   const control::ControllerPtr& controller);

// Publishes a result built with deferPublish.
void publishBuildResult(BuildResult& result);

// The sidecar-only rebuild that keeps previous's controller: none when it
// does not apply (no previous result, snapshot or controller, a graph error,
// a plan of several kinds or a full change); an error after it rolled back.
// The result and previous are one runtime: close only the result.
std::optional<Result<BuildResult>> tryRebuildSubgraph(const Context& ctx, const control::ControllerPtr& controller,
                                                      const BuildResult* previous, const Options& opts);

// The controller's session path, else its workspace root; "" without one.
std::string controllerSessionID(control::Controller* c);

// Waits until a start or adoption holding the manager is done, or ctx ends.
Error awaitSidecarsReady(const Context& ctx, const std::shared_ptr<extension::sidecar::Manager>& manager);

// The rebuild replacing old (previous: the build result old came from,
// when the caller has it). Given previous, without a forced full rebuild
// or a model change, a change confined to sidecars keeps old
// (ReusedController); else a full build. A failed build leaves the old
// runtime published and untouched. After a full one the caller swaps the
// controllers and closes old.
Result<BuildResult> rebuildWithPrevious(const Context& ctx, const control::ControllerPtr& old,
                                        const BuildResult* previous, Options opts);

}  // namespace qm::boot
