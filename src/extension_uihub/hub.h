// The host side of one runtime's extension UI. Each sidecar gets a handler
// bound to its plugin; its publishes become "extension_surface" and
// "extension_status" events with credentials masked, its questions go to
// the host's request function, and only calls of the bound session and
// generation are admitted (others are dropped quietly). The hub also keeps
// the declared actions with their slash names and forwards the window's
// action invocations and form submissions to the owning sidecar.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/error.h"
#include "event/event.h"
#include "extension/protocol/messages.h"
#include "extension/protocol/ui.h"
#include "extension/runtime.h"
#include "extension_sidecar/manager.h"

namespace qm::extension::uihub {

struct ActionView {
  std::string PluginID, ActionID, Label, Slash;
  bool operator==(const ActionView&) const = default;
};

struct HubRequest {
  std::string PluginID, SurfaceID, SessionID;
  std::string Kind;  // "confirm", "input", "select" or "multiselect"
  std::string Title, Message;
  std::vector<protocol::UIFormField> Fields;
};

struct RequestAnswer {
  std::map<std::string, protocol::RawJSON> Values;
  bool Cancelled = false;
};
using RequestFunc = std::function<Result<RequestAnswer>(const Context&, const HubRequest&)>;

// What the hub needs of a sidecar.
class ActionClient {
 public:
  virtual ~ActionClient() = default;
  virtual Result<protocol::UIActionResult> UIAction(const Context& ctx, const protocol::UIActionParams& p) = 0;
  virtual Result<protocol::UISubmitResult> UISubmit(const Context& ctx, const protocol::UISubmitParams& p) = 0;
};
using ActionClientPtr = std::shared_ptr<ActionClient>;
using ClientResolver = std::function<ActionClientPtr(std::string_view plugin)>;
// The live sidecars of a manager.
ClientResolver ManagerResolver(std::shared_ptr<sidecar::Manager> manager);

bool ValidActionID(std::string_view id);
std::string SlashName(std::string_view plugin, std::string_view action);
// "/plugin:action"; the plugin part untrimmed.
bool ParseSlashName(std::string_view name, std::string* plugin, std::string* action);

class Hub final : public sidecar::UIBinder, public std::enable_shared_from_this<Hub> {
 public:
  Hub(std::string sessionID, uint64_t generation, RuntimeOwnerPtr owner, std::function<void(event::Event)> emit,
      RequestFunc requestFn, std::function<void(std::string)> warn, ClientResolver resolve);

  std::string SessionID() const;
  uint64_t Generation() const;
  void BindGeneration(std::string sessionID, uint64_t generation);
  void SetResolver(ClientResolver resolver);
  // The owner is done with the hub: it lets go of its resolver and the
  // host's functions (a resolver may hold the very clients whose handlers
  // hold this hub) and refuses every later call as a host without a UI.
  void Close();

  std::shared_ptr<sidecar::UIHandler> HandlerFor(std::string_view plugin) override;
  // A sidecar carried over from an earlier generation keeps speaking with the
  // session and generation it was started with; its calls with those are current.
  std::shared_ptr<sidecar::UIHandler> HandlerForCarried(std::string_view plugin,
                                                        const protocol::SessionContext& started) override;
  void ClientCrashed(std::string_view plugin) override;
  // Calls through no plugin's handler are refused.
  Result<protocol::UIPublishResult> Publish(const Context& ctx, const protocol::UIPublishParams& p) override;
  Result<protocol::UIRequestResult> Request(const Context& ctx, const protocol::UIRequestParams& p) override;

  Result<> RegisterActions(std::string_view plugin, const std::vector<protocol::UIActionDecl>& decls);
  // Sorted by slash name; crashed plugins included.
  std::vector<ActionView> Actions() const;
  Result<protocol::UIActionResult> InvokeAction(const Context& ctx, std::string_view plugin, std::string_view actionID,
                                                std::string_view sessionID, std::map<std::string, std::string> args);
  Result<protocol::UISubmitResult> Submit(const Context& ctx, std::string_view plugin, std::string_view surfaceID,
                                          std::string_view sessionID, std::map<std::string, protocol::RawJSON> values);

  // Per-plugin entry points of the bindings.
  Result<protocol::UIPublishResult> publish(const std::string& plugin, const Context& ctx,
                                            const protocol::UIPublishParams& p);
  Result<protocol::UIRequestResult> request(const std::string& plugin, const Context& ctx,
                                            const protocol::UIRequestParams& p);

 private:
  enum class admission { admitted, dropped };
  Result<admission> gateLocked(const std::string& plugin, std::string_view sessionID, uint64_t generation) const;
  Result<std::pair<ActionClientPtr, uint64_t>> actionTargetLocked(const std::string& plugin,
                                                                  std::string_view sessionID) const;
  void warnLocked(const std::string& message) const;
  void emitEvent(event::Event e) const;

  mutable std::mutex mu_;
  std::string sessionID_;
  uint64_t generation_ = 0;
  RuntimeOwnerPtr owner_;
  std::function<void(event::Event)> emit_;
  RequestFunc requestFn_;
  std::function<void(std::string)> warn_;
  ClientResolver resolve_;
  bool closed_ = false;
  std::set<std::string, std::less<>> known_;
  std::set<std::string, std::less<>> crashed_;
  // The session and generation a carried plugin's client was started with.
  struct startedAs {
    std::string sessionID;
    uint64_t generation = 0;
  };
  std::map<std::string, startedAs, std::less<>> carried_;
  std::map<std::string, std::vector<protocol::UIActionDecl>, std::less<>> actions_;
};
using HubPtr = std::shared_ptr<Hub>;

HubPtr New(std::string sessionID, uint64_t generation, RuntimeOwnerPtr owner, std::function<void(event::Event)> emit,
           RequestFunc requestFn, std::function<void(std::string)> warn, ClientResolver resolve);

}  // namespace qm::extension::uihub
