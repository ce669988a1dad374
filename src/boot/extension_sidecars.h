// The sidecar side of a runtime build: the bridge through which extension UI
// requests reach the controller (waiting for it while the build runs), the
// preflight that starts the installed runtime packages, the replacement
// claims, the UI binding, the providers sidecars add to the resolver, and
// the clean-up of a runtime through its effect scope.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "control/controller.h"
#include "control/goals/goal_turn.h"
#include "extension/plan.h"
#include "extension/protocol/messages.h"
#include "extension/scope.h"
#include "extension_dispatch/dispatcher.h"
#include "extension_sidecar/manager.h"
#include "extension_snapshot/snapshot.h"
#include "extension_uihub/hub.h"
#include "lsp/manager.h"
#include "plugin/host.h"
#include "provider/provider.h"
#include "sessiontemp/sessiontemp.h"

namespace qm::boot {

// What one assembly tells and gives its sidecars.
struct extensionBoot {
  extension::protocol::SessionContext session{};
  std::function<void(std::string)> onWarning{};
  extension::uihub::HubPtr ui{};
  bool skipPromptStrategy = false;
  extension::dispatch::DispatcherPtr previousDispatcher{};
  // The replaced runtime's manager: sidecars moved from it go back there
  // when the build fails instead of closing with the new manager.
  extension::sidecar::Manager* previousManager = nullptr;

  void warn(std::string text) const {
    if (onWarning) onWarning(std::move(text));
  }
};

// The ready and failed signals of a build, each closed at most once; every
// waiter wakes when either closes.
class buildSignals {
 public:
  void closeReady();
  void closeFailed();
  // Blocks until a signal closes or ctx ends: 1 ready, 2 failed, 0 ctx.
  int wait(const Context& ctx);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool ready_ = false;
  bool failed_ = false;
};

using uiHandle = std::function<Result<extension::uihub::RequestAnswer>(const control::ControllerPtr&)>;

// Hands the request to the controller once there is one; fails when the
// build fails first or the request's context ends.
Result<extension::uihub::RequestAnswer> gateExtensionUIRequest(const Context& ctx,
                                                               const std::function<control::ControllerPtr()>& load,
                                                               buildSignals& signals, const uiHandle& handle);

// The three callbacks of a runtime's extension UI hub and the controller
// cell they read. Holds the controller weakly: the controller holds the hub.
class uiBridge : public std::enable_shared_from_this<uiBridge> {
 public:
  uiBridge(event::SinkPtr tee, std::string root) : tee_(std::move(tee)), root_(std::move(root)) {}

  void emit(event::Event e) const;
  Result<extension::uihub::RequestAnswer> request(const Context& ctx, const extension::uihub::HubRequest& req);
  void warn(const std::string& text) const;

  // The controller is stored, then the waiting requests wake.
  void controllerReady(const control::ControllerPtr& c);
  // Only while the ready signal has not come.
  void buildFailed();
  control::ControllerPtr controller() const { return cell_.load().lock(); }

 private:
  const event::SinkPtr tee_;
  const std::string root_;
  std::atomic<std::weak_ptr<control::Controller>> cell_;
  buildSignals signals_;
};

// The hub of runtime id and generation, its callbacks bridged.
extension::uihub::HubPtr newExtensionUIHub(const std::shared_ptr<uiBridge>& bridge, std::string runtimeID,
                                           uint64_t generation, extension::RuntimeOwnerPtr owner);

// The build's extension warnings: logged with the root and emitted into the
// tee as operator warnings, credentials removed.
std::function<void(std::string)> extensionWarningSink(event::SinkPtr tee, std::string root);

// Starts the runtime packages installed under home; none when there are none
// (or none started). A start error (a required runtime failed) is returned as it is.
Result<std::shared_ptr<extension::sidecar::Manager>> preflightExtensionRuntimes(
    const Context& ctx, std::string_view home, extension::sidecar::Manager* previous,
    const extension::RuntimePlan* plan, const extensionBoot& boot);

// Each contribution's slots for its source, in order; the first conflict ends the walk.
Result<std::map<extension::Slot, extension::ContributionSource>> resolveReplacementClaims(
    const std::vector<std::vector<extension::Contribution>>& groups);

// The plugin ids of the running sidecars whose manifest says "required".
std::set<std::string> requiredSidecars(const extension::sidecar::Manager* manager);

// The runtime set's part of the manager's sidecars: the manager closes with
// the set's scope, and each sidecar's event subscription is tracked.
extension::Effect sidecarManagerEffect(const std::shared_ptr<extension::sidecar::Manager>& manager);
void trackSidecarSubscriptions(extension::EffectScope* scope, const extension::sidecar::Manager& manager);

// The hub reaches the manager's sidecars and knows their declared actions.
void bindExtensionUI(const extension::uihub::HubPtr& hub, const std::shared_ptr<extension::sidecar::Manager>& manager,
                     const std::function<void(std::string)>& warn);

// The base resolver with every sidecar's providers in front, when one declares
// any; else base itself.
Result<std::shared_ptr<provider::Resolver>> mergeSidecarProviders(
    std::shared_ptr<provider::Resolver> base, const std::shared_ptr<extension::sidecar::Manager>& manager,
    const std::map<extension::Slot, extension::ContributionSource>& claims, extension::RuntimeOwnerPtr owner);

// Provider streams of the sidecars reach the merged resolver.
void installSidecarStreamRouters(const extension::sidecar::Manager* manager,
                                 const std::shared_ptr<provider::Resolver>& resolver);

// The runtime's clean-up: with extension effects its scope closes the MCP
// host and language servers, else previous runs and then the scope goes.
std::function<void()> wireRuntimeScopeCleanup(const extension::RuntimeSetPtr& set, std::function<void()> previous,
                                              const plugin::HostPtr& sharedHost, const plugin::HostPtr& host,
                                              const std::shared_ptr<lsp::Manager>& lspManager,
                                              const sessiontemp::Manager& sessionTemp);

}  // namespace qm::boot

namespace qm::boot {

// The extension steps at the start of a build: the UI hub with its bridge,
// then the preflight. Until the snapshot step takes the manager over, a
// build that returns tells waiting UI requests it failed, gives the sidecars
// it moved back to the previous manager and closes the rest.
struct sidecarStart {
  std::shared_ptr<uiBridge> bridge;
  extension::uihub::HubPtr hub;
  extensionBoot boot;
  std::shared_ptr<extension::sidecar::Manager> manager;  // none without sidecars

  sidecarStart() = default;
  sidecarStart(const sidecarStart&) = delete;
  sidecarStart& operator=(const sidecarStart&) = delete;
  sidecarStart(sidecarStart&&) = default;
  ~sidecarStart();
  // The snapshot step owns the manager from here on.
  std::shared_ptr<extension::sidecar::Manager> handOver() { return std::exchange(manager, nullptr); }
};

// Those steps on a task of their own, so that the sidecars start while the
// rest of the runtime is built; the build waits where it first needs them.
// Dropped unwaited (the build failed first), it waits for the start and its
// sidecars go as a failed build's do. The previous manager and the plan
// must outlive it.
class sidecarLaunch {
 public:
  sidecarLaunch(const Context& ctx, event::SinkPtr tee, std::string root, std::string runtimeID, uint64_t generation,
                extension::RuntimeOwnerPtr owner, std::string home, extension::sidecar::Manager* previous = nullptr,
                const extension::RuntimePlan* plan = nullptr);
  sidecarLaunch(const sidecarLaunch&) = delete;
  sidecarLaunch& operator=(const sidecarLaunch&) = delete;
  ~sidecarLaunch();
  // Once. An error is the preflight's, wrapped "boot: ...". The start's
  // warnings are told here, on the build's thread.
  Result<sidecarStart> wait();

 private:
  std::function<void(std::string)> warn_;
  std::shared_ptr<std::vector<std::string>> held_ = std::make_shared<std::vector<std::string>>();
  std::future<Result<sidecarStart>> pending_;
};

// The resolver with the sidecars' providers merged in front of base; none
// when no sidecar declares a provider. Errors wrapped "boot: ...".
Result<std::shared_ptr<provider::Resolver>> sidecarProviderResolver(
    const std::shared_ptr<provider::Resolver>& base, const std::shared_ptr<extension::sidecar::Manager>& manager,
    extension::RuntimeOwnerPtr owner);

// The plan the preflight starts, restarts or keeps sidecars with: none on a
// first build (no previous manager or graph).
extension::RuntimePlanPtr planForPreflight(uint64_t generation, std::string_view home,
                                           const extension::sidecar::Manager* previous,
                                           const extension::DependencyGraph* previousGraph, uint64_t fromGeneration);

}  // namespace qm::boot
