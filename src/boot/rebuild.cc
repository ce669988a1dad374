/*
 * Moves a live session from one runtime to its replacement. rebuildWithPrevious captures the old
 * controller's state and the graph and snapshot to compare with, then lets tryRebuildSubgraph
 * handle the change if it can. Otherwise it builds unpublished, computes the plan again against
 * the old graph, applies the captured state to the new controller, arms the drain cancels and
 * publishes. The order matters: a build that fails returns before the old controller has been
 * changed by the migration. The runtime owner ties the steps together, since its gate holds the
 * generations and the drain callbacks.
 */
#include "boot/rebuild.h"

#include <algorithm>

#include "boot/controller_services.h"
#include "boot/extension_runtime.h"
#include "boot/runtime_owner.h"
#include "config/storage.h"
#include "extension_sidecar/manager.h"
#include "store/listing.h"
#include "text/strings.h"

namespace qm::boot {

namespace {

bool isSystem(const provider::Message& m) { return m.Role == provider::kRoleSystem; }

// The graph the replaced runtime was planned with: its result's, else what
// its owner published last, else the home folder's packages as they are now.
extension::DependencyGraphPtr previousGraphOf(const BuildResult* previous, const extension::RuntimeOwnerPtr& owner) {
  if (previous) {
    if (previous->Plan && previous->Plan->Graph) return previous->Plan->Graph;
    if (previous->Graph) return previous->Graph;
  }
  if (auto published = publishedExtensions(owner); published && published->Graph) return published->Graph;
  // Last resort, planned without a snapshot. A graph error here becomes a null graph, so the
  // rebuild goes on with no previous graph instead of failing.
  auto graph = buildRuntimeGraph(config::storageRootDir("home"), nullptr);
  return graph ? *graph : nullptr;
}

// The plan, status and lifecycle of a result against the previous graph.
void replanAgainst(BuildResult& built, const extension::DependencyGraphPtr& previous, uint64_t from,
                   const extension::RuntimeSnapshot* previous_snapshot) {
  auto graph = buildRuntimeGraph(config::storageRootDir("home"), built.Snapshot.get());
  // On a graph error the result keeps the plan, status and lifecycle it came with.
  if (!graph) return;
  extension::RuntimeBuild rb;
  rb.Snapshot = built.Snapshot;
  rb.Set = built.Runtime;
  // Both rb and graph are moved from here, so the fields below are read from the returned build.
  rb = attachPlanAndStatus(std::move(rb), previous.get(), std::move(*graph), from, previous_snapshot);
  built.Graph = rb.Graph;
  built.Plan = rb.Plan;
  built.Status = rb.Status;
  built.Lifecycle = rb.Lifecycle;
}

}  // namespace

RuntimeMigration CaptureRuntimeMigration(control::SessionAPI& old) {
  RuntimeMigration m;
  m.SessionPath = old.SessionPath();
  m.History = old.History();
  m.SessionAuthorizations = old.Queries().SessionAuthorizations();
  m.ToolApprovalMode = old.Approvals().ToolApprovalMode();
  m.PlanMode = old.Approvals().PlanMode();
  m.AgentPreset = old.AgentSettings().AgentPreset();
  m.Goal = old.Goals().Goal();
  m.GoalRunning = old.Goals().GoalStatus() == "running";
  // This only reads the held turn. It stays with the old controller until ApplyRuntimeMigration
  // takes it, so a build that fails in between does not lose it.
  if (m.GoalRunning) m.HeldGoalContinuation = old.Goals().HeldContinuation();
  return m;
}

Error ApplyRuntimeMigration(control::Controller& fresh, const control::ControllerPtr& old, const RuntimeMigration& m) {
  std::vector<provider::Message> history = m.History;
  // A named copy, because the prompt iterator below points into it while history is being edited.
  const std::vector<provider::Message> current = fresh.History();
  if (auto prompt = std::ranges::find_if(current, isSystem); prompt != current.end()) {
    if (auto first = std::ranges::find_if(history, isSystem); first != history.end()) {
      *first = *prompt;
    } else {
      history.insert(history.begin(), *prompt);
    }
  }
  std::string path = m.SessionPath;
  // With neither a captured path nor a session folder the path stays empty, and the history is
  // adopted without a file.
  if (path.empty() && !fresh.SessionDir().empty()) path = store::NewSessionPath(fresh.SessionDir(), fresh.Queries().Label());
  fresh.Lifecycle().switching().AdoptHistory(std::move(history), path);
  // A controller that names no mode keeps the new one's default.
  if (!text::Trimmed(m.ToolApprovalMode).empty()) (void)fresh.Approvals().SetToolApprovalMode(m.ToolApprovalMode);
  // Unlike the two strings around it, this is set unconditionally: a captured false also switches
  // plan mode off in the new controller.
  fresh.Approvals().SetPlanMode(m.PlanMode);
  if (!text::Trimmed(m.AgentPreset).empty()) fresh.AgentSettings().SetAgentPreset(m.AgentPreset);
  if (m.GoalRunning && !text::Trimmed(m.Goal).empty() && text::Trimmed(fresh.Goals().Goal()).empty()) {
    fresh.Goals().SetGoalWithResearchMode(m.Goal, 0);
  }
  // The status is read after the goal was set above, so a goal carried over just now counts. If
  // nothing runs on the new side, the held turn stays where it was.
  if (m.HeldGoalContinuation && fresh.Goals().GoalStatus() == "running") {
    fresh.Goals().HoldContinuation(*m.HeldGoalContinuation);
    // The held turn moves: the old runtime must not start it as well.
    if (old) (void)old->Goals().TakeHeldContinuation();
  }
  if (old) {
    // Without a file of its own the Auto Guard state lives only in memory.
    if (m.SessionPath.empty()) fresh.Approvals().AutoGuard().CarryRecoveryFrom(old->Approvals().AutoGuard());
    fresh.Lifecycle().place().InheritFrom(old->Lifecycle().place());
  }
  fresh.Queries().RestoreSessionAuthorizations(m.SessionAuthorizations);
  return Error();
}

Error ApplyRuntimeMigration(const BuildResult& fresh, const BuildResult* old, const RuntimeMigration& m) {
  if (!fresh.Controller) return Error();
  return ApplyRuntimeMigration(*fresh.Controller, old ? old->Controller : nullptr, m);
}

// Both sides are trimmed, so " second/m2 " equals "second/m2", and a blank request means keeping
// the current model.
bool changesModel(control::Controller* controller, const Options& opts) {
  if (!controller) return false;
  const std::string model = text::Trimmed(opts.Model);
  return !model.empty() && model != text::Trimmed(controller->Queries().ModelRef());
}

bool shouldReuseSnapshot(const extension::RuntimePlan* plan) {
  if (!plan) return false;
  return !plan->HasChanges() || plan->Kind == extension::SubgraphKind::SubgraphInterceptor ||
         plan->Kind == extension::SubgraphKind::SubgraphUI;
}

void registerControllerDrainCancel(extension::RuntimeOwnerPtr owner, uint64_t gen,
                                   const control::ControllerPtr& controller) {
  if (gen == 0 || !controller) return;
  if (!owner) owner = extension::defaultRuntimeOwner();
  // Weak, so that a callback waiting in the gate does not keep a replaced controller alive.
  std::weak_ptr<control::Controller> weak = controller;
  (void)owner->Gate->RegisterDrainCancel(gen, [weak, gen] {
    auto c = weak.lock();
    if (!c) return;
    // Read when the drain expires, not at registration. With gen 3, a controller that has moved on
    // to 4 by then keeps its turn, while one still at 3 or reset to 0 is cancelled.
    const uint64_t now = c->Lifecycle().generations().generation();
    if (now == gen || now == 0) c->Turns().Cancel();
  });
}

void publishBuildResult(BuildResult& result) {
  const uint64_t gen = result.Snapshot ? result.Snapshot->Generation() : 0;
  if (gen == 0) return;
  if (!result.RuntimeOwner) result.RuntimeOwner = extension::defaultRuntimeOwner();
  auto extensions = std::make_shared<extension::RuntimeBuild>();
  extensions->Snapshot = result.Snapshot;
  extensions->Set = result.Runtime;
  extensions->Graph = result.Graph;
  extensions->Plan = result.Plan;
  extensions->Lifecycle = result.Lifecycle;
  if (result.Status) {
    // The status is copied before it is stamped, so holders of the earlier object do not see it
    // change. This has to come before extensions->Status is filled in, or the published build
    // would lack the generation.
    auto status = std::make_shared<extension::RuntimeStatus>(*result.Status);
    status->PublishedGeneration = gen;
    result.Status = status;
  }
  extensions->Status = result.Status;
  publishBuildResult(result.RuntimeOwner, gen, result.Controller.get(), extensions);
}

Result<BuildResult> rebuildWithPrevious(const Context& ctx, const control::ControllerPtr& old,
                                        const BuildResult* previous, Options opts) {
  if (!old) return Fail(Error::New("boot: Rebuild requires the controller being replaced"));
  if (!opts.Reload.Owner) opts.Reload.Owner = old->Lifecycle().generations().owner();
  const extension::RuntimeOwnerPtr owner = opts.Reload.Owner;
  // Taken before the build starts. Whatever the old controller changes after this point is not in
  // the migration.
  const RuntimeMigration migration = CaptureRuntimeMigration(*old);
  if (!opts.SessionTemp) opts.SessionTemp = old->Lifecycle().teardown().sessionTemp();
  opts.Reload.Graph = previousGraphOf(previous, owner);
  // The snapshot the prefix is compared with: the replaced result's, else
  // what its owner published last.
  extension::RuntimeSnapshotPtr previousSnapshot = previous ? previous->Snapshot : nullptr;
  if (!previousSnapshot) {
    if (auto published = publishedExtensions(owner)) previousSnapshot = published->Snapshot;
  }
  const uint64_t oldGeneration = old->Lifecycle().generations().generation();
  // An explicit reload generation wins. With none given and the old controller at 4, the plan
  // counts from 4; if both are 0 it counts from 0.
  const uint64_t from = opts.Reload.Generation != 0 ? opts.Reload.Generation : oldGeneration;
  if (opts.Reload.Generation == 0) opts.Reload.Generation = from;

  // A change confined to sidecars patches the controller in place.
  if (previous && !opts.Reload.ForceFullRebuild && !changesModel(old.get(), opts)) {
    // An empty optional falls through to the full build. One that holds an error is returned as it
    // is, without trying the full build.
    if (auto handled = tryRebuildSubgraph(ctx, old, previous, opts)) return std::move(*handled);
  }

  // Full rebuild: nothing is published until the session has moved over.
  opts.deferPublish = true;
  QM_ASSIGN_OR_RETURN(BuildResult built, BuildRuntime(ctx, opts));
  replanAgainst(built, opts.Reload.Graph, from, previousSnapshot.get());
  (void)ApplyRuntimeMigration(*built.Controller, old, migration);

  // Skipped when the old controller had no generation or the new snapshot carries the same one:
  // that generation stays current, and a cancel armed on it would hit the runtime in use.
  if (oldGeneration != 0 && (!built.Snapshot || built.Snapshot->Generation() != oldGeneration)) {
    registerControllerDrainCancel(owner, oldGeneration, old);
    if (plugin::HostPtr host = mcpHostOf(*old)) {
      std::weak_ptr<plugin::Host> weak = host;
      (void)owner->Gate->RegisterDrainCancel(oldGeneration, [weak] {
        if (auto h = weak.lock()) h->CancelInFlightMCP();
      });
    }
  }
  // Published after the cancels are armed, so the old generation cannot begin to drain without
  // them.
  publishBuildResult(built);
  // The old sidecars of removed and reloaded components stop now.
  if (opts.Reload.Extensions && built.Plan) opts.Reload.Extensions->DrainPlan(built.Plan.get());
  return built;
}

}  // namespace qm::boot
