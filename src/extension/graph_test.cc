/*
 * Checks graph building, ordering and epochs, then the plans made by comparing two graphs. Small
 * hand-made components go through BuildDependencyGraph, and the resulting graphs feed
 * DiffRuntimePlan, whose lists, kind and JSON view are compared with exact values. Error texts and
 * JSON are matched in full, so a change of wording, key order or sorting shows up here.
 */
#include "extension/graph.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/plan.h"

namespace {

using namespace qm;
using namespace qm::extension;
using ::testing::ElementsAre;
using ::testing::IsEmpty;

// Fixes the first part of the key to "qm", so gkey("svc", "a") reads as qm/svc/a in error texts
// and in Providers.
CapabilityKey gkey(std::string kind, std::string id) { return {"qm", std::move(kind), std::move(id)}; }

// The defaults give equal tier and priority, so components made from an id alone are ordered by
// rank and then id.
ComponentDescriptor component(std::string id, std::string scope = "plugin", int64_t priority = 0) {
  ComponentDescriptor d;
  d.ID = std::move(id);
  d.Source.Scope = std::move(scope);
  d.Priority = priority;
  return d;
}

// Returns an empty string when the build succeeds, which makes a comparison with an expected error
// text fail. It also checks that the error carries a GraphError payload, not just a message.
std::string graphError(const std::vector<ComponentDescriptor>& list) {
  auto g = BuildDependencyGraph(list);
  if (g) return "";
  const GraphError* ge = As<GraphError>(g.error());
  EXPECT_NE(ge, nullptr);
  return g.error().Message();
}

// Goes through the reasons for refusing a set, each with its exact message, and ends with the
// version range deciding between a link and an ambiguity.
TEST(DependencyGraph, RefusesInconsistentSets) {
  ComponentDescriptor a = component("A"), b = component("B");
  a.Provides = {{gkey("svc", "a"), "v1", ""}};
  b.Provides = {{gkey("svc", "b"), "v1", ""}};
  a.Requires = {{gkey("svc", "b"), "", "", "", false}};
  b.Requires = {{gkey("svc", "a"), "", "", "", false}};
  EXPECT_EQ(graphError({a, b}), "extension: dependency_cycle: A -> B -> A");
  // The same pair in the other order gives the same cycle, because the search starts from the
  // smallest id and not from the first component passed in.
  auto cyc = BuildDependencyGraph({b, a});
  ASSERT_FALSE(cyc);
  EXPECT_THAT(As<GraphError>(cyc.error())->Cycle, ElementsAre("A", "B", "A"));

  ComponentDescriptor self = component("S");
  self.Provides = {{gkey("svc", "s"), "v1", ""}};
  // A component may match its own requirement. The edge then points back to itself and is reported
  // as a cycle of one, S -> S.
  self.Requires = {{gkey("svc", "s"), "", "", "", false}};
  EXPECT_EQ(graphError({self}), "extension: dependency_cycle: S -> S");

  EXPECT_EQ(graphError({component("")}), "extension: invalid_component: empty component id");
  EXPECT_EQ(graphError({component("X"), component("X")}), "extension: duplicate_component: X");
  ComponentDescriptor bad = component("X");
  // The requirement itself is absent here: the capability alone is refused, since a "tool" must
  // carry a schema hash while the "svc" ones above pass without it.
  bad.Provides = {{gkey("tool", "t"), "v1", ""}};
  EXPECT_EQ(graphError({bad}), "extension: invalid_capability: capability qm/tool/t: schemaHash is required for kind \"tool\"");
  ComponentDescriptor badReq = component("X");
  // A comparison sign with no version after it is not a usable range, so the requirement is
  // refused before providers are looked up.
  badReq.Requires = {{gkey("svc", "t"), "", "<", "", false}};
  EXPECT_EQ(graphError({badReq}), "extension: invalid_requirement: requirement qm/svc/t: invalid version range clause \"<\"");
  ComponentDescriptor needs = component("N");
  needs.Requires = {{gkey("svc", "gone"), "", "", "", false}};
  EXPECT_EQ(graphError({needs}), "extension: dependency_unsatisfied: N requires qm/svc/gone");

  // Two providers of one key: only the one in range links; both in range is ambiguous.
  ComponentDescriptor p1 = component("P1"), p2 = component("P2"), user = component("U");
  p1.Provides = {{gkey("svc", "x"), "v1.5.0", ""}};
  p2.Provides = {{gkey("svc", "x"), "v2.1.0", ""}};
  // With ">=2", v1.5.0 is out of range and v2.1.0 is in, so U links to P2. Providers still lists
  // both, as it records who offers the key and not who was chosen.
  user.Requires = {{gkey("svc", "x"), "", ">=2", "", false}};
  auto g = BuildDependencyGraph({p1, p2, user});
  ASSERT_TRUE(g) << g.error().Message();
  EXPECT_THAT((*g)->Edges.at("U"), ElementsAre("P2"));
  EXPECT_THAT((*g)->Providers.at("qm/svc/x"), ElementsAre("P1", "P2"));
  // Widening the range to ">=1" lets both versions in, and the build refuses to pick one.
  user.Requires[0].VersionRange = ">=1";
  EXPECT_EQ(graphError({p1, p2, user}), "extension: duplicate_provider: qm/svc/x: providers P1, P2");
}

// Covers each tie-break in turn, then shows how a component released by its provider is placed.
TEST(DependencyGraph, OrdersByRankTierPriorityAndID) {
  auto empty = BuildDependencyGraph({});
  ASSERT_TRUE(empty);
  EXPECT_THAT((*empty)->ActivateOrder(), IsEmpty());
  EXPECT_THAT((*empty)->Diagnostics, IsEmpty());
  EXPECT_THAT(ActivateOrder(nullptr), IsEmpty());

  // No component has requirements, so all have rank 0 and tier decides first: b-builtin comes last
  // despite priority 9. Among the plugins, 7 goes before 1, and a-plugin goes before p-low by id.
  auto flat = BuildDependencyGraph({component("b-builtin", "builtin", 9), component("p-low", "plugin", 1),
                                    component("p-high", "plugin", 7), component("z-project", "project"),
                                    component("a-plugin", "plugin", 1)});
  ASSERT_TRUE(flat);
  EXPECT_THAT((*flat)->ActivateOrder(), ElementsAre("z-project", "p-high", "a-plugin", "p-low", "b-builtin"));
  EXPECT_THAT((*flat)->DrainOrder(), ElementsAre("b-builtin", "p-low", "a-plugin", "p-high", "z-project"));

  // A provider's two dependents are taken by tier, not by the order of the dependents list.
  ComponentDescriptor base = component("base", "builtin");
  base.Provides = {{gkey("svc", "core"), "v1", ""}};
  ComponentDescriptor d1 = component("a-dep", "builtin"), d2 = component("b-dep", "project");
  d1.Requires = d2.Requires = {{gkey("svc", "core"), "", "", "", false}};
  ComponentDescriptor opt = component("opt", "global");
  // Optional and without a provider, so the build succeeds and opt has no edge.
  opt.Requires = {{gkey("svc", "none"), "", "", "", true}};
  auto g = BuildDependencyGraph({d1, d2, base, opt});
  ASSERT_TRUE(g) << g.error().Message();
  // At first opt and base are ready, both at rank 0, and "global" sorts ahead of "builtin". Taking
  // base releases both dependents at rank 1, where "project" goes ahead of "builtin" although
  // a-dep has the smaller id.
  EXPECT_THAT((*g)->ActivateOrder(), ElementsAre("opt", "base", "b-dep", "a-dep"));
  EXPECT_THAT((*g)->Diagnostics, ElementsAre("optional dependency unsatisfied: opt requires qm/svc/none"));
  ComponentEpoch e;
  EXPECT_TRUE((*g)->EpochFor("a-dep", d1.Requires[0], e));
  EXPECT_EQ(e.String(), "qm/svc/core|base|v1|");
  // No edge was made for opt, so there is no provider to take an epoch from.
  EXPECT_FALSE((*g)->EpochFor("opt", opt.Requires[0], e));
}

// Supplies a linked pair: plugin/user needs svc/core at ">=1" and plugin/base provides it at a
// version each test picks.
class RuntimePlanTest : public ::testing::Test {
 protected:
  static DependencyGraphPtr graph(const std::vector<ComponentDescriptor>& list) {
    auto g = BuildDependencyGraph(list);
    EXPECT_TRUE(g) << g.error().Message();
    // A failed build is recorded as a test failure and gives null, so the caller goes on instead
    // of dereferencing an error.
    return g ? *g : nullptr;
  }
  static ComponentDescriptor provider(std::string version) {
    ComponentDescriptor d = component("plugin/base");
    d.Provides = {{gkey("svc", "core"), std::move(version), ""}};
    return d;
  }
  static ComponentDescriptor dependent() {
    ComponentDescriptor d = component("plugin/user");
    d.Requires = {{gkey("svc", "core"), "", ">=1", "", false}};
    return d;
  }
};

// Compares a graph with nothing, with itself, with a newer provider version and with a changed
// priority, then takes one of the plans through JSON and back.
TEST_F(RuntimePlanTest, DiffAgainstNothingItselfAndAProviderBump) {
  auto g1 = graph({provider("v1.0.0"), dependent()});
  // With no earlier graph every component counts as added, and there is nothing running to drain.
  RuntimePlan fresh = DiffRuntimePlan(nullptr, g1, 0, 1);
  EXPECT_THAT(fresh.Added, ElementsAre("plugin/base", "plugin/user"));
  EXPECT_THAT(fresh.DrainOrder, IsEmpty());
  EXPECT_EQ(fresh.Kind, SubgraphKind::SubgraphFull);  // "svc" is another kind of capability

  RuntimePlan same = DiffRuntimePlan(g1.get(), g1, 1, 2);
  // The generation numbers differ, 1 and 2, yet the plan is a no-op because no component changed.
  // ActivateOrder still lists both.
  EXPECT_TRUE(IsNoOp(&same));
  EXPECT_EQ(same.Kind, SubgraphKind::SubgraphNone);
  EXPECT_THAT(same.Unchanged, ElementsAre("plugin/base", "plugin/user"));
  EXPECT_THAT(same.ActivateOrder, ElementsAre("plugin/base", "plugin/user"));
  EXPECT_THAT(same.DrainOrder, IsEmpty());
  EXPECT_TRUE(IsNoOp(nullptr));
  EXPECT_FALSE(AffectsSidecars(nullptr));

  // The dependent reloads because what it uses changed, and drains before its provider.
  auto g2 = graph({provider("v1.1.0"), dependent()});
  RuntimePlan bump = DiffRuntimePlan(g1.get(), g2, 2, 3);
  EXPECT_THAT(bump.Reloaded, ElementsAre("plugin/base", "plugin/user"));
  EXPECT_THAT(bump.DrainOrder, ElementsAre("plugin/user", "plugin/base"));

  ComponentDescriptor moved = dependent();
  moved.Priority = 3;
  RuntimePlan pri = DiffRuntimePlan(g1.get(), graph({provider("v1.0.0"), moved}), 3, 4);
  // Priority went from 0 to 3 on the dependent alone. Its provider does not rely on it and stays
  // unchanged.
  EXPECT_THAT(pri.Reloaded, ElementsAre("plugin/user"));
  EXPECT_THAT(pri.Unchanged, ElementsAre("plugin/base"));

  auto view = PlanView(&pri);
  ASSERT_TRUE(view);
  auto text = ToJSON(*view);
  ASSERT_TRUE(text);
  // Empty added and removed lists are left out, while both flags are written even when false.
  EXPECT_EQ(*text,
            R"({"fromGeneration":3,"toGeneration":4,"reloaded":["plugin/user"],"unchanged":["plugin/base"],"prefixChanged":false,"providerChanged":false})");
  auto back = RuntimePlanViewFromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(*back, *view);
  EXPECT_EQ(PlanView(nullptr), nullptr);

  // Gives every field a value, so the text shows all keys in their fixed order and the round trip
  // covers each one.
  const RuntimePlanView all{1, 2, {"a"}, {"r"}, {"l"}, {"u"}, true, true};
  const std::string allText =
      R"({"fromGeneration":1,"toGeneration":2,"added":["a"],"removed":["r"],"reloaded":["l"],"unchanged":["u"],)"
      R"("prefixChanged":true,"providerChanged":true})";
  EXPECT_EQ(*ToJSON(all), allText);
  auto allBack = RuntimePlanViewFromJSON(allText);
  ASSERT_TRUE(allBack) << allBack.error().Message();
  EXPECT_EQ(*allBack, all);
  // The generation is unsigned, so -1 has to be refused rather than wrapped to a huge number. The
  // message names the field and its type.
  auto negative = RuntimePlanViewFromJSON(R"({"toGeneration":-1})");
  ASSERT_FALSE(negative);
  EXPECT_EQ(negative.error().Message(),
            "json: cannot unmarshal number into Go struct field RuntimePlanView.toGeneration of type uint64");
}

// Checks which kind a plan gets from the capabilities and intercept points of the components it
// touches, and what the Affects helpers answer for mixed plans.
TEST_F(RuntimePlanTest, Classification) {
  auto with = [](std::string id, std::vector<Capability> caps, std::vector<std::string> intercepts = {}) {
    ComponentDescriptor d = component(std::move(id));
    d.Provides = std::move(caps);
    d.Intercepts = std::move(intercepts);
    return d;
  };
  const Capability ui{gkey("UI", "panel"), "v1", "h"};
  const Capability prov{gkey("provider", "m"), "v1", "h"};
  const Capability mcp{gkey("mcp", "docs"), "v1", "s1"};
  struct Case {
    std::vector<ComponentDescriptor> before, after;
    SubgraphKind want;
  };
  // One sort of change gives its own kind, whereas an interceptor together with a UI panel becomes
  // SubgraphSidecar. A component with neither capabilities nor intercept points falls back to
  // SubgraphFull.
  for (const Case& c : std::vector<Case>{
           {{}, {with("plugin/ui", {ui})}, SubgraphKind::SubgraphUI},
           {{}, {with("plugin/p", {prov})}, SubgraphKind::SubgraphProvider},
           {{}, {with("plugin/i", {}, {"tool.before"})}, SubgraphKind::SubgraphInterceptor},
           {{}, {with("plugin/m", {mcp})}, SubgraphKind::SubgraphFull},  // a new MCP shape
           {{with("plugin/m", {mcp})}, {with("plugin/m", {mcp}, {})}, SubgraphKind::SubgraphNone},
           {{}, {with("plugin/bare", {})}, SubgraphKind::SubgraphFull},
           {{}, {with("plugin/i", {}, {"tool.before"}), with("plugin/ui", {ui})}, SubgraphKind::SubgraphSidecar},
       }) {
    auto before = graph(c.before), after = graph(c.after);
    RuntimePlan p = DiffRuntimePlan(before.get(), after, 1, 2);
    EXPECT_EQ(p.Kind, c.want) << SubgraphKindName(p.Kind);
  }
  // Reloading an MCP component whose keys and hashes stay, with nothing else marked.
  ComponentDescriptor m1 = with("plugin/m", {mcp}), m2 = with("plugin/m", {mcp});
  // The new priority forces a reload while the capability and its hash stay the same. That gives
  // SubgraphMCP, where adding the same component gave SubgraphFull.
  m2.Priority = 4;
  // The temporary graph pointer lives until the end of the full expression, so the raw pointer
  // stays valid throughout the call.
  RuntimePlan mcpOnly = DiffRuntimePlan(graph({m1}).get(), graph({m2}), 1, 2);
  EXPECT_EQ(mcpOnly.Kind, SubgraphKind::SubgraphMCP);

  RuntimePlan mixed = DiffRuntimePlan(nullptr, graph({with("plugin/i", {}, {"tool.before"}), with("plugin/ui", {ui})}), 1, 2);
  EXPECT_TRUE(AffectsInterceptors(&mixed));
  EXPECT_TRUE(AffectsUI(&mixed));
  // True although neither component provides a "provider" capability, so a mixed plan with an
  // interceptor is expected to count as touching providers.
  EXPECT_TRUE(AffectsProviders(&mixed));
  EXPECT_TRUE(MayChangePrefix(&mixed));
  RuntimePlan uiOnly = DiffRuntimePlan(nullptr, graph({with("plugin/ui", {ui})}), 1, 2);
  // A UI panel alone is expected to leave both the prefix and the providers untouched.
  EXPECT_FALSE(MayChangePrefix(&uiOnly));
  EXPECT_FALSE(AffectsProviders(&uiOnly));
  RuntimePlan provOnly = DiffRuntimePlan(nullptr, graph({with("plugin/p", {prov})}), 1, 2);
  EXPECT_TRUE(provOnly.ProviderChanged);
}

}  // namespace
