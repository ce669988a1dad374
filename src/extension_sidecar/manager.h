// The running sidecars of one runtime generation, one client per plugin,
// keyed by installed name. A generation starts its sidecars four at a time
// within 30 s; a rebuild moves the sidecars of unchanged plugins over from
// the previous generation and starts only added and reloaded ones, and the
// previous generation's removed and reloaded sidecars are drained once the
// new one is published. A required runtime that fails fails the generation.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "extension/contribution.h"
#include "extension/plan.h"
#include "extension/protocol/messages.h"
#include "extension_sidecar/client.h"
#include "pluginpkg/installed.h"

namespace qm::extension::sidecar {

inline constexpr int kStartWorkers = 4;
inline constexpr Duration kGenerationStartBudget = std::chrono::seconds(30);
inline constexpr std::string_view kSidecarOrigin = "extension-runtime";

// A required runtime that did not start; the build fails on it.
struct RequiredStartError {
  std::string Plugin;
  Error Err;
};
Error NewRequiredStartError(std::string plugin, Error err);

// A UI handler serving several plugins (the UI hub).
class UIBinder : public UIHandler {
 public:
  virtual void ClientCrashed(std::string_view plugin) = 0;
  virtual std::shared_ptr<UIHandler> HandlerFor(std::string_view plugin) = 0;
  // A client moved over from an earlier generation speaks with the session
  // and generation it was started with.
  virtual std::shared_ptr<UIHandler> HandlerForCarried(std::string_view plugin,
                                                       const protocol::SessionContext& started) {
    (void)started;
    return HandlerFor(plugin);
  }
};

// Contribution payloads.
struct InterceptorDecl {
  std::string PluginID;
  std::string Point;
  int64_t Priority = 0;
};
class StrategyDecl final : public ContributionPayload, public SlotClaimer {
 public:
  StrategyDecl(std::string pluginID, std::vector<Slot> slots) : PluginID(std::move(pluginID)), Slots(std::move(slots)) {}
  std::vector<Slot> ReplacementSlots() const override { return Slots; }
  std::string PluginID;
  std::vector<Slot> Slots;
};
struct ProviderDecl {
  std::string PluginID;
  protocol::ProviderDescriptor Descriptor;
};
struct UIActionDecl {
  std::string PluginID;
  protocol::UIActionDecl Decl;
};

struct LoadedRuntimePackages {
  std::vector<pluginpkg::InstalledPackage> packages{};  // ascending by installed name
  std::vector<std::string> warnings{};
};
// The enabled installed packages that declare a runtime.
LoadedRuntimePackages LoadRuntimePackages(std::string_view home);

// "plugin/<name>" gives the name trimmed; anything else "".
std::string PluginNameFromComponentID(std::string_view id);

class Manager {
 public:
  Manager() = default;
  ~Manager();
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;

  std::shared_ptr<sidecar::Client> Client(std::string_view name) const;
  // Sorted by plugin id in byte order.
  std::vector<std::shared_ptr<sidecar::Client>> Clients() const;
  std::vector<Contribution> Contributions() const;

  Result<> Adopt(std::string_view name, std::shared_ptr<sidecar::Client> client);
  std::shared_ptr<sidecar::Client> Detach(std::string_view name);
  // One after another, each shut down within 5 s.
  void Drain(const std::vector<std::string>& names);
  // The plan's removed, then reloaded plugins.
  void DrainPlan(const RuntimePlan* plan);
  // Gives the plan-adopted clients back to previous and closes this manager.
  void RollbackPlanStart(Manager* previous);
  // Shuts every client down in parallel. Never fails.
  Error Close();

 private:
  friend struct managerAccess;
  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<sidecar::Client>, std::less<>> clients_;
  bool closed_ = false;
  std::shared_ptr<UIHandler> ui_;  // what its clients' UI handlers come from
  std::optional<std::map<std::string, std::shared_ptr<sidecar::Client>, std::less<>>> planAdopted_;
};

struct GenerationStart {
  std::shared_ptr<sidecar::Manager> manager{};  // none when the start failed
  std::vector<std::string> warnings{};
  Error err{};
};

// Starts the generation's sidecars; with a previous manager and a plan, the
// unchanged plugins' sidecars move over. clock: every wait's (the default
// clock when null).
GenerationStart StartPackagesWithPlan(const Context& ctx, std::string_view home, std::shared_ptr<UIHandler> ui,
                                      Manager* previous, const RuntimePlan* plan,
                                      const protocol::SessionContext& session, Clock* clock = nullptr);

// What a batch start launches each package with (StartClient by default).
using StartFunc = std::function<Result<std::shared_ptr<sidecar::Client>>(const Context&, ClientOptions)>;

// The batch start over pkgs, at most four at a time; a required failure
// closes what was started and gives no manager.
GenerationStart startLoadedPackages(const Context& ctx, const std::vector<pluginpkg::InstalledPackage>& pkgs,
                                    const std::shared_ptr<UIHandler>& ui, const StartFunc& start,
                                    const protocol::SessionContext& session, Clock* clock = nullptr);

}  // namespace qm::extension::sidecar
