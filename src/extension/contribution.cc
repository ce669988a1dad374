/*
 * Orders contributions, finds the sources that clash over one kind and id, and converts the
 * records to and from JSON. A Catalog gathers items in add order; Freeze then stores a sorted copy
 * that later reads use, while a read before that sorts a copy of its own. The rank from tierRank
 * decides both the order and which sources can clash, so a change to it moves both.
 */
#include "extension/contribution.h"

#include <algorithm>
#include <array>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/record.h"
#include "text/quote.h"

namespace qm::extension {
namespace {

// A new kind needs the size raised too. Too many entries do not compile, while too large a size
// leaves empty ones, which would make "" a known kind.
constexpr std::array<std::string_view, 11> kContributionKinds = {
    kKindTool,     kKindSkill,     kKindTheme,     kKindPrompt,      kKindCommand, kKindProvider,
    kKindStrategy, kKindUIAction, kKindMCPServer, kKindInterceptor, kKindHook};

// Two sources are the same when scope, plugin and origin agree. Version, priority and path are
// left out, so a difference in those alone makes no conflict.
std::string sourceIdentity(const ContributionSource& s) { return s.Scope + "|" + s.PluginID + "|" + s.Origin; }

// One list per record drives its tree, its text and its reader.
struct sourceFields {
  // V is the writer or the reader and S the record, const when written. The order of the calls is
  // the order of the keys in the text.
  template <class V, class S>
  void operator()(V& v, S& s) const {
    v.String("pluginId", s.PluginID, json::kOmitEmpty);
    v.String("version", s.Version, json::kOmitEmpty);
    v.String("origin", s.Origin, json::kOmitEmpty);
    // Scope is written even when empty. The last argument is the type name that appears in a
    // mismatch error.
    v.String("scope", s.Scope, json::Omit::kNever, "extension.Scope");
    v.Int("priority", s.Priority, json::kOmitEmpty);
    v.String("path", s.Path, json::kOmitEmpty);
  }
};

struct contributionFields {
  template <class V, class C>
  void operator()(V& v, C& c) const {
    v.String("kind", c.Kind, json::Omit::kNever, "extension.ContributionKind");
    v.String("id", c.ID);
    v.Nested("source", c.Source, "ContributionSource", "extension.ContributionSource", sourceFields{});
    v.Int("priority", c.Priority, json::kOmitEmpty);
    v.Int("order", c.Order, json::kOmitEmpty);
  }
};

}  // namespace

bool KnownContributionKind(std::string_view kind) {
  return std::find(kContributionKinds.begin(), kContributionKinds.end(), kind) != kContributionKinds.end();
}

int tierRank(std::string_view scope) {
  if (scope == kScopeBuiltin) return 10;
  if (scope == kScopeGlobal) return 20;
  if (scope == kScopePlugin) return 30;
  if (scope == kScopeCodexCompat) return 40;
  if (scope == kScopeClaudeCompat) return 50;
  if (scope == kScopeProject) return 60;
  // Zero marks an unknown scope. KnownScope depends on this, so no listed scope may rank 0.
  return 0;
}

bool KnownScope(std::string_view scope) { return tierRank(scope) != 0; }

nlohmann::ordered_json ContributionSourceJSON(const ContributionSource& s) {
  return json::FieldTree::Of(s, sourceFields{});
}

Result<std::string> ToJSON(const ContributionSource& s) { return json::Encode(ContributionSourceJSON(s)); }

// Takes a value already parsed; the text form decodes and then comes here, so both report the same
// field errors.
Result<ContributionSource> ContributionSourceFromJSONValue(const nlohmann::ordered_json& v) {
  QM_ASSIGN_OR_RETURN(auto r, json::OrderedRecord::Root(v, "ContributionSource", "extension.ContributionSource"));
  ContributionSource s;
  QM_TRY(json::OrderedFieldReader(r).Fill(s, sourceFields{}));
  return s;
}

Result<ContributionSource> ContributionSourceFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto v, json::DecodeOrdered(text));
  return ContributionSourceFromJSONValue(v);
}

Result<std::string> ToJSON(const Contribution& c) { return json::Encode(json::FieldTree::Of(c, contributionFields{})); }

Result<Contribution> ContributionFromJSONValue(const nlohmann::ordered_json& v) {
  QM_ASSIGN_OR_RETURN(auto r, json::OrderedRecord::Root(v, "Contribution", "extension.Contribution"));
  Contribution c;
  QM_TRY(json::OrderedFieldReader(r).Fill(c, contributionFields{}));
  return c;
}

Result<Contribution> ContributionFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto v, json::DecodeOrdered(text));
  return ContributionFromJSONValue(v);
}

std::string renderSource(const ContributionSource& s) {
  if (!s.PluginID.empty()) return "plugin " + s.PluginID;
  if (!s.Origin.empty()) return s.Scope + " (" + s.Origin + ")";
  return s.Scope;
}

Result<std::vector<Contribution>> ContributorFunc::Contribute(const Context& ctx) {
  // Calling an empty std::function would throw std::bad_function_call.
  if (!Fn) return std::vector<Contribution>{};
  return Fn(ctx);
}

ContributorPtr StaticContributor(std::string name, std::vector<Contribution> list) {
  // The closure owns the list and returns a copy on each call, so Contribute can run repeatedly
  // with the same result.
  return std::make_shared<ContributorFunc>(
      std::move(name), [list = std::move(list)](const Context&) -> Result<std::vector<Contribution>> { return list; });
}

std::string ConflictError::Error() const {
  std::string list = "[";
  for (size_t i = 0; i < Sources.size(); ++i) {
    if (i > 0) list += ' ';
    list += renderSource(Sources[i]);
  }
  list += ']';
  return fmt::format("extension: conflicting {} {} claimed by {}", Kind, text::Quote(ID), list);
}

std::vector<ContributionSource> conflictingSources(const std::vector<const Contribution*>& group) {
  // Starts below every rank, including the 0 of unknown scopes.
  int top = -1;
  for (const Contribution* c : group) top = std::max(top, tierRank(c->Source.Scope));
  std::vector<std::pair<std::string, ContributionSource>> kept;
  std::set<std::string, std::less<>> seen;
  for (const Contribution* c : group) {
    // Lower ranks are overridden rather than in conflict: with plugins a and b at 30 and a global
    // at 20, only the two plugins are kept.
    if (tierRank(c->Source.Scope) != top) continue;
    std::string identity = sourceIdentity(c->Source);
    // insert copies the identity, which leaves the string free to be moved into kept below. A
    // source listed twice counts once.
    if (!seen.insert(identity).second) continue;
    kept.emplace_back(std::move(identity), c->Source);
  }
  std::stable_sort(kept.begin(), kept.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  std::vector<ContributionSource> out;
  // One distinct source at the top rank is no conflict, and the empty result tells Conflicts so.
  if (kept.size() < 2) return out;
  out.reserve(kept.size());
  for (auto& [_, s] : kept) out.push_back(std::move(s));
  return out;
}

namespace {

// The catalog order as positions in list: the stable order of kind, tier
// (higher first), priority (higher first), plugin, id, order, origin, path.
// Positions are sorted rather than the contributions, each of which is a
// dozen strings to move.
std::vector<size_t> catalogOrderOf(const std::vector<Contribution>& list) {
  // Ranks are worked out once per item instead of in each comparison.
  std::vector<int> rank(list.size());
  for (size_t i = 0; i < list.size(); ++i) rank[i] = tierRank(list[i].Source.Scope);
  std::vector<size_t> order(list.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  // Only positions move, so list stays intact while the comparator reads it. Items equal in every
  // field below keep their add order.
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const Contribution& a = list[x];
    const Contribution& b = list[y];
    if (a.Kind != b.Kind) return a.Kind < b.Kind;
    // Putting the higher rank first makes the first result of Get the one that wins.
    if (rank[x] != rank[y]) return rank[x] > rank[y];
    if (a.Priority != b.Priority) return a.Priority > b.Priority;
    if (a.Source.PluginID != b.Source.PluginID) return a.Source.PluginID < b.Source.PluginID;
    if (a.ID != b.ID) return a.ID < b.ID;
    if (a.Order != b.Order) return a.Order < b.Order;
    if (a.Source.Origin != b.Source.Origin) return a.Source.Origin < b.Source.Origin;
    return a.Source.Path < b.Source.Path;
  });
  return order;
}

}  // namespace

void SortContributions(std::vector<Contribution>& list) {
  const std::vector<size_t> order = catalogOrderOf(list);
  std::vector<Contribution> sorted;
  sorted.reserve(list.size());
  // Moving is sound only because the order is complete by now and holds each position once.
  for (size_t i : order) sorted.push_back(std::move(list[i]));
  list = std::move(sorted);
}

void Catalog::Add(std::vector<Contribution> list) {
  // A later Add would leave sorted_ out of step with items_, so it ends the process instead of
  // returning an error.
  if (frozen_) {
    std::fputs("extension: Add on frozen catalog\n", stderr);
    std::abort();
  }
  items_.reserve(items_.size() + list.size());
  for (Contribution& c : list) items_.push_back(std::move(c));
}

void Catalog::Freeze() {
  if (frozen_) return;
  sorted_.clear();
  sorted_.reserve(items_.size());
  // Copies the items, so items_ keeps its contents and Len still counts them.
  for (size_t i : catalogOrderOf(items_)) sorted_.push_back(items_[i]);
  frozen_ = true;
}

std::vector<Contribution> Catalog::ordered() const {
  if (frozen_) return sorted_;
  std::vector<Contribution> out = items_;
  SortContributions(out);
  return out;
}

std::vector<Contribution> Catalog::All() const { return ordered(); }

std::vector<Contribution> Catalog::ByKind(std::string_view kind) const {
  std::vector<Contribution> out;
  // Sorted only while the catalog is open. Once frozen, the loop reads sorted_ in place and copies
  // just the matches.
  const std::vector<Contribution> sortedCopy = frozen_ ? std::vector<Contribution>{} : ordered();
  for (const Contribution& c : frozen_ ? sorted_ : sortedCopy) {
    if (c.Kind == kind) out.push_back(c);
  }
  return out;
}

std::vector<Contribution> Catalog::Get(std::string_view kind, std::string_view id) const {
  std::vector<Contribution> out;
  const std::vector<Contribution> sortedCopy = frozen_ ? std::vector<Contribution>{} : ordered();
  for (const Contribution& c : frozen_ ? sorted_ : sortedCopy) {
    if (c.Kind == kind && c.ID == id) out.push_back(c);
  }
  return out;
}

std::vector<ConflictError> Catalog::Conflicts() const {
  // The groups hold pointers into this vector, so it must outlive them and stay unchanged.
  const std::vector<Contribution> all = ordered();
  std::map<std::pair<std::string, std::string>, std::vector<const Contribution*>> groups;
  for (const Contribution& c : all) {
    // Hooks and interceptors sharing a kind and id are not treated as rivals.
    if (c.Kind == kKindHook || c.Kind == kKindInterceptor) continue;
    groups[{c.Kind, c.ID}].push_back(&c);
  }
  std::vector<ConflictError> out;
  // The map walks its keys in order, so conflicts come out by kind and then id, whatever the add
  // order.
  for (const auto& [key, group] : groups) {
    std::vector<ContributionSource> sources = conflictingSources(group);
    if (sources.empty()) continue;
    out.push_back({key.first, key.second, std::move(sources)});
  }
  return out;
}

}  // namespace qm::extension
