/*
 * Tracks the state of each component in one runtime generation, reports it as JSON, and keeps the
 * rules for interceptor points and priorities. State changes go through Transition, which checks
 * the move and updates the entry under one lock; readers get copies, so they hold no reference
 * into the map. MakeRuntimeStatus joins those copies with a plan view and effect receipts, and
 * ToJSON writes the result. The free functions repeat the registry's methods for callers whose
 * pointer may be null.
 */
#include "extension/lifecycle.h"

#include <algorithm>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/encode.h"
#include "json/raw.h"

namespace qm::extension {
namespace {

bool knownState(std::string_view s) {
  return s == kStateInactive || s == kStatePreparing || s == kStateActive || s == kStateDraining || s == kStateFailed;
}

// The normal round is inactive, preparing, active, draining, inactive. Failed can be reached from
// every known state and left for inactive or preparing, so a retry must prepare again before it is
// active.
bool legalMove(std::string_view from, std::string_view to) {
  if (!knownState(to)) return false;
  // Repeating the current state is allowed, which lets a caller add a detail and a new time
  // without moving.
  if (from == to) return true;
  if (from == kStateInactive) return to == kStatePreparing || to == kStateFailed;
  if (from == kStatePreparing) return to == kStateActive || to == kStateFailed || to == kStateInactive;
  if (from == kStateActive) return to == kStateDraining || to == kStateFailed;
  if (from == kStateDraining) return to == kStateInactive || to == kStateFailed;
  if (from == kStateFailed) return to == kStateInactive || to == kStatePreparing;
  return false;
}

}  // namespace

// Epoch, error and diagnostics are left out when empty; the other keys are written every time.
nlohmann::ordered_json ComponentStatusJSON(const ComponentStatus& s) {
  nlohmann::ordered_json j;
  j["id"] = s.ID;
  j["state"] = s.State;
  j["generation"] = s.Generation;
  if (!s.Epoch.empty()) j["epoch"] = s.Epoch;
  if (!s.Error.empty()) j["error"] = s.Error;
  if (!s.Diagnostics.empty()) j["diagnostics"] = s.Diagnostics;
  // An unset time is written as the literal year 1 text, so the key holds a timestamp in either
  // case.
  j["updatedAt"] = text::IsZeroTime(s.UpdatedAt) ? std::string("0001-01-01T00:00:00Z") : text::RFC3339UTC(s.UpdatedAt);
  return j;
}

Result<std::string> ToJSON(const RuntimeStatus& s) {
  nlohmann::ordered_json j;
  j["publishedGeneration"] = s.PublishedGeneration;
  // Created before the loop so that a registry without components gives [] and not a missing key.
  j["components"] = nlohmann::ordered_json::array();
  for (const ComponentStatus& c : s.Components) j["components"].push_back(ComponentStatusJSON(c));
  if (s.Plan) j["plan"] = RuntimePlanViewJSON(*s.Plan);
  if (!s.Receipts.empty()) {
    j["receipts"] = nlohmann::ordered_json::array();
    for (const EffectReceipt& r : s.Receipts) {
      // Each receipt is encoded by its own ToJSON and inserted as raw JSON. If one fails, the
      // whole status fails.
      QM_ASSIGN_OR_RETURN(std::string text, ToJSON(r));
      j["receipts"].push_back(json::RawOrdered(text));
    }
  }
  return json::Encode(j);
}

// The clock is copied when given, so the registry does not depend on the caller's object staying
// alive.
LifecycleRegistry::LifecycleRegistry(uint64_t generation, Clock* clock)
    : generation_(generation), clock_(clock ? *clock : DefaultClock()) {}

void LifecycleRegistry::Ensure(std::string_view id) {
  if (id.empty()) return;
  std::lock_guard lock(mu_);
  // An existing entry is kept as it is, so calling this again does not reset a component that is
  // already active.
  if (byID_.contains(id)) return;
  ComponentStatus s;
  s.ID = std::string(id);
  s.State = std::string(kStateInactive);
  s.Generation = generation_;
  s.UpdatedAt = clock_.Now();
  // std::move is just a cast here; the map's pair builds its key from s.ID before the value takes
  // over s.
  byID_.emplace(s.ID, std::move(s));
}

// An unknown id is entered as inactive first and then judged by the same rules. Asking for active
// straight away is refused, yet the id is listed as inactive afterwards.
Result<> LifecycleRegistry::Transition(std::string_view id, std::string_view target, std::string_view detail) {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) {
    ComponentStatus s;
    s.ID = std::string(id);
    s.State = std::string(kStateInactive);
    s.Generation = generation_;
    it = byID_.emplace(s.ID, std::move(s)).first;
  }
  ComponentStatus& s = it->second;
  // Checked before anything is written, so a refused move leaves state, time and diagnostics as
  // they were.
  if (!legalMove(s.State, target)) {
    return Failf("extension: illegal lifecycle transition {}: {} -> {}", id, s.State, target);
  }
  s.State = std::string(target);
  s.UpdatedAt = clock_.Now();
  if (!detail.empty()) {
    s.Diagnostics.emplace_back(detail);
    // Diagnostics collects the details of all moves, while Error takes the one given with a
    // failure and keeps it when the component later moves on.
    if (target == kStateFailed) s.Error = std::string(detail);
  }
  return Ok();
}

// Failed is a legal target from every known state, so the result can be dropped. Transition takes
// the lock itself. An err without an error gives an empty detail and leaves Error as it was.
void LifecycleRegistry::Fail(std::string_view id, const Error& err) {
  (void)Transition(id, kStateFailed, err ? err.Message() : std::string());
}

bool LifecycleRegistry::Status(std::string_view id, ComponentStatus& out) const {
  std::lock_guard lock(mu_);
  auto it = byID_.find(id);
  if (it == byID_.end()) {
    out = {};
    return false;
  }
  // Copied while the lock is held, so later transitions do not alter what the caller received.
  out = it->second;
  return true;
}

std::vector<ComponentStatus> LifecycleRegistry::All() const {
  std::lock_guard lock(mu_);
  std::vector<ComponentStatus> out;
  out.reserve(byID_.size());
  for (const auto& [_, s] : byID_) out.push_back(s);
  return out;
}

// All takes the lock for the component copies. A null plan gives a null view, and ToJSON then
// leaves out the plan key.
RuntimeStatus LifecycleRegistry::MakeRuntimeStatus(const RuntimePlan* plan, std::vector<EffectReceipt> receipts) const {
  RuntimeStatus s;
  s.PublishedGeneration = generation_;
  s.Components = All();
  s.Plan = PlanView(plan);
  s.Receipts = std::move(receipts);
  return s;
}

uint64_t Generation(const LifecycleRegistry* r) { return r ? r->Generation() : 0; }

void Ensure(LifecycleRegistry* r, std::string_view id) {
  if (r) r->Ensure(id);
}

// Without a registry a move is an error, whereas Ensure does nothing and the readers return zero
// or empty values.
Result<> Transition(LifecycleRegistry* r, std::string_view id, std::string_view target, std::string_view detail) {
  if (!r) return Failf("extension: nil lifecycle registry");
  return r->Transition(id, target, detail);
}

std::vector<ComponentStatus> All(const LifecycleRegistry* r) { return r ? r->All() : std::vector<ComponentStatus>{}; }

std::shared_ptr<RuntimeStatus> MakeRuntimeStatus(const LifecycleRegistry* r, const RuntimePlan* plan,
                                                 std::vector<EffectReceipt> receipts) {
  if (!r) return nullptr;
  return std::make_shared<RuntimeStatus>(r->MakeRuntimeStatus(plan, std::move(receipts)));
}

// Built on first use and kept for the life of the program, so the returned reference stays valid.
const std::vector<InterceptorPoint>& interceptorPoints() {
  static const std::vector<InterceptorPoint> points = {
      "session.start",     "session.end",       "session.load",       "session.save",        "session.rotate",
      "input.receive",     "agent.before_start", "system_prompt.build", "context.prepare",     "provider.request",
      "provider.response", "tool.before",       "tool.after",         "permission.decision", "compaction.prepare",
      "compaction.complete", "frontend.event"};
  return points;
}

// The match is exact and case-sensitive: "tool.before" is known, "Tool.before" is not.
bool KnownInterceptorPoint(std::string_view point) {
  const auto& points = interceptorPoints();
  return std::find(points.begin(), points.end(), point) != points.end();
}

// Both limits are themselves accepted.
Result<> ValidatePriority(int64_t p) {
  if (p >= kMinInterceptorPriority && p <= kMaxInterceptorPriority) return Ok();
  return Failf("extension: interceptor priority {} out of range [{}, {}]", p, kMinInterceptorPriority,
               kMaxInterceptorPriority);
}

// Lower priority comes first, so 1 sorts before 2, the opposite of how components are ordered in
// the dependency graph. Plugin, order, id and origin break ties in turn, and entries equal in all
// five keep their input order.
std::vector<Contribution> SortInterceptors(std::vector<Contribution> list) {
  std::stable_sort(list.begin(), list.end(), [](const Contribution& a, const Contribution& b) {
    if (a.Priority != b.Priority) return a.Priority < b.Priority;
    if (a.Source.PluginID != b.Source.PluginID) return a.Source.PluginID < b.Source.PluginID;
    if (a.Order != b.Order) return a.Order < b.Order;
    if (a.ID != b.ID) return a.ID < b.ID;
    return a.Source.Origin < b.Source.Origin;
  });
  return list;
}

}  // namespace qm::extension
