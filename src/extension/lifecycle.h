// Component lifecycle: the state of each component of one runtime
// generation, moved only along legal transitions, and the runtime status
// report made from it. Also the interceptor points of the host, the bounds
// of an interceptor's priority and the order in which one point's run.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/clock.h"
#include "base/error.h"
#include "extension/contribution.h"
#include "extension/graph.h"
#include "extension/plan.h"
#include "extension/receipts.h"
#include "text/rfc3339.h"

namespace qm::extension {

using ComponentState = std::string;
inline constexpr std::string_view kStateInactive = "Inactive";
inline constexpr std::string_view kStatePreparing = "Preparing";
inline constexpr std::string_view kStateActive = "Active";
inline constexpr std::string_view kStateDraining = "Draining";
inline constexpr std::string_view kStateFailed = "Failed";

struct ComponentStatus {
  ComponentID ID{};                      // "id"
  ComponentState State{};                // "state"
  uint64_t Generation = 0;               // "generation"
  std::string Epoch{};                   // "epoch", left out when empty
  std::string Error{};                   // "error", left out when empty
  std::vector<std::string> Diagnostics{};  // "diagnostics", left out when empty
  Time UpdatedAt = text::kZeroTime;      // "updatedAt"

  bool operator==(const ComponentStatus&) const = default;
};
nlohmann::ordered_json ComponentStatusJSON(const ComponentStatus& s);

struct RuntimeStatus {
  uint64_t PublishedGeneration = 0;             // "publishedGeneration"
  std::vector<ComponentStatus> Components{};    // "components", [] when none
  std::shared_ptr<RuntimePlanView> Plan{};      // "plan", left out when absent
  std::vector<EffectReceipt> Receipts{};        // "receipts", left out when empty
};
Result<std::string> ToJSON(const RuntimeStatus& s);

class LifecycleRegistry {
 public:
  // Times come from clock (DefaultClock() when null).
  explicit LifecycleRegistry(uint64_t generation, Clock* clock = nullptr);

  uint64_t Generation() const { return generation_; }
  // Adds an id not known yet as "Inactive"; nothing for an empty or known id.
  void Ensure(std::string_view id);
  // extension: illegal lifecycle transition <id>: <from> -> <to>
  Result<> Transition(std::string_view id, std::string_view target, std::string_view detail);
  void Fail(std::string_view id, const Error& err);
  bool Status(std::string_view id, ComponentStatus& out) const;
  // Every status, sorted by id.
  std::vector<ComponentStatus> All() const;
  RuntimeStatus MakeRuntimeStatus(const RuntimePlan* plan, std::vector<EffectReceipt> receipts) const;

 private:
  const uint64_t generation_;
  Clock& clock_;
  mutable std::mutex mu_;
  std::map<ComponentID, ComponentStatus, std::less<>> byID_;
};
using LifecycleRegistryPtr = std::shared_ptr<LifecycleRegistry>;

// An absent registry: generation 0, nothing registered, no status; a
// transition fails with "extension: nil lifecycle registry".
uint64_t Generation(const LifecycleRegistry* r);
void Ensure(LifecycleRegistry* r, std::string_view id);
Result<> Transition(LifecycleRegistry* r, std::string_view id, std::string_view target, std::string_view detail);
std::vector<ComponentStatus> All(const LifecycleRegistry* r);
std::shared_ptr<RuntimeStatus> MakeRuntimeStatus(const LifecycleRegistry* r, const RuntimePlan* plan,
                                                 std::vector<EffectReceipt> receipts);

// The seventeen interceptor points, "session.start" to "frontend.event".
const std::vector<InterceptorPoint>& interceptorPoints();
bool KnownInterceptorPoint(std::string_view point);

inline constexpr int64_t kMinInterceptorPriority = -1000;
inline constexpr int64_t kMaxInterceptorPriority = 1000;
// extension: interceptor priority <p> out of range [-1000, 1000]
Result<> ValidatePriority(int64_t priority);

// A copy in execution order: priority ascending, then plugin id, order, id
// and origin; ties keep their input order.
std::vector<Contribution> SortInterceptors(std::vector<Contribution> list);

}  // namespace qm::extension
