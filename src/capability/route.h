// Per-turn capability routing: the user's text is matched against the
// capability catalog (plain lower-cased substring search, no scoring) and
// the matches become a decision of capabilities the model should consider,
// prefer or must use, rendered as a short block in front of the turn text.
//
//   RouteDecision d = RouteVedidadu(text, catalog.Entries);
//   std::string block = RenderTransientBlock(d);  // "" without candidates
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "capability/catalog.h"

namespace qm::capability {

struct RouteCandidate {
  capability::Entry Entry;
  std::string Policy;  // "require", "prefer" or "suggest"
  std::string Reason;  // shown to the model

  bool operator==(const RouteCandidate&) const = default;
};

struct RouteDecision {
  std::vector<RouteCandidate> Candidates;  // in rendering order
  bool Vedidadu = false;                   // routed for the delivery profile
  bool CapabilityProxy = false;            // MCP capabilities are reached through use_capability

  bool operator==(const RouteDecision&) const = default;
};

inline constexpr std::string_view kPolicyRequire = "require";
inline constexpr std::string_view kPolicyPrefer = "prefer";
inline constexpr std::string_view kPolicySuggest = "suggest";

// "require" 3, "prefer" 2, "suggest" 1, anything else 0.
int policyRank(std::string_view policy);

RouteDecision Route(std::string_view request, const std::vector<Entry>& entries);
RouteDecision RouteVedidadu(std::string_view request, const std::vector<Entry>& entries);
RouteDecision PromoteVedidadu(RouteDecision d);
std::string RenderTransientBlock(const RouteDecision& d);

// Trimmed and lower-cased.
std::string normalize(std::string_view s);
// Some trigger, normalised, is not empty and occurs in the normalised request.
bool triggerMatch(const std::vector<std::string>& triggers, std::string_view normalized_request);
// "/" and the normalised name at the start of the request or after white space.
bool explicitSkill(std::string_view normalized_request, std::string_view name);
// Every match before selection, sorted by policy rank, kind and id.
std::vector<RouteCandidate> routeCandidates(std::string_view request, const std::vector<Entry>& entries);

}  // namespace qm::capability
