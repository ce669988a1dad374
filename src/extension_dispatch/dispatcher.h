// The interceptor dispatcher of one runtime: asks each sidecar of a point's
// chain in turn to let the payload pass, block, replace it or (for
// permission decisions) allow or deny; asks a strategy slot's owner to rule;
// announces points as fire-and-forget events. A required plugin's or slot
// owner's failure is an error of the operation; an optional plugin is
// skipped with one warning per plugin and kind of trouble.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/context.h"
#include "base/error.h"
#include "extension/contribution.h"
#include "extension/protocol/messages.h"
#include "extension_dispatch/payload.h"

namespace qm::extension::sidecar {
class Client;
class Manager;
}

namespace qm::extension::dispatch {

// What the dispatcher needs of a sidecar. Every payload is a record as the
// dispatcher encoded it (compact JSON), sent on as it stands.
class Client {
 public:
  virtual ~Client() = default;
  // A zero time-out takes the plugin's own.
  virtual Result<protocol::InterceptResult> Intercept(const Context& ctx, std::string_view point,
                                                      std::string_view payload, Duration timeout) = 0;
  virtual Error TryNotifyEvent(std::string_view point, std::string_view payload) = 0;
};
using ClientPtr = std::shared_ptr<Client>;
// Null when the plugin has no live sidecar.
using ClientLookup = std::function<ClientPtr(std::string_view plugin)>;

ClientPtr WrapSidecar(std::shared_ptr<sidecar::Client> c);
// The live sidecars of a manager, looked up at each call.
ClientLookup ManagerLookup(std::shared_ptr<sidecar::Manager> manager);

struct BlockError {
  std::string Plugin, Point, Reason;
};
struct ViolationError {
  std::string Plugin, Point, Detail;
};
struct FailureError {
  std::string Plugin, Point;
  Error Err;
};
Error NewBlockError(std::string plugin, std::string point, std::string_view reason);
Error NewViolationError(std::string plugin, std::string point, std::string_view detail);
Error NewFailureError(std::string plugin, std::string point, Error cause);

// What Intercept found (the record itself holds any replacement).
struct Outcome {
  bool Blocked = false;
  std::string BlockReason;
  std::optional<bool> Permission;  // only at "permission.decision", when a plugin ruled
  std::vector<std::string> Applied;
  std::vector<std::string> Audit;
};

struct Options {
  std::map<InterceptorPoint, std::vector<Contribution>> Chains{};
  std::optional<std::map<Slot, ContributionSource>> Slots{};
  ClientLookup Clients{};
  std::set<std::string> Required{};
  std::function<void(std::string)> Warn{};  // none: warnings are discarded
};

// The slot a point's strategy owner is told of by Event; "" for none.
std::string_view SlotForPoint(std::string_view point);

class Dispatcher {
 public:
  explicit Dispatcher(Options opts);

  // payload must be the point's record; replacements are written into it.
  Result<Outcome> Intercept(const Context& ctx, std::string_view point, Payload* payload);
  // found is true whenever the slot has an owner, even without a live client.
  std::pair<ClientPtr, bool> Strategy(std::string_view slot) const;
  Result<> RunStrategy(const Context& ctx, std::string_view slot, std::string_view point, Payload* payload);
  void Event(std::string_view point, const Payload& payload);

 private:
  bool isRequired(const std::string& plugin) const;
  Error failure(const std::string& plugin, std::string_view point, const Error& cause);
  Error violation(const std::string& plugin, std::string_view point, std::string_view detail);
  void warnOnce(const std::string& key, std::string message);
  ClientPtr lookup(std::string_view plugin) const;

  std::map<InterceptorPoint, std::vector<Contribution>, std::less<>> chain_;
  std::optional<std::map<Slot, ContributionSource, std::less<>>> replacements_;
  ClientLookup clients_;
  std::set<std::string, std::less<>> required_;
  std::set<std::string, std::less<>> slotOwners_;
  std::function<void(std::string)> warn_;
  std::mutex warnedMu_;
  std::set<std::string> warned_;
};
using DispatcherPtr = std::shared_ptr<Dispatcher>;

DispatcherPtr New(Options opts);

}  // namespace qm::extension::dispatch
