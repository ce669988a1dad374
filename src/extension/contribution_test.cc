/*
 * Tests the catalog's order and conflict rules, the adapters that turn skills, hooks and server
 * specs into contributions, and the JSON forms. The catalog tests compare short rendered keys or
 * whole error texts, so a change of order or wording shows up directly. The JSON tests compare
 * exact text and then read it back, which pins key order, omitted members and escaping as well as
 * values.
 */
#include "extension/contribution.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension_snapshot/adapters.h"

namespace {

using namespace qm;
using namespace qm::extension;
using ::testing::ElementsAre;

// Leaves version, priority, order and payload at their defaults; a test that needs them sets them
// afterwards.
Contribution contrib(std::string kind, std::string id, std::string scope, std::string plugin = "",
                     std::string origin = "") {
  Contribution c;
  c.Kind = std::move(kind);
  c.ID = std::move(id);
  c.Source.Scope = std::move(scope);
  c.Source.PluginID = std::move(plugin);
  c.Source.Origin = std::move(origin);
  return c;
}

// Renders each item as "kind:id@scope/plugin", for instance "tool:read@project/" when there is no
// plugin.
std::vector<std::string> catalogKeys(const std::vector<Contribution>& list) {
  std::vector<std::string> out;
  for (const Contribution& c : list) out.push_back(c.Kind + ":" + c.ID + "@" + c.Source.Scope + "/" + c.Source.PluginID);
  return out;
}

TEST(Catalog, OrdersByKindRankPriorityAndKeepsAddOrderOtherwise) {
  Catalog cat;
  Contribution low = contrib("tool", "read", "global");
  Contribution high = contrib("tool", "read", "project");
  Contribution a = contrib("skill", "x", "plugin", "b");
  Contribution b = contrib("skill", "x", "plugin", "a");
  Contribution pri = contrib("skill", "y", "plugin", "z");
  // Priority is compared before plugin and id, so y from plugin z comes ahead of both x entries.
  pri.Priority = 5;
  cat.Add({low, high, a, b, pri});
  // "skill" sorts before "tool". The two x entries tie on rank and priority, so plugin a precedes
  // b although b was added first.
  EXPECT_THAT(catalogKeys(cat.All()), ElementsAre("skill:y@plugin/z", "skill:x@plugin/a", "skill:x@plugin/b",
                                                  "tool:read@project/", "tool:read@global/"));
  EXPECT_THAT(catalogKeys(cat.Get("tool", "read")), ElementsAre("tool:read@project/", "tool:read@global/"));
  EXPECT_TRUE(cat.ByKind("theme").empty());
  // A higher rank overrides silently; two plugins of one rank conflict.
  auto conflicts = cat.Conflicts();
  // Only skill x counts: plugins a and b both rank 30. For tool read, project at 60 simply beats
  // global at 20.
  ASSERT_EQ(conflicts.size(), 1u);
  EXPECT_EQ(conflicts[0].Kind, "skill");
  cat.Freeze();
  EXPECT_TRUE(cat.Frozen());
  EXPECT_EQ(cat.Len(), 5u);
  // The death test runs Add in a child process and matches its stderr, so the abort does not end
  // the test run.
  EXPECT_DEATH(cat.Add({low}), "extension: Add on frozen catalog");
}

TEST(Catalog, ConflictsOfEqualRank) {
  Catalog cat;
  cat.Add({contrib("tool", "read", "plugin", "b"), contrib("tool", "read", "plugin", "a"),
           contrib("tool", "read", "global"),  // lower rank: no part in it
           contrib("prompt", "p", "project", "", "quillmot.toml"), contrib("prompt", "p", "project"),
           contrib("interceptor", "tool.before", "plugin", "a"), contrib("interceptor", "tool.before", "plugin", "b"),
           contrib("hook", "Stop#0", "global", "", "x"), contrib("hook", "Stop#0", "global", "", "y"),
           contrib("skill", "s", "plugin", "a"), contrib("skill", "s", "plugin", "a")});  // one source twice
  auto conflicts = cat.Conflicts();
  // The interceptors and hooks are skipped and skill s has a single distinct source, which leaves
  // the prompt and the tool.
  ASSERT_EQ(conflicts.size(), 2u);
  // The identities are "project||" and "project||quillmot.toml". The shorter one sorts first, so
  // the source without an origin leads although it was added second.
  EXPECT_EQ(conflicts[0].Error(), R"(extension: conflicting prompt "p" claimed by [project project (quillmot.toml)])");
  EXPECT_EQ(conflicts[1].Error(), R"(extension: conflicting tool "read" claimed by [plugin a plugin b])");
}

skill::Skill skillOf(std::string name, std::string scope, std::string path = "", std::string plugin = "",
                     std::string prefix = "") {
  skill::Skill s;
  s.Name = std::move(name);
  s.Scope = std::move(scope);
  s.Path = std::move(path);
  s.Plugin = std::move(plugin);
  s.SlashPrefix = std::move(prefix);
  return s;
}

TEST(Adapters, SkillsHooksAndServersRankByWhereTheyCameFrom) {
  struct SkillCase {
    skill::Skill s;
    std::string id, origin, scope;
  };
  // Each row gives a skill, then the expected id, origin and scope. A plugin name outweighs the
  // skill's own "project" scope and prefixes the id; a slash prefix changes only the id; "custom"
  // ranks as global.
  for (const SkillCase& c : std::vector<SkillCase>{
           {skillOf("lint", "custom", "/h/skills/lint/SKILL.md"), "lint", "custom", "global"},
           {skillOf("lint", "project", "", "kit"), "kit:lint", "plugin", "plugin"},
           {skillOf("lint", "project", "", "", "pre"), "pre:lint", "project", "project"},
           {skillOf("b", "builtin"), "b", "builtin", "builtin"},
           {skillOf("g", "global"), "g", "global", "global"},
       }) {
    const Contribution got = SkillContribution(c.s);
    EXPECT_EQ(got.Kind, "skill");
    EXPECT_EQ(got.ID, c.id);
    EXPECT_EQ(got.Source.Origin, c.origin) << c.id;
    EXPECT_EQ(got.Source.Scope, c.scope) << c.id;
    EXPECT_EQ(got.Source.Path, c.s.Path);
    // ASSERT stops the test here, since the next line dereferences the same pointer.
    ASSERT_NE(PayloadAs<skill::Skill>(got.Payload), nullptr);
    EXPECT_EQ(PayloadAs<skill::Skill>(got.Payload)->Name, c.s.Name);
  }

  hook::ResolvedHook h;
  h.Event = "PreToolUse";
  h.Scope = "project";
  h.Source = "/ws/.quillmot/settings.json";
  // The second argument becomes the suffix of the id, which tells hooks of one event apart.
  const Contribution hc = HookContribution(h, 2);
  EXPECT_EQ(hc.ID, "PreToolUse#2");
  EXPECT_EQ(hc.Source.Scope, "project");
  EXPECT_EQ(hc.Source.Origin, h.Source);
  EXPECT_EQ(hc.Source.Path, h.Source);
  // The hook scope "user" maps to the catalog scope "global".
  h.Scope = "user";
  EXPECT_EQ(HookContribution(h, 0).Source.Scope, "global");
  // An empty event still yields an id, made of the suffix alone.
  h.Event = "";
  EXPECT_EQ(HookContribution(h, 0).ID, "#0");

  struct SpecCase {
    std::string pkg, source, scope, origin;
  };
  // Either a package name or the source "plugin_package" gives plugin scope, even against
  // "project_config". With both empty the result falls back to global and "user_config". The last
  // row shows that blanks around the source are trimmed.
  for (const SpecCase& c : std::vector<SpecCase>{
           {"kit", "project_config", "plugin", "project_config"},
           {"", "plugin_package", "plugin", "plugin_package"},
           {"kit", "", "plugin", "plugin_package"},
           {"", "project_mcp_json", "project", "project_mcp_json"},
           {"", "workspace_config", "project", "workspace_config"},
           {"", "", "global", "user_config"},
           {"", " legacy_user_config ", "global", "legacy_user_config"},
       }) {
    plugin::Spec spec;
    spec.Name = "docs";
    spec.Package = c.pkg;
    spec.ConfigSource = c.source;
    const Contribution got = MCPServerContribution(spec);
    EXPECT_EQ(got.Kind, "mcp_server");
    EXPECT_EQ(got.ID, "docs");
    EXPECT_EQ(got.Source.PluginID, c.pkg);
    EXPECT_EQ(got.Source.Scope, c.scope) << c.pkg << "|" << c.source;
    EXPECT_EQ(got.Source.Origin, c.origin) << c.pkg << "|" << c.source;
  }
}

TEST(ContributionJSON, SourceRoundTripsWithoutPayload) {
  Contribution c = contrib("interceptor", "tool.before", "plugin", "kit", "extension-runtime");
  // A negative priority must be written: only zero is left out.
  c.Priority = -5;
  c.Order = 2;
  c.Source.Version = "1.0.0";
  c.Payload = MakePayload(std::string("opaque"));
  auto text = ToJSON(c);
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"kind":"interceptor","id":"tool.before","source":{"pluginId":"kit","version":"1.0.0","origin":"extension-runtime","scope":"plugin"},"priority":-5,"order":2})");
  auto back = ContributionFromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Source, c.Source);
  EXPECT_EQ(back->Priority, -5);
  EXPECT_EQ(back->Order, 2);
  // The string payload set above is gone after the round trip, while the source compares equal in
  // full.
  EXPECT_EQ(back->Payload, nullptr);
  EXPECT_FALSE(ContributionFromJSON(R"({"source":{"scope":7}})"));
}

TEST(ContributionJSON, EveryFieldIsWrittenAndReadAsBefore) {
  Contribution c = contrib("tool", "grep<", "project", "", "/ws/.quillmot");
  c.Source.Version = "2";
  c.Source.Priority = 7;
  c.Source.Path = "/ws/a & b";
  const std::string source = R"({"version":"2","origin":"/ws/.quillmot","scope":"project","priority":7,"path":"/ws/a \u0026 b"})";
  EXPECT_EQ(*ToJSON(c.Source), source);
  auto text = ToJSON(c);
  ASSERT_TRUE(text);
  // Priority and order of the contribution are zero and so absent; the 7 inside belongs to the
  // source.
  EXPECT_EQ(*text, R"({"kind":"tool","id":"grep\u003c","source":)" + source + "}");
  auto back = ContributionFromJSON(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->Source, c.Source);
  EXPECT_EQ(*ToJSON(*back), *text);

  // Each row pairs a bad input with the end of its error. "ORDER" shows that keys match in any
  // case while the error uses the declared name, and the nested scope shows how the path is built.
  const std::pair<std::string_view, std::string_view> refused[] = {
      {R"({"kind":1})", "Contribution.kind of type extension.ContributionKind"},
      {R"({"source":{"scope":7}})", "ContributionSource.source.scope of type extension.Scope"},
      {R"({"source":[]})", "Contribution.source of type extension.ContributionSource"},
      {R"({"ORDER":"x"})", "Contribution.order of type int"},
      {R"({"priority":1.5})", "Contribution.priority of type int"},
  };
  for (const auto& [bad, field] : refused) {
    auto r = ContributionFromJSON(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_THAT(r.error().Message(), ::testing::EndsWith("into Go struct field " + std::string(field))) << bad;
  }
  // A value that is no object at all fails at the root, with a message naming the type instead of
  // a field.
  auto notObject = ContributionFromJSON("[]");
  ASSERT_FALSE(notObject);
  EXPECT_EQ(notObject.error().Message(), "json: cannot unmarshal array into Go value of type extension.Contribution");
}

}  // namespace
