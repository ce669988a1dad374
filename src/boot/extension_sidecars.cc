/*
 * Starts the sidecars of installed extension packages beside the rest of a runtime build and
 * connects them to that runtime. sidecarLaunch runs the start on its own task, which makes the
 * bridge and UI hub and then starts the packages; its wait() hands over the result. The other
 * functions bind UI actions, merge providers and put clean-up into the effect scope. A UI request
 * that comes before the controller exists blocks in the bridge until controllerReady or
 * buildFailed signals, or its context ends. A sidecarStart destroyed while it still holds its
 * manager rolls the start back.
 */
#include "boot/extension_sidecars.h"

#include "boot/extension_runtime.h"
#include "event/notice.h"
#include "extension/slots.h"
#include "extension_providerext/bridge.h"
#include "extension_uihub/ask.h"
#include "log/log.h"
#include "secrets/secrets.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::boot {

// The flag changes under mu_, so a waiter cannot miss it between testing the predicate and going
// to sleep. It is not reset, so a wait() that begins later returns at once.
void buildSignals::closeReady() {
  {
    std::lock_guard lock(mu_);
    ready_ = true;
  }
  cv_.notify_all();
}

void buildSignals::closeFailed() {
  {
    std::lock_guard lock(mu_);
    failed_ = true;
  }
  cv_.notify_all();
}

int buildSignals::wait(const Context& ctx) {
  // The condition variable knows nothing of ctx, so this callback wakes it when ctx ends. Taking
  // mu_ keeps that wake from falling between the predicate's look at ctx.Done() and the sleep.
  const uint64_t id = ctx.OnDone([this] {
    std::lock_guard lock(mu_);
    cv_.notify_all();
  });
  int out = 0;
  {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return ready_ || failed_ || ctx.Done(); });
    // The first to close wins; a build never closes both.
    out = ready_ ? 1 : failed_ ? 2 : 0;
  }
  // Done after mu_ is released, because the callback takes that mutex itself. The callback
  // captures this, so it must not stay registered beyond the call.
  ctx.RemoveOnDone(id);
  return out;
}

Result<extension::uihub::RequestAnswer> gateExtensionUIRequest(const Context& ctx,
                                                               const std::function<control::ControllerPtr()>& load,
                                                               buildSignals& signals, const uiHandle& handle) {
  // Once the controller is stored, requests go straight through without touching the signals.
  if (auto c = load()) return handle(c);
  switch (signals.wait(ctx)) {
    case 1:
      // The cell is read again because the first read was before the wait. It holds the controller
      // weakly, so even after the ready signal the load can come back empty, which is answered
      // with an error.
      if (auto c = load()) return handle(c);
      return Fail(Error::New("extension UI request: controller readiness signalled without a controller"));
    case 2:
      return Fail(Error::New("extension UI request arrived but the session build failed"));
    default:
      return Fail(ctx.Err() ? ctx.Err() : kCanceled);
  }
}

// Until a controller is there, events go to the tee, so those sent during the build still arrive.
// With neither controller nor tee the event is dropped.
void uiBridge::emit(event::Event e) const {
  if (auto c = controller()) {
    c->ExtensionAdmin().EmitExtensionEvent(std::move(e));
  } else if (tee_) {
    tee_->Emit(std::move(e));
  }
}

Result<extension::uihub::RequestAnswer> uiBridge::request(const Context& ctx,
                                                          const extension::uihub::HubRequest& req) {
  return gateExtensionUIRequest(
      ctx, [this] { return controller(); }, signals_,
      [&](const control::ControllerPtr& c) {
        // The inner lambda captures c by value, which keeps the controller alive while the
        // question is open; the bridge's own reference is weak and would not.
        return extension::uihub::AskRequestFunc(
            ctx, req, [c](const Context& ask_ctx, const std::vector<event::AskQuestion>& qs) {
              return c->Approvals().Ask(ask_ctx, qs);
            });
      });
}

void uiBridge::warn(const std::string& text) const {
  log::Warn("boot: extension UI hub: " + text, {{"root", root_}});
}

void uiBridge::controllerReady(const control::ControllerPtr& c) {
  // Store before signal: a request woken by the ready signal reads the cell at once and would fail
  // if it were still empty.
  cell_.store(c);
  signals_.closeReady();
}

void uiBridge::buildFailed() {
  // With a live controller the build got far enough to signal ready, so a late call must not add
  // the failed signal.
  if (controller()) return;
  signals_.closeFailed();
}

// Each callback shares ownership of the bridge, so the bridge lives as long as the hub keeps its
// callbacks.
extension::uihub::HubPtr newExtensionUIHub(const std::shared_ptr<uiBridge>& bridge, std::string runtimeID,
                                           uint64_t generation, extension::RuntimeOwnerPtr owner) {
  return extension::uihub::New(
      std::move(runtimeID), generation, std::move(owner), [bridge](event::Event e) { bridge->emit(std::move(e)); },
      [bridge](const Context& ctx, const extension::uihub::HubRequest& req) { return bridge->request(ctx, req); },
      [bridge](std::string w) { bridge->warn(w); }, nullptr);
}

std::function<void(std::string)> extensionWarningSink(event::SinkPtr tee, std::string root) {
  return [tee = std::move(tee), root = std::move(root)](std::string text) {
    // Redaction comes first, and both the log line and the notice use its result; the raw text
    // goes to neither.
    const std::string redacted = secrets::RedactCredentials(text);
    log::Warn("boot: extension runtime: " + redacted, {{"root", root}});
    if (tee) tee->Emit(event::OperatorNotice(event::Level::kWarn, redacted));
  };
}

// A null manager in a successful result means "no sidecars" and is not an error. It comes back for
// a blank home, an empty package list, a start that made no manager and a manager without clients.
Result<std::shared_ptr<extension::sidecar::Manager>> preflightExtensionRuntimes(
    const Context& ctx, std::string_view home, extension::sidecar::Manager* previous,
    const extension::RuntimePlan* plan, const extensionBoot& boot) {
  if (text::TrimSpace(home).empty()) return std::shared_ptr<extension::sidecar::Manager>();
  extension::sidecar::LoadedRuntimePackages listed = extension::sidecar::LoadRuntimePackages(home);
  if (listed.packages.empty()) {
    // Nothing is started on this path, so the listing's warnings must be passed on here. Otherwise
    // the warnings told are those of the start.
    for (auto& w : listed.warnings) boot.warn(std::move(w));
    return std::shared_ptr<extension::sidecar::Manager>();
  }
  extension::sidecar::GenerationStart started =
      extension::sidecar::StartPackagesWithPlan(ctx, home, boot.ui, previous, plan, boot.session);
  // Told before the error is looked at, so they reach the operator even when the start fails.
  for (auto& w : started.warnings) boot.warn(std::move(w));
  if (started.err) return Fail(std::move(started.err));
  if (!started.manager) return std::shared_ptr<extension::sidecar::Manager>();
  // A manager without clients is closed and reported as none, so callers need only test for null.
  if (started.manager->Clients().empty()) {
    (void)started.manager->Close();
    return std::shared_ptr<extension::sidecar::Manager>();
  }
  return started.manager;
}

Result<std::map<extension::Slot, extension::ContributionSource>> resolveReplacementClaims(
    const std::vector<std::vector<extension::Contribution>>& groups) {
  extension::ReplaceClaims claims;
  for (const auto& group : groups) {
    for (const auto& c : group) {
      // QM_TRY leaves the function at the first claim that fails, so the holders are returned only
      // when every claim went through.
      for (const extension::Slot& slot : extension::claimedSlots(c)) QM_TRY(claims.Claim(slot, c.Source));
    }
  }
  return claims.Holders();
}

std::set<std::string> requiredSidecars(const extension::sidecar::Manager* manager) {
  std::set<std::string> out;
  if (!manager) return out;
  for (const auto& c : manager->Clients()) {
    if (c->Required()) out.insert(c->PluginID());
  }
  return out;
}

extension::Effect sidecarManagerEffect(const std::shared_ptr<extension::sidecar::Manager>& manager) {
  extension::Effect e;
  e.ID = "sidecar-manager";
  e.Owner = "boot";
  e.Component = "extension-runtimes";
  e.Class = extension::EffectClass::kCancelable;
  // The closure shares the manager, so it is still there to close however late the scope is
  // disposed.
  e.Dispose = [manager](const Context&) { return manager->Close(); };
  return e;
}

void trackSidecarSubscriptions(extension::EffectScope* scope, const extension::sidecar::Manager& manager) {
  // The tracked closer does nothing; closing the manager is the task of the effect from
  // sidecarManagerEffect.
  for (const auto& c : manager.Clients()) {
    (void)extension::TrackEventSubscription(scope, "sidecar:" + c->PluginID(), [] { return Error(); });
  }
}

void bindExtensionUI(const extension::uihub::HubPtr& hub, const std::shared_ptr<extension::sidecar::Manager>& manager,
                     const std::function<void(std::string)>& warn) {
  if (!hub || !manager) return;
  hub->SetResolver(extension::uihub::ManagerResolver(manager));
  for (const auto& c : manager->Clients()) {
    const auto hs = c->Handshake();
    if (hs.UIActions.empty()) continue;
    // A failed registration is only a warning: the loop goes on, and the other sidecars still get
    // their actions.
    if (auto r = hub->RegisterActions(c->PluginID(), hs.UIActions); !r && warn) {
      warn(text::Sprintf("%s: extension UI actions not registered: %v", c->PluginID(), r.error()));
    }
  }
}

Result<std::shared_ptr<provider::Resolver>> mergeSidecarProviders(
    std::shared_ptr<provider::Resolver> base, const std::shared_ptr<extension::sidecar::Manager>& manager,
    const std::map<extension::Slot, extension::ContributionSource>& claims, extension::RuntimeOwnerPtr owner) {
  if (!manager) return base;
  // The loop only looks for one sidecar that declares providers. The resolver made then covers the
  // whole manager, so the first hit returns; with three clients of which the second declares, the
  // third is not looked at. This is also why owner is moved at most once.
  for (const auto& c : manager->Clients()) {
    if (c->Handshake().Providers.empty()) continue;
    QM_ASSIGN_OR_RETURN(auto merged, extension::providerext::Resolver::New({.Base = base,
                                                                             .Clients = extension::providerext::ManagerClients(manager),
                                                                             .Claims = claims,
                                                                             .Owner = std::move(owner)}));
    return std::shared_ptr<provider::Resolver>(std::move(merged));
  }
  return base;
}

void installSidecarStreamRouters(const extension::sidecar::Manager* manager,
                                 const std::shared_ptr<provider::Resolver>& resolver) {
  if (!manager || !resolver) return;
  // A resolver that is not also a StreamRouter, such as a plain base, is left alone and no client
  // gets a router.
  auto router = std::dynamic_pointer_cast<extension::sidecar::StreamRouter>(resolver);
  if (!router) return;
  for (const auto& c : manager->Clients()) c->SetStreamRouter(router);
}

// Returns the function that cleans up, and with a non-empty set also registers effects right away.
// In that case previous is not run, so what it would have closed must be in the scope.
std::function<void()> wireRuntimeScopeCleanup(const extension::RuntimeSetPtr& set, std::function<void()> previous,
                                              const plugin::HostPtr& sharedHost, const plugin::HostPtr& host,
                                              const std::shared_ptr<lsp::Manager>& lspManager,
                                              const sessiontemp::Manager& sessionTemp) {
  if (set && set->Len() > 0) {
    extension::EffectScope* scope = set->Scope().get();
    // A shared host belongs to others too, so the host is tracked for closing only when there is
    // no shared one.
    if (!sharedHost && host) {
      (void)extension::TrackMCPClient(scope, "plugin-host",
                                      std::make_shared<extension::FuncCloser>([host] { host->Close(); }));
    }
    if (lspManager) {
      (void)extension::TrackWatcher(scope, "lsp-manager", [lspManager] {
        lspManager->Close();
        return Error();
      });
    }
    if (sessionTemp) (void)extension::TrackBackgroundJob(scope, "session-temp", nullptr, [](const Context&) { return Error(); });
    (void)extension::TrackControllerCleanup(scope, "session-resources", [] { return Error(); });
    // Capturing set keeps the scope alive until clean-up. Background() is used so that an ended
    // build context does not cut the disposal short.
    return [set] { (void)set->Scope()->Dispose(Background()); };
  }
  return [set, previous = std::move(previous)] {
    if (previous) previous();
    if (set && set->Scope()) (void)set->Scope()->Dispose(Background());
  };
}

}  // namespace qm::boot

namespace qm::boot {

// Moving from a sidecarStart empties its manager, as handOver() does, so only the last holder
// rolls back. Waiting UI requests are failed before the rollback, so they do not block while
// sidecars are being closed.
sidecarStart::~sidecarStart() {
  if (!manager) return;
  if (bridge) bridge->buildFailed();
  manager->RollbackPlanStart(boot.previousManager);
}

sidecarLaunch::sidecarLaunch(const Context& ctx, event::SinkPtr tee, std::string root, std::string runtimeID,
                             uint64_t generation, extension::RuntimeOwnerPtr owner, std::string home,
                             extension::sidecar::Manager* previous, const extension::RuntimePlan* plan)
    : warn_(extensionWarningSink(tee, root)) {
  // The task captures copies and no this, so it touches no member of the launch. held is shared
  // with wait() without a lock: the task writes it, and wait() reads it only after the future is
  // ready.
  pending_ = std::async(std::launch::async, [ctx, tee = std::move(tee), root = std::move(root),
                                             runtimeID = std::move(runtimeID), generation, owner = std::move(owner),
                                             home = std::move(home), previous, plan, held = held_,
                                             warn = warn_]() -> Result<sidecarStart> {
    sidecarStart out;
    out.bridge = std::make_shared<uiBridge>(tee, root);
    out.hub = newExtensionUIHub(out.bridge, runtimeID, generation, owner);
    out.boot.session = {.SessionID = runtimeID, .WorkspaceRoot = root, .Generation = generation, .Epoch = ""};
    // Held until the build waits, so they come in its order.
    out.boot.onWarning = [held](std::string text) { held->push_back(std::move(text)); };
    out.boot.ui = out.hub;
    out.boot.previousManager = previous;
    auto started = preflightExtensionRuntimes(ctx, home, previous, plan, out.boot);
    // The start is over, so later warnings go straight to the sink; nobody would empty the held
    // list again.
    out.boot.onWarning = warn;
    if (!started) return Fail(Wrap(std::move(started).error(), "boot"));
    out.manager = std::move(*started);
    return out;
  });
}

// After wait() the future is no longer valid and nothing is left to do. Otherwise the result is
// fetched and dropped here, and its destructor rolls the sidecars back.
sidecarLaunch::~sidecarLaunch() {
  if (!pending_.valid()) return;
  // The build failed before it needed the sidecars: those started go now.
  (void)wait();
}

Result<sidecarStart> sidecarLaunch::wait() {
  // get() blocks until the task ends and invalidates the future, so a second call is not allowed.
  // Held warnings are told for a failed start too.
  Result<sidecarStart> out = pending_.get();
  for (auto& w : *held_) warn_(std::move(w));
  held_->clear();
  return out;
}

// Unlike mergeSidecarProviders, which gives base back, this returns null when nothing is merged,
// so the caller can tell that base stays in use.
Result<std::shared_ptr<provider::Resolver>> sidecarProviderResolver(
    const std::shared_ptr<provider::Resolver>& base, const std::shared_ptr<extension::sidecar::Manager>& manager,
    extension::RuntimeOwnerPtr owner) {
  if (!manager) return std::shared_ptr<provider::Resolver>();
  bool declares = false;
  for (const auto& c : manager->Clients()) declares = declares || !c->Handshake().Providers.empty();
  if (!declares) return std::shared_ptr<provider::Resolver>();
  // Claims are settled before the merge, because the merged resolver takes them; a conflict
  // between sidecars ends the build step here.
  auto claims = resolveReplacementClaims({manager->Contributions()});
  if (!claims) return Fail(Wrap(std::move(claims).error(), "boot"));
  auto merged = mergeSidecarProviders(base, manager, *claims, std::move(owner));
  if (!merged) return Fail(Wrap(std::move(merged).error(), "boot"));
  installSidecarStreamRouters(manager.get(), *merged);
  return *merged;
}

extension::RuntimePlanPtr planForPreflight(uint64_t generation, std::string_view home,
                                           const extension::sidecar::Manager* previous,
                                           const extension::DependencyGraph* previousGraph, uint64_t fromGeneration) {
  // Without the replaced runtime's sidecars nothing can move over: every
  // sidecar starts afresh (an extension reload), so there is nothing to plan.
  if (!previous) return nullptr;
  auto graph = buildRuntimeGraph(home, nullptr);
  // Without a graph there is also no plan, and the build goes on instead of failing.
  if (!graph) return nullptr;
  return std::make_shared<extension::RuntimePlan>(
      extension::DiffRuntimePlan(previousGraph, *graph, fromGeneration, generation));
}

}  // namespace qm::boot
