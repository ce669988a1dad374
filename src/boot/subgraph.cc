// The sidecar-only rebuild: when only interceptor, provider, UI or MCP
// sidecars changed, the controller, agent, prompt and tools stay; only the
// changed sidecars start or stop, the controller's extension bindings are
// patched in place and the runtime moves to a new published generation.
#include <map>
#include <memory>
#include <optional>
#include <set>

#include "base/executor.h"
#include "boot/extension_runtime.h"
#include "boot/extension_sidecars.h"
#include "boot/rebuild.h"
#include "boot/runtime_owner.h"
#include "config/storage.h"
#include "extension/scope.h"
#include "text/printf.h"

namespace qm::boot {

namespace {

using extension::sidecar::Manager;

// A disposal for effects whose owner is released elsewhere.
Error noDisposal(const Context&) { return Error(); }

// Files an effect under the owner "boot" and returns whatever Track says. The callers here pass
// either noDisposal or a null disposal and drop the error, so a failed record doesn't stop a
// rebuild.
Error trackBootEffect(extension::RuntimeSet& set, std::string id, std::string component, extension::EffectClass cls,
                      std::function<Error(const Context&)> dispose) {
  extension::Effect e;
  e.ID = std::move(id);
  e.Owner = "boot";
  e.Component = std::move(component);
  e.Class = cls;
  e.Dispose = std::move(dispose);
  return set.Track(std::move(e));
}

// A null manager counts as one with no contributions, so a snapshot can be refreshed whether or
// not there are sidecars.
std::vector<extension::Contribution> contributionsOf(const std::shared_ptr<Manager>& m) {
  return m ? m->Contributions() : std::vector<extension::Contribution>{};
}

// The generation is kept in the scope, and stageSidecarSubgraph compares it to tell whether a
// runtime belongs to the build in hand.
std::shared_ptr<extension::RuntimeSet> newRuntimeSet(uint64_t gen) {
  return std::make_shared<extension::RuntimeSet>(std::make_shared<extension::LiveScope>(gen));
}

}  // namespace

// Prefers the session path and falls back to the workspace root. The result can be empty, which
// tryRebuildSubgraph replaces with "session".
std::string controllerSessionID(control::Controller* c) {
  if (!c) return "";
  if (std::string path = c->SessionPath(); !path.empty()) return path;
  return c->Queries().WorkspaceRoot();
}

// The wait for the lock runs as a task of its own, so that ctx can end this call while the lock is
// still held. The task shares ownership of the manager and the signal, so both outlive an early
// return.
Error awaitSidecarsReady(const Context& ctx, const std::shared_ptr<Manager>& manager) {
  if (!manager) return Error();
  // Listing the clients waits for the manager's lock, so for any start or
  // adoption still holding it.
  auto ready = std::make_shared<buildSignals>();
  Executor::Shared().Go([manager, ready](const Context&) {
    (void)manager->Clients();
    ready->closeReady();
  });
  // Any outcome other than 1 is a failure. kCanceled stands in when ctx carries no error of its
  // own, so an unfinished wait can't be mistaken for success.
  if (ready->wait(ctx) == 1) return Error();
  return ctx.Err() ? ctx.Err() : kCanceled;
}

// The opposite of commitControllerExtPatch: hands the controller the previous runtime's
// dispatcher, resolver and UI hub. A null dispatcher leaves the current one in place, and a null
// hub ends the work before the UI is touched.
void restoreControllerBindings(control::Controller* c, const extension::dispatch::DispatcherPtr& dispatcher,
                               const std::shared_ptr<provider::Resolver>& resolver,
                               const extension::uihub::HubPtr& hub, const std::string& sessionID, uint64_t gen,
                               const std::shared_ptr<Manager>& manager) {
  if (!c) return;
  if (dispatcher) c->ExtensionAdmin().ReplaceExtensions(dispatcher);
  c->ExtensionAdmin().SetProviderResolver(resolver);
  if (!hub) return;
  hub->BindGeneration(sessionID, gen);
  if (manager) bindExtensionUI(hub, manager, nullptr);
  c->ExtensionAdmin().SetUI(hub);
}

// Reads the snapshot and the manager from the result, so both must be the new ones before it runs.
// Without a snapshot the dispatcher stays as copied from the previous result.
Error stageDispatcher(BuildResult& result) {
  if (!result.Snapshot) return Error();
  result.Dispatcher = extension::dispatch::New({.Chains = result.Snapshot->InterceptorChain(),
                                                .Slots = result.Snapshot->Replacements(),
                                                .Clients = extension::dispatch::ManagerLookup(result.Extensions),
                                                .Required = requiredSidecars(result.Extensions.get()),
                                                .Warn = nullptr});
  return Error();
}

// Stages everything in the result and leaves the controller's bindings alone;
// commitControllerExtPatch applies them later. The order matters: the manager feeds the snapshot,
// the snapshot feeds the dispatcher and the slot claims, and the claims feed the provider merge.
Error stageSidecarSubgraph(const Context& ctx, BuildResult& result, Manager* previous,
                           const extension::RuntimePlan& plan, uint64_t gen,
                           const extension::protocol::SessionContext& session) {
  const std::string home = config::storageRootDir("home");
  extension::sidecar::GenerationStart started =
      extension::sidecar::StartPackagesWithPlan(ctx, home, result.ExtensionUI, previous, &plan, session);
  if (started.err) {
    // A failed start can still return a manager. It must be rolled back here, because
    // result.Extensions doesn't hold it yet and the caller's fail step would not see it.
    if (started.manager) started.manager->RollbackPlanStart(previous);
    return started.err;
  }
  std::shared_ptr<Manager> manager = started.manager;
  result.Extensions = manager;
  // tryRebuildSubgraph has already set a runtime of this generation, which is then kept; a new one
  // is made only for a result with none or with another generation's.
  if (!result.Runtime || result.Runtime->Generation() != gen) result.Runtime = newRuntimeSet(gen);
  // Only a manager that differs from the previous one is given to the new scope. A reused one is
  // not tracked here, since the runtime that started it still looks after it.
  if (manager && manager.get() != previous) {
    if (Error err = result.Runtime->Track(sidecarManagerEffect(manager))) {
      manager->RollbackPlanStart(previous);
      return err;
    }
  }
  (void)extension::TrackUIHub(result.Runtime->Scope().get(), gen);
  if (manager) trackSidecarSubscriptions(result.Runtime->Scope().get(), *manager);
  if (result.Snapshot) {
    auto live = extension::RuntimeSnapshot::WithLiveContributions(result.Snapshot, gen, contributionsOf(manager));
    if (!live) return std::move(live).error();
    result.Snapshot = std::move(*live);
  }
  (void)stageDispatcher(result);
  // After one pass through here ProviderResolver already contains merged sidecar providers.
  // Starting from the base resolver when there is one keeps those of replaced sidecars out of the
  // new merge.
  const std::shared_ptr<provider::Resolver> base =
      result.BaseProviderResolver ? result.BaseProviderResolver : result.ProviderResolver;
  std::map<extension::Slot, extension::ContributionSource> claims;
  if (result.Snapshot) claims = result.Snapshot->Replacements();
  auto merged = mergeSidecarProviders(base, manager, claims, result.RuntimeOwner);
  if (!merged) return std::move(merged).error();
  result.ProviderResolver = std::move(*merged);
  return Error();
}

// Patches the live controller from the staged result. Parts that are null are skipped, so the
// controller keeps what it has for them.
Error commitControllerExtPatch(BuildResult& result, const extension::protocol::SessionContext& session, uint64_t gen) {
  control::Controller* c = result.Controller.get();
  if (!c) return Error();
  if (result.Dispatcher) c->ExtensionAdmin().ReplaceExtensions(result.Dispatcher);
  if (result.ProviderResolver) {
    c->ExtensionAdmin().SetProviderResolver(result.ProviderResolver);
    installSidecarStreamRouters(result.Extensions.get(), result.ProviderResolver);
  }
  if (const auto& hub = result.ExtensionUI) {
    if (result.Extensions) bindExtensionUI(hub, result.Extensions, nullptr);
    hub->BindGeneration(session.SessionID, gen);
    c->ExtensionAdmin().SetUI(hub);
  }
  return Error();
}

// Publishes first and only then records the fact, as an irreversible effect with nothing to
// dispose. For snapshot generation 7 the effect's ID is "rebuild-publish-7".
void finishRebuildPublish(BuildResult& result) {
  publishBuildResult(result);
  if (result.Runtime && result.Snapshot) {
    (void)trackBootEffect(*result.Runtime, text::Sprintf("rebuild-publish-%d", result.Snapshot->Generation()), "",
                          extension::EffectClass::kIrreversible, nullptr);
  }
}

// Has three outcomes: nullopt means this path doesn't apply and no binding was touched, an error
// means the attempt was made and undone, and a value is the published new generation. The
// controller is reused, so it must be the one that is running.
std::optional<Result<BuildResult>> tryRebuildSubgraph(const Context& ctx, const control::ControllerPtr& controller,
                                                      const BuildResult* previous, const Options& opts) {
  if (!previous || !previous->Snapshot || !controller) return std::nullopt;
  const extension::DependencyGraphPtr previousGraph =
      previous->Plan && previous->Plan->Graph ? previous->Plan->Graph : opts.Reload.Graph;
  // The previous graph holds the snapshot's MCP servers as components too.
  auto graph = buildRuntimeGraph(config::storageRootDir("home"), previous->Snapshot.get());
  if (!graph) return std::nullopt;
  // The target generation is 0 at first; a real number is drawn only once the plan is accepted, so
  // a declined attempt uses none up.
  auto plan = std::make_shared<extension::RuntimePlan>(
      extension::DiffRuntimePlan(previousGraph.get(), *graph, opts.Reload.Generation, 0));
  if (plan->Kind == extension::SubgraphKind::SubgraphSidecar || plan->Kind == extension::SubgraphKind::SubgraphFull) {
    return std::nullopt;
  }
  const uint64_t gen = nextRuntimeGeneration();
  plan->ToGeneration = gen;
  plan->Graph = *graph;

  // The runtime it replaces, kept, over a new scope of the new generation.
  // Both results are one runtime: closing either closes it once.
  BuildResult result = *previous;
  result.Controller = controller;
  // If the refresh fails, the previous snapshot is kept under its old generation number. When
  // sidecars changed, stageSidecarSubgraph refreshes it again with the new manager's
  // contributions.
  result.Snapshot =
      extension::RuntimeSnapshot::WithLiveContributions(previous->Snapshot, gen, contributionsOf(previous->Extensions))
          .value_or(previous->Snapshot);
  result.Runtime = newRuntimeSet(gen);
  result.RuntimeOwner = opts.Reload.Owner ? opts.Reload.Owner : previous->RuntimeOwner;
  result.Generation = gen;
  result.RuntimeID = text::Sprintf("boot-%d", gen);
  result.ReusedController = true;
  const std::string root = controller->Queries().WorkspaceRoot();
  // With no session path and the workspace "/w", the session ID is "/w"; with neither, it is
  // "session" and the root is ".".
  std::string sessionID = controllerSessionID(controller.get());
  if (sessionID.empty()) sessionID = "session";
  const extension::protocol::SessionContext session{
      .SessionID = sessionID, .WorkspaceRoot = root.empty() ? "." : root, .Generation = gen, .Epoch = ""};
  // A borrowed pointer: previous keeps the manager alive after result.Extensions has been
  // replaced, so it must stay unchanged during the call.
  Manager* previousManager = previous->Extensions.get();
  const uint64_t previousGen = previous->Snapshot->Generation();

  // Undoes an attempt and wraps the error. The scope is disposed with a background context, so
  // that a cancelled ctx, itself a reason to get here, doesn't cut the clean-up short.
  const auto fail = [&](Error err) -> std::optional<Result<BuildResult>> {
    restoreControllerBindings(controller.get(), previous->Dispatcher, previous->ProviderResolver, previous->ExtensionUI,
                              session.SessionID, previousGen, previous->Extensions);
    // The moved sidecars go back before the new scope closes the new manager.
    if (result.Extensions && result.Extensions.get() != previousManager) {
      result.Extensions->RollbackPlanStart(previousManager);
    }
    (void)result.Runtime->Scope()->Dispose(Background());
    return Result<BuildResult>(Fail(std::move(err)));
  };

  // Nothing to start: the manager is carried over and recorded in the new scope without a
  // disposal, because the kept clean-up still covers it.
  if (plan->Kind == extension::SubgraphKind::SubgraphNone) {
    if (result.Extensions) {
      (void)trackBootEffect(*result.Runtime, "sidecar-manager-adopted", "", extension::EffectClass::kCancelable,
                            noDisposal);
    }
  } else if (Error err = stageSidecarSubgraph(ctx, result, previousManager, *plan, gen, session)) {
    return fail(std::move(err));
  }
  // The last step that can fail the rebuild. The controller is patched only after it, so a
  // cancelled wait leaves the new bindings unapplied.
  if (Error err = awaitSidecarsReady(ctx, result.Extensions)) return fail(std::move(err));
  (void)commitControllerExtPatch(result, session, gen);

  extension::RuntimeBuild rb;
  rb.Snapshot = result.Snapshot;
  rb.Set = result.Runtime;
  // The plan built earlier steered the staging; the one published in the result, and later used
  // for draining, comes from here.
  rb = attachPlanAndStatus(std::move(rb), previousGraph.get(), *graph, opts.Reload.Generation,
                           previous->Snapshot.get(), result.Extensions.get());
  result.Graph = rb.Graph;
  result.Plan = rb.Plan;
  result.Status = rb.Status;
  result.Lifecycle = rb.Lifecycle;
  if (previousGen != 0 && previousGen != gen) registerControllerDrainCancel(result.RuntimeOwner, previousGen, controller);
  finishRebuildPublish(result);
  // Draining comes after publishing, so the old sidecars are let go only once the new generation
  // is out. A manager that was carried over is still in use and is skipped.
  if (previousManager && previousManager != result.Extensions.get() && result.Plan) {
    previousManager->DrainPlan(result.Plan.get());
  }
  // The new generation's effects go first, then the kept runtime's clean-up.
  std::function<void()> kept = previous->Cleanup;
  // Clean-ups nest over repeated rebuilds: if generation 3 came from 2 and 2 from 1, closing 3
  // disposes the scope of 3, then that of 2, then runs the first one's clean-up.
  result.Cleanup = [set = result.Runtime, kept] {
    (void)set->Scope()->Dispose(Background());
    if (kept) kept();
  };
  return Result<BuildResult>(std::move(result));
}

}  // namespace qm::boot
