// The agent's side of Auto Guard: what it proposes before a mutating call,
// what the guard decides, and what it is told once a call ran. The guard that
// implements it stands below the agent, so the interface stands with it; the
// names stay the agent's.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/error.h"

namespace qm::agent {

struct RecoveryProposal {
  std::string AgentID;
  std::string TaskID;
  std::string TaskScopeID;
  std::string EpisodeID;
  std::string TaskSummary;
  std::string Tool;
  std::string Args;
  std::string Subject;
  std::string Preview;
  bool ReadOnly = false;
  bool Mutates = false;
  bool Verification = false;
  bool PlanTransition = false;
  std::string PlanBefore;
  std::string PlanAfter;
  std::string PlanDiff;  // Markdown
  bool SafeRetry = false;
  bool HighRisk = false;
  // The call mutates paths outside the plan contract.
  bool ExpandedScope = false;
  bool StrategyChanged = false;
};

struct RecoveryDecision {
  bool Allow = false;
  bool AuthorizePlanReplacement = false;
  bool Blocked = false;
  std::string Message{};  // for the model
  uint64_t Generation = 0;
};

struct RecoveryObservation {
  std::string AgentID;
  std::string TaskID;
  std::string TaskScopeID;
  std::string EpisodeID;
  uint64_t Generation = 0;
  std::string Tool;
  std::string Args;
  std::string Subject;
  bool ReadOnly = false;
  bool Mutates = false;
  bool Verification = false;
  bool Success = false;
  bool Blocked = false;
  bool UserRejected = false;
  bool ProviderError = false;
  bool Cancelled = false;
  bool EmptySearch = false;
  std::string ErrSummary;
  std::string Output;  // before bounding
};

class RecoveryGate {
 public:
  virtual ~RecoveryGate() = default;
  // The decision comes back also beside an error.
  virtual std::pair<RecoveryDecision, Error> BeforeMutation(const Context& ctx, const RecoveryProposal& proposal) = 0;
  // A notice for the model, or blank.
  virtual std::string ObserveResult(const Context& ctx, const RecoveryObservation& observation) = 0;
};

// Optional on a RecoveryGate.
class RecoveryEpisodeControl {
 public:
  virtual ~RecoveryEpisodeControl() = default;
  virtual void BeginEpisode() = 0;
  virtual std::string EpisodeID() = 0;
  virtual uint64_t Generation() = 0;
  virtual std::vector<std::string> OnModeChange(std::string_view mode) = 0;
};

}  // namespace qm::agent
