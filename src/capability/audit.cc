/*
 * Adds up routing, gate, skill, proxy and review events in one set of counters. Each recording
 * method takes the same mutex for its whole update, so a snapshot cannot show half of one call.
 */
#include "capability/audit.h"

namespace qm::capability {

void Audit::RecordRoute(bool semantic, bool fallback) {
  std::lock_guard lock(mu_);
  ++c_.Routes;
  if (semantic) ++c_.SemanticRoutes;
  if (fallback) ++c_.SemanticFallbacks;
}

// A candidate whose policy is none of the three still counts in RoutedCandidates. The route itself
// is counted by RecordRoute, not here.
void Audit::RecordDecision(const RouteDecision& d) {
  std::lock_guard lock(mu_);
  for (const RouteCandidate& c : d.Candidates) {
    ++c_.RoutedCandidates;
    if (c.Policy == kPolicyRequire) ++c_.RoutedRequire;
    if (c.Policy == kPolicyPrefer) ++c_.RoutedPrefer;
    if (c.Policy == kPolicySuggest) ++c_.RoutedSuggest;
  }
}

void Audit::RecordDecline() {
  std::lock_guard lock(mu_);
  ++c_.Declines;
}

// A recovery counts only for a kind that was also missing: with only prefer_missing and recovered
// set, PreferMissing and PreferRecovered each rise by one.
void Audit::RecordGate(bool require_missing, bool prefer_missing, bool recovered) {
  std::lock_guard lock(mu_);
  if (require_missing) ++c_.RequireMissing;
  if (prefer_missing) ++c_.PreferMissing;
  if (recovered && require_missing) ++c_.RequireRecovered;
  if (recovered && prefer_missing) ++c_.PreferRecovered;
}

// Adds recoveries without a new miss. Using it for a miss already passed to RecordGate as
// recovered would count that recovery twice.
void Audit::RecordGateRecovery(bool require, bool prefer) {
  std::lock_guard lock(mu_);
  if (require) ++c_.RequireRecovered;
  if (prefer) ++c_.PreferRecovered;
}

void Audit::RecordSkill(bool failed, bool unavailable) {
  std::lock_guard lock(mu_);
  ++c_.SkillInvocations;
  if (failed) ++c_.SkillFailures;
  if (unavailable) ++c_.SkillUnavailable;
}

void Audit::RecordMCPProxy(bool inspect, bool call, bool failed) {
  std::lock_guard lock(mu_);
  if (inspect) ++c_.MCPInspect;
  if (call) ++c_.MCPCall;
  if (failed) ++c_.MCPCallFailures;
}

// Exactly one of the two counters rises, so security blocks are not part of ReviewBlocks.
void Audit::RecordReviewBlock(bool security) {
  std::lock_guard lock(mu_);
  ++(security ? c_.SecurityReviewBlocks : c_.ReviewBlocks);
}

void Audit::RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, double cost, int64_t latency_ms) {
  std::lock_guard lock(mu_);
  c_.RouterPromptTokens += prompt_tokens;
  c_.RouterCompletionTokens += completion_tokens;
  c_.RouterCost += cost;
  c_.RouterLatencyMs += latency_ms;
}

AuditCounters Audit::Snapshot() const {
  std::lock_guard lock(mu_);
  return c_;
}

}  // namespace qm::capability
