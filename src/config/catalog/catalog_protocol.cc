/*
 * Answers questions about provider kinds from one static table. ProtocolFor normalizes a name and
 * finds its row, and the other lookups compare the Discovery field of such rows. Lists built by
 * walking the table take its row order, so moving a row changes what callers see.
 */
#include "config/catalog/catalog_protocol.h"

#include <algorithm>

#include "text/strings.h"

namespace qm::config {
namespace {

const std::vector<Protocol>& table() {
  static const std::vector<Protocol> t = {
      {"openai", "openai", false, true},
      {"responses", "openai", true, false},
      {"anthropic", "anthropic", true, false},
  };
  return t;
}

bool has(const std::vector<std::string>& list, std::string_view v) {
  return std::find(list.begin(), list.end(), v) != list.end();
}

// The table kinds present in the set, in table order.
std::vector<std::string> inTableOrder(const std::vector<std::string>& set) {
  std::vector<std::string> out;
  for (const Protocol& p : table()) {
    if (has(set, p.Kind)) out.push_back(p.Kind);
  }
  return out;
}

}  // namespace

std::optional<Protocol> ProtocolFor(std::string_view kind) {
  std::string k = text::ToLower(text::TrimSpace(kind));
  if (k == "dashscope-responses") k = "responses";
  for (const Protocol& p : table()) {
    if (p.Kind == k) return p;
  }
  return std::nullopt;
}

std::vector<std::string> ProtocolsDiscoveredAs(std::string_view kind) {
  std::vector<std::string> out;
  auto row = ProtocolFor(kind);
  if (!row) return out;
  for (const Protocol& p : table()) {
    // "responses" has the discovery family "openai", so it yields both "openai" and "responses";
    // "anthropic" yields only itself.
    if (p.Discovery == row->Discovery) out.push_back(p.Kind);
  }
  return out;
}

bool ProtocolAnswerMatches(std::string_view configured, std::string_view answered) {
  auto a = ProtocolFor(configured);
  auto b = ProtocolFor(answered);
  return a && b && a->Discovery == b->Discovery;
}

std::vector<std::string> protocolsDeclaredByEndpointTypes(const std::vector<std::vector<std::string>>& endpoints) {
  std::vector<std::string> found;
  for (const auto& types : endpoints) {
    for (const std::string& t : types) {
      // Unknown types have no row and are skipped. Repeats may pile up here, since inTableOrder
      // emits each kind once.
      if (auto row = ProtocolFor(t)) found.push_back(row->Kind);
    }
  }
  return inTableOrder(found);
}

std::vector<std::string> mergeProtocolChoices(const std::vector<std::string>& a, const std::vector<std::string>& b) {
  // This return keeps the order of a and any kinds outside the table; the path below drops such
  // kinds.
  if (b.empty()) return a;
  std::vector<std::string> all = a;
  for (const std::string& k : b) {
    if (!has(all, k)) all.push_back(k);
  }
  return inTableOrder(all);
}

}  // namespace qm::config
