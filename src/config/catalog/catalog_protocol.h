// Facts about the wire protocols a provider kind names: the family under
// which an endpoint is discovered by probing, whether a provider-executed web
// search has a wire format, and whether thinking parameters are sent. Every
// list returned here is in the table's order: "openai", "responses", "anthropic".
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::config {

struct Protocol {
  std::string Kind;
  std::string Discovery;
  bool ServerWebSearch = false;
  bool ReasoningParams = false;

  bool operator==(const Protocol&) const = default;
};

// The row of a kind (trimmed, any case; "dashscope-responses" is "responses").
std::optional<Protocol> ProtocolFor(std::string_view kind);
// The kinds one discovery answer stands for; empty for an unknown kind.
std::vector<std::string> ProtocolsDiscoveredAs(std::string_view kind);
// Both kinds are known and share a discovery family.
bool ProtocolAnswerMatches(std::string_view configured, std::string_view answered);
// The kinds declared by a listing, given each listed model's endpoint types.
std::vector<std::string> protocolsDeclaredByEndpointTypes(const std::vector<std::vector<std::string>>& endpoints);
// B empty: A unchanged. Otherwise the table kinds found in A then B.
std::vector<std::string> mergeProtocolChoices(const std::vector<std::string>& a, const std::vector<std::string>& b);

}  // namespace qm::config
