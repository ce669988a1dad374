// The capability ledger of one agent and one routed turn: every capability
// the route put before the model and what became of it, and the final gate
// that holds the turn open while a required capability never succeeded or
// a preferred one was neither used, declined nor proven unavailable.
//
//   ledger.SeedCandidates(decision);
//   ledger.MarkSucceeded("skill:review");
//   if (auto g = ledger.CheckFinalGate(); !g.Reason.empty()) block(g.Reason);
#pragma once

#include <chrono>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "capability/route.h"

namespace qm::capability {

inline constexpr std::string_view kOutcomePending = "pending";
inline constexpr std::string_view kOutcomeInvoked = "invoked";
inline constexpr std::string_view kOutcomeSucceeded = "succeeded";
inline constexpr std::string_view kOutcomeFailed = "failed";
inline constexpr std::string_view kOutcomeUnavailable = "unavailable";
inline constexpr std::string_view kOutcomeDeclined = "declined";

struct LedgerEntry {
  std::string ID;
  std::string Policy;
  std::string Reason;
  std::string Outcome;
  std::string FailureReason;
  std::string DeclinedReason;
  std::chrono::system_clock::time_point InvokedAt{};
  bool Reminded = false;

  bool operator==(const LedgerEntry&) const = default;
};

struct GateFailure {
  std::string Reason;  // empty: the turn may end
  bool PreferRemind = false;
  std::vector<std::string> PreferIDs;
  std::vector<std::string> RequireIDs;
  bool UnavailableOK = false;
};

class Ledger {
 public:
  void Reset();
  void SeedCandidates(const RouteDecision& d);
  void MarkInvoked(std::string_view id);
  void MarkSucceeded(std::string_view id);
  void MarkFailed(std::string_view id, std::string_view reason);
  void MarkUnavailable(std::string_view id, std::string_view reason);
  // "decline reason must be non-empty" for a blank reason, and no change.
  Error MarkDeclined(std::string_view id, std::string_view reason);
  void MarkReminded(std::string_view id);
  std::optional<LedgerEntry> Get(std::string_view id) const;
  std::vector<LedgerEntry> Snapshot() const;
  GateFailure CheckFinalGate() const;

 private:
  void setOutcome(std::string_view id, std::string_view outcome, std::string_view failure, std::string_view declined);

  mutable std::mutex mu_;
  std::map<std::string, LedgerEntry> entries_;
  std::vector<std::string> order_;
};

using LedgerPtr = std::shared_ptr<Ledger>;

}  // namespace qm::capability
