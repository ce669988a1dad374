// Running counters of how capability routing behaves in one runtime: routed
// turns and policies, the semantic router's help and cost, final-gate
// misses and recoveries, skill and capability-proxy use. It only counts.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "capability/route.h"

namespace qm::capability {

struct AuditCounters {
  int64_t Routes = 0;
  int64_t RoutedCandidates = 0;
  int64_t RoutedRequire = 0;
  int64_t RoutedPrefer = 0;
  int64_t RoutedSuggest = 0;
  int64_t Declines = 0;
  int64_t SemanticRoutes = 0;
  int64_t SemanticFallbacks = 0;
  int64_t RequireMissing = 0;
  int64_t RequireRecovered = 0;
  int64_t PreferMissing = 0;
  int64_t PreferRecovered = 0;
  int64_t SkillInvocations = 0;
  int64_t SkillFailures = 0;
  int64_t SkillUnavailable = 0;
  int64_t MCPInspect = 0;
  int64_t MCPCall = 0;
  int64_t MCPCallFailures = 0;
  int64_t ReviewBlocks = 0;
  int64_t SecurityReviewBlocks = 0;
  int64_t RouterPromptTokens = 0;
  int64_t RouterCompletionTokens = 0;
  double RouterCost = 0;
  int64_t RouterLatencyMs = 0;

  bool operator==(const AuditCounters&) const = default;
};

class Audit {
 public:
  void RecordRoute(bool semantic, bool fallback);
  void RecordDecision(const RouteDecision& d);
  void RecordDecline();
  void RecordGate(bool require_missing, bool prefer_missing, bool recovered);
  void RecordGateRecovery(bool require, bool prefer);
  void RecordSkill(bool failed, bool unavailable);
  void RecordMCPProxy(bool inspect, bool call, bool failed);
  void RecordReviewBlock(bool security);
  void RecordRouterUsage(int64_t prompt_tokens, int64_t completion_tokens, double cost, int64_t latency_ms);
  AuditCounters Snapshot() const;

 private:
  mutable std::mutex mu_;
  AuditCounters c_;
};

using AuditPtr = std::shared_ptr<Audit>;

}  // namespace qm::capability
