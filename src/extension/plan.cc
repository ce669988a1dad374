/*
 * Compares two dependency graphs and sorts their components into added, removed, reloaded and
 * unchanged, then derives the activation order, the drain order and the kind of the change. The id
 * lists must be complete before the drain order, the kind and the provider flag are computed,
 * since these read them. The queries answer from the finished plan without going back to the
 * graphs. A smaller view of the plan goes to and from JSON through a single field list, so writer
 * and reader cannot drift apart.
 */
#include "extension/plan.h"

#include <algorithm>
#include <map>
#include <set>

#include <nlohmann/json.hpp>

#include "json/decode.h"
#include "json/encode.h"
#include "json/field_tree.h"
#include "json/record.h"
#include "text/strings.h"

namespace qm::extension {
namespace {

// Used for equality tests alone. The source's version is not part of the text, so the caller
// compares it separately.
std::string sourceText(const ContributionSource& s) { return s.Scope + "|" + s.PluginID + "|" + s.Origin; }

// The optional flag counts too: making a requirement optional is enough to reload the component.
bool sameRequirement(const Requirement& a, const Requirement& b) {
  return a.Key == b.Key && a.Version == b.Version && a.VersionRange == b.VersionRange &&
         a.SchemaHash == b.SchemaHash && a.Optional == b.Optional;
}

// Capabilities and requirements are compared by position, so the same entries in another order
// count as a change. The sizes are compared first, which keeps the index loops within both lists.
bool componentIdentityChanged(const ComponentDescriptor& a, const ComponentDescriptor& b) {
  if (a.Priority != b.Priority || a.Optional != b.Optional) return true;
  if (sourceText(a.Source) != sourceText(b.Source) || a.Source.Version != b.Source.Version) return true;
  if (a.Intercepts != b.Intercepts || a.Replaces != b.Replaces) return true;
  if (a.Provides.size() != b.Provides.size() || a.Requires.size() != b.Requires.size()) return true;
  for (size_t i = 0; i < a.Provides.size(); ++i) {
    if (a.Provides[i].CanonicalHash() != b.Provides[i].CanonicalHash()) return true;
  }
  for (size_t i = 0; i < a.Requires.size(); ++i) {
    if (!sameRequirement(a.Requires[i], b.Requires[i])) return true;
  }
  return false;
}

// Catches a component whose own descriptor is the same but whose dependencies moved to another
// epoch. It runs after the identity check found no difference, so the new descriptor's
// requirements stand for the old ones as well. A requirement that resolves in neither graph leaves
// both epochs at their default and counts as unchanged.
bool epochsChanged(const DependencyGraph& oldG, const DependencyGraph& newG, const ComponentDescriptor& d) {
  for (const Requirement& r : d.Requires) {
    ComponentEpoch before, after;
    const bool hadOld = oldG.EpochFor(d.ID, r, before);
    const bool hasNew = newG.EpochFor(d.ID, r, after);
    if (hadOld != hasNew || before.String() != after.String()) return true;
  }
  return false;
}

std::string lowerTrim(std::string_view s) { return text::ToLowerASCII(text::TrimSpace(s)); }

// Maps each MCP capability key to its trimmed schema hash. An absent descriptor gives an empty
// map, which lets the comparison treat added and removed components like the others.
std::map<std::string, std::string> mcpCapabilityShape(const ComponentDescriptor* d) {
  std::map<std::string, std::string> shape;
  if (!d) return shape;
  for (const Capability& c : d->Provides) {
    const std::string k = lowerTrim(c.Key.Kind);
    if (k == "mcp" || k == "mcpserver") shape[c.Key.String()] = text::Trimmed(c.SchemaHash);
  }
  return shape;
}

// A component that appears or disappears with an MCP capability counts as a schema change, because
// the sizes differ, for example 0 and 1. With equal sizes, finding each key of one map in the
// other proves that the key sets are the same.
bool mcpCapabilitySchemaChanged(const ComponentDescriptor* before, const ComponentDescriptor* after) {
  const auto a = mcpCapabilityShape(before), b = mcpCapabilityShape(after);
  if (a.size() != b.size()) return true;
  for (const auto& [key, hash] : a) {
    auto it = b.find(key);
    if (it == b.end() || it->second != hash) return true;
  }
  return false;
}

struct categories {
  bool interceptor = false, provider = false, ui = false, mcp = false, other = false;
};

// What one descriptor touches; true when it marked anything.
bool markCategories(const ComponentDescriptor& d, categories& c) {
  bool marked = false;
  if (!d.Intercepts.empty() || !d.Replaces.empty()) {
    c.interceptor = true;
    marked = true;
  }
  for (const Capability& cap : d.Provides) {
    const std::string k = text::ToLowerASCII(cap.Key.Kind);
    // A capability without a kind neither sets a category nor counts as a mark.
    if (k.empty()) continue;
    marked = true;
    if (k == "ui" || k == "uiaction") {
      c.ui = true;
    } else if (k == "mcp" || k == "mcpserver") {
      c.mcp = true;
    } else if (k == "provider") {
      c.provider = true;
    } else if (k == "strategies" || k == "interceptors") {
      c.interceptor = true;
    } else {
      c.other = true;
    }
  }
  return marked;
}

// An absent graph and an unknown id give the same null answer. The pointer leads into the graph's
// own map, so it must not outlive the graph.
const ComponentDescriptor* find(const DependencyGraph* g, const ComponentID& id) {
  if (!g) return nullptr;
  auto it = g->Components.find(id);
  return it == g->Components.end() ? nullptr : &it->second;
}

SubgraphKind classifySubgraph(const RuntimePlan& p, const DependencyGraph* oldG, const DependencyGraph* newG) {
  if (!p.HasChanges()) return SubgraphKind::SubgraphNone;
  std::vector<ComponentID> changed = p.Added;
  changed.insert(changed.end(), p.Removed.begin(), p.Removed.end());
  changed.insert(changed.end(), p.Reloaded.begin(), p.Reloaded.end());
  categories c;
  bool schemaChanged = false;
  // Stands in for the side on which a component does not exist; having no capabilities, it marks
  // nothing.
  static const ComponentDescriptor kEmpty{};
  for (const ComponentID& id : changed) {
    // Both descriptors are looked at, so a component that just dropped its provider capability
    // still counts as a provider change.
    const ComponentDescriptor* before = find(oldG, id);
    const ComponentDescriptor* after = find(newG, id);
    if (!schemaChanged) schemaChanged = mcpCapabilitySchemaChanged(before, after);
    bool marked = markCategories(before ? *before : kEmpty, c);
    // The call stands left of the operator on purpose: with "marked" first, short-circuiting would
    // skip the new descriptor's categories whenever the old one had marked something.
    marked = markCategories(after ? *after : kEmpty, c) || marked;
    // A plugin component that fits no category still has to weigh in, or a change to it together
    // with a UI change would be classified as UI alone.
    if (!marked && id.starts_with("plugin/")) c.other = true;
  }
  if (schemaChanged) return SubgraphKind::SubgraphFull;
  const int count = int(c.interceptor) + int(c.provider) + int(c.ui) + int(c.mcp) + int(c.other);
  // UI alone gives the UI kind; UI and provider make two categories and give the sidecar kind; UI
  // and "other" give the full kind. "Other" alone, or no category at all, falls through to full.
  if (count <= 1) {
    if (c.interceptor) return SubgraphKind::SubgraphInterceptor;
    if (c.provider) return SubgraphKind::SubgraphProvider;
    if (c.ui) return SubgraphKind::SubgraphUI;
    if (c.mcp) return SubgraphKind::SubgraphMCP;
    return SubgraphKind::SubgraphFull;
  }
  return c.other ? SubgraphKind::SubgraphFull : SubgraphKind::SubgraphSidecar;
}

// The given kind must be lower case, since the component's side is trimmed and lowered before the
// comparison. Both graphs are searched, so a removed provider is found in the old one.
bool changedComponentsProvideKind(const RuntimePlan& p, const DependencyGraph* oldG, const DependencyGraph* newG,
                                  std::string_view kind) {
  auto provides = [&](const ComponentDescriptor* d) {
    if (!d) return false;
    for (const Capability& c : d->Provides) {
      if (text::ToLowerASCII(text::TrimSpace(c.Key.Kind)) == kind) return true;
    }
    return false;
  };
  for (const auto* list : {&p.Added, &p.Removed, &p.Reloaded}) {
    for (const ComponentID& id : *list) {
      if (provides(find(oldG, id)) || provides(find(newG, id))) return true;
    }
  }
  return false;
}

// Dereferences the plan, so callers test it for null first.
bool isKind(const RuntimePlan* p, std::initializer_list<SubgraphKind> kinds) {
  return std::find(kinds.begin(), kinds.end(), p->Kind) != kinds.end();
}

}  // namespace

RuntimePlan DiffRuntimePlan(const DependencyGraph* oldG, const DependencyGraphPtr& newGraph, uint64_t from_gen,
                            uint64_t to_gen) {
  RuntimePlan p;
  p.FromGeneration = from_gen;
  p.ToGeneration = to_gen;
  p.Graph = newGraph;
  const DependencyGraph* newG = newGraph.get();
  // Without a new graph the plan holds just the generations and has no changes, so IsNoOp is true
  // for it even if the old graph had components.
  if (!newG) return p;
  for (const auto& [id, d] : newG->Components) {
    const ComponentDescriptor* before = find(oldG, id);
    if (!before) {
      // From here on a previous descriptor exists, which implies that oldG is not null and may be
      // dereferenced in the next condition.
      p.Added.push_back(id);
    } else if (componentIdentityChanged(*before, d) || epochsChanged(*oldG, *newG, d)) {
      p.Reloaded.push_back(id);
    } else {
      p.Unchanged.push_back(id);
    }
  }
  if (oldG) {
    for (const auto& [id, _] : oldG->Components) {
      if (!newG->Components.contains(id)) p.Removed.push_back(id);
    }
  }
  // The maps are ordered by id already; sorting keeps that promise explicit.
  for (auto* list : {&p.Added, &p.Removed, &p.Reloaded, &p.Unchanged}) std::sort(list->begin(), list->end());
  p.ActivateOrder = newG->ActivateOrder();
  if (oldG) {
    // Draining concerns components of the old graph, and removed ones are unknown to the new
    // graph. So the old graph's drain order is taken and filtered down to the ids that leave or
    // reload.
    const std::set<ComponentID> leaving = [&] {
      std::set<ComponentID> s(p.Removed.begin(), p.Removed.end());
      s.insert(p.Reloaded.begin(), p.Reloaded.end());
      return s;
    }();
    for (const ComponentID& id : oldG->DrainOrder()) {
      if (leaving.contains(id)) p.DrainOrder.push_back(id);
    }
  } else {
    // Without an old graph each component was added, so both lists are empty here and so is the
    // drain order.
    p.DrainOrder = p.Removed;
    p.DrainOrder.insert(p.DrainOrder.end(), p.Reloaded.begin(), p.Reloaded.end());
  }
  p.Kind = classifySubgraph(p, oldG, newG);
  p.ProviderChanged = changedComponentsProvideKind(p, oldG, newG, "provider");
  return p;
}

bool IsNoOp(const RuntimePlan* p) { return !p || !p->HasChanges(); }

// Interceptor and UI changes are the two kinds that leave the prefix alone; provider, MCP, sidecar
// and full changes may touch it.
bool MayChangePrefix(const RuntimePlan* p) {
  return p && p->HasChanges() && !isKind(p, {SubgraphKind::SubgraphInterceptor, SubgraphKind::SubgraphUI});
}

bool AffectsSidecars(const RuntimePlan* p) { return p && p->HasChanges(); }

bool AffectsInterceptors(const RuntimePlan* p) {
  return p && p->HasChanges() &&
         isKind(p, {SubgraphKind::SubgraphInterceptor, SubgraphKind::SubgraphSidecar, SubgraphKind::SubgraphFull});
}

bool AffectsUI(const RuntimePlan* p) {
  return p && p->HasChanges() &&
         isKind(p, {SubgraphKind::SubgraphUI, SubgraphKind::SubgraphSidecar, SubgraphKind::SubgraphFull});
}

// The flag is asked before the kind, so a plan with ProviderChanged set counts whatever its kind
// is.
bool AffectsProviders(const RuntimePlan* p) {
  return p && p->HasChanges() &&
         (p->ProviderChanged ||
          isKind(p, {SubgraphKind::SubgraphProvider, SubgraphKind::SubgraphSidecar, SubgraphKind::SubgraphFull}));
}

std::shared_ptr<RuntimePlanView> PlanView(const RuntimePlan* p) {
  if (!p) return nullptr;
  // The values are matched by position. The four id lists share one type, so swapping two of them,
  // here or in the struct, would still compile and put ids under the wrong key.
  return std::make_shared<RuntimePlanView>(RuntimePlanView{p->FromGeneration, p->ToGeneration, p->Added, p->Removed,
                                                           p->Reloaded, p->Unchanged, p->PrefixChanged,
                                                           p->ProviderChanged});
}

namespace {

// The view's one list: its tree, its text and its reader.
struct planViewFields {
  // V is the tree builder or the reader and P the view, const or not, so a field added here is
  // both written and read. The calls also fix the order of the keys in the text.
  template <class V, class P>
  void operator()(V& v, P& p) const {
    v.Uint("fromGeneration", p.FromGeneration);
    v.Uint("toGeneration", p.ToGeneration);
    v.Strings("added", p.Added, json::kOmitEmpty);
    v.Strings("removed", p.Removed, json::kOmitEmpty);
    v.Strings("reloaded", p.Reloaded, json::kOmitEmpty);
    v.Strings("unchanged", p.Unchanged, json::kOmitEmpty);
    v.Bool("prefixChanged", p.PrefixChanged);
    v.Bool("providerChanged", p.ProviderChanged);
  }
};

}  // namespace

nlohmann::ordered_json RuntimePlanViewJSON(const RuntimePlanView& v) { return json::FieldTree::Of(v, planViewFields{}); }

Result<std::string> ToJSON(const RuntimePlanView& v) { return json::Encode(RuntimePlanViewJSON(v)); }

Result<RuntimePlanView> RuntimePlanViewFromJSONValue(const nlohmann::ordered_json& doc) {
  QM_ASSIGN_OR_RETURN(auto r, json::OrderedRecord::Root(doc, "RuntimePlanView", "extension.RuntimePlanView"));
  RuntimePlanView v;
  QM_TRY(json::OrderedFieldReader(r).Fill(v, planViewFields{}));
  return v;
}

Result<RuntimePlanView> RuntimePlanViewFromJSON(std::string_view text) {
  QM_ASSIGN_OR_RETURN(auto doc, json::DecodeOrdered(text));
  return RuntimePlanViewFromJSONValue(doc);
}

std::string_view SubgraphKindName(SubgraphKind k) {
  switch (k) {
    case SubgraphKind::SubgraphNone: return "none";
    case SubgraphKind::SubgraphInterceptor: return "interceptor";
    case SubgraphKind::SubgraphProvider: return "provider";
    case SubgraphKind::SubgraphUI: return "ui";
    case SubgraphKind::SubgraphMCP: return "mcp";
    case SubgraphKind::SubgraphSidecar: return "sidecar";
    case SubgraphKind::SubgraphFull: return "full";
  }
  // Reached by a value outside the enumerators, which is reported as the widest kind.
  return "full";
}

}  // namespace qm::extension
