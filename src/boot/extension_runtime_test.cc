/*
 * Runs the contribution list, the snapshot, the component graph and the status over one set of
 * host inputs, with plugin manifests written under the fixture's directory. The inputs mix entries
 * that qualify with ones that must be dropped, so the expected lists check the filters as well as
 * the order. No sidecar manager takes part.
 */
#include "boot/extension_runtime.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "config/test_env.h"
#include "tool/fake_tool_test.h"

namespace qm::boot {
namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;

class ExtensionRuntimeBoot : public config::testenv::ConfigEnvTest {
 protected:
  // The extra text is spliced in straight after the version, so it must be empty or begin with a
  // comma; the closing brace is added here.
  void package(const std::string& name, const std::string& rest) {
    qm::testing::WriteFile(dir() / "plugins" / name / "quillmot-plugin.json",
                           R"({"apiVersion":"quillmot.dev/plugin/v2","name":")" + name + R"(","version":"1.0.0")" +
                               rest + "}");
  }
  // Each call replaces registry_, and the returned inputs hold only a raw pointer to it. Inputs
  // from an earlier call must not be used after a later one.
  snapshotInputs inputs() {
    registry_ = std::make_shared<tool::Registry>();
    registry_->Add(std::make_shared<tool::FakeTool>("grep"));
    // The capital letter is there to fail the tool ID check: this tool is missing from the
    // expected contributions.
    registry_->Add(std::make_shared<tool::FakeTool>("Shout"));
    registry_->Add(std::make_shared<tool::FakeMCPTool>("mcp__docs__search", "docs", "search"));
    snapshotInputs in;
    in.systemPrompt = "be brief";
    in.registry = registry_.get();
    skill::Skill ok, blank;
    ok.Name = "review";
    ok.Scope = "project";
    blank.Name = "two words";
    blank.Scope = "global";
    in.skills = {ok, blank};
    command::Command fix, ship;
    fix.Name = "fix";
    fix.Source = "/ws/.quillmot/commands/fix.md";
    ship.Name = "kit:ship";
    ship.Plugin = "kit";
    in.commands = {fix, ship};
    hook::ResolvedHook stop, pre;
    stop.Event = "Stop";
    stop.Scope = "global";
    pre.Event = "PreToolUse";
    pre.Scope = "project";
    // The same Stop hook stands on both sides of another event, which shows that numbering runs
    // per event: Stop#0, PreToolUse#0, Stop#1.
    in.hooks = {stop, pre, stop};
    plugin::Spec docs, spaced;
    docs.Name = "docs";
    spaced.Name = "my docs";
    in.mcpSpecs = {docs, spaced};
    return in;
  }
  std::shared_ptr<tool::Registry> registry_;
};

TEST_F(ExtensionRuntimeBoot, TheHostsContributionsAndTheirSources) {
  const auto list = legacyContributions(inputs());
  std::vector<std::string> got;
  for (const auto& c : list) got.push_back(c.Kind + ":" + c.ID + "@" + c.Source.Scope + "/" + c.Source.PluginID + "/" + c.Source.Origin);
  EXPECT_THAT(got, ElementsAre("tool:grep@builtin//builtin", "tool:mcp__docs__search@plugin/docs/mcp",
                               "skill:review@project//project", "command:fix@project//command_root",
                               "command:kit:ship@plugin/kit/plugin", "hook:Stop#0@global//", "hook:PreToolUse#0@project//",
                               "hook:Stop#1@global//", "mcp_server:docs@global//user_config"));
  auto built = assembleLegacySnapshot(Background(), 3, inputs());
  ASSERT_TRUE(built) << built.error().Message();
  // Three tools are registered, but "Shout" never became a contribution, so two schemas remain.
  EXPECT_EQ(built->Snapshot->ToolSchemas().size(), 2u);
  EXPECT_EQ(built->Set->Generation(), 3u);

  plugin::Spec a, b, again;
  a.Name = "a";
  b.Name = " ";
  again.Name = "a";
  again.Command = "second";
  auto specs = enabledMCPSpecs({a, b}, {again});
  // The blank name is dropped and the second "a" is a duplicate. The empty command proves that the
  // survivor came from the first list.
  ASSERT_EQ(specs.size(), 1u);
  EXPECT_TRUE(specs[0].Command.empty());
}

// The app package requires a capability that kit provides at 1.2.0, which satisfies ">=1", and an
// optional one that nobody provides. The plain package declares no runtime.
TEST_F(ExtensionRuntimeBoot, GraphOfRuntimePackagesAndServersWithEachComponentsState) {
  package("kit", R"(,"runtime":{"command":"kit-sidecar","priority":5,"replaces":["context"],"intercepts":["tool.before"]},)"
                 R"("provides":[{"namespace":"kit","kind":"svc","id":"index","version":"1.2.0"}])");
  package("app", R"(,"runtime":{"command":"app-sidecar","required":true},)"
                 R"("requires":[{"namespace":"kit","kind":"svc","id":"index","versionRange":">=1"},)"
                 R"({"namespace":"core","kind":"svc","id":"x","optional":true}])");
  package("plain", "");
  qm::testing::WriteFile(dir() / "plugin-packages.json",
                         R"({"plugins":[{"name":"app","root":"plugins/app","enabled":true},)"
                         R"({"name":"kit","root":"plugins/kit","enabled":true},)"
                         R"({"name":"plain","root":"plugins/plain","enabled":true}]})");
  auto built = assembleLegacySnapshot(Background(), 4, inputs());
  ASSERT_TRUE(built);
  auto graph = buildRuntimeGraph(dir().string(), built->Snapshot.get());
  ASSERT_TRUE(graph) << graph.error().Message();
  const auto& g = **graph;
  // These are kit, app and the docs server; plain is left out for want of a runtime, and "my docs"
  // never reached the snapshot.
  EXPECT_EQ(g.Components.size(), 3u);
  const auto& kit = g.Components.at("plugin/kit");
  EXPECT_THAT(kit.Replaces, ElementsAre("context"));
  EXPECT_EQ(kit.Source.PluginID, "kit");
  EXPECT_EQ(kit.Source.Version, "1.0.0");
  EXPECT_FALSE(g.Components.at("plugin/app").Optional);
  EXPECT_THAT(g.Edges.at("plugin/app"), ElementsAre("plugin/kit"));

  extension::RuntimeBuild b;
  b.Snapshot = built->Snapshot;
  b.Set = built->Set;
  auto done = attachPlanAndStatus(std::move(b), nullptr, *graph, 0, nullptr);
  ASSERT_TRUE(done.Plan && done.Status);
  EXPECT_THAT(done.Plan->Added, ElementsAre("mcp/docs", "plugin/app", "plugin/kit"));
  // Kit moves ahead of its place in the sorted list of added components because app depends on it.
  EXPECT_THAT(done.Plan->ActivateOrder, ElementsAre("plugin/kit", "mcp/docs", "plugin/app"));
  std::map<std::string, extension::ComponentStatus> byID;
  for (const auto& s : done.Status->Components) byID[s.ID] = s;
  // Kit has no running client, but with no manager passed that is not held against it.
  EXPECT_EQ(byID.at("plugin/kit").State, "Active");
  EXPECT_EQ(byID.at("mcp/docs").State, "Active");
  // The required capability is met, so the single reason is the graph's own diagnostic about the
  // optional one, and it is enough to keep app inactive.
  EXPECT_EQ(byID.at("plugin/app").State, "Inactive");
  EXPECT_THAT(byID.at("plugin/app").Diagnostics,
              ElementsAre("optional dependency unsatisfied: plugin/app requires core/svc/x"));
  EXPECT_EQ(done.Status->PublishedGeneration, 4u);

  // Against itself nothing changes, and the prefix stays.
  auto again = attachPlanAndStatus(done, done.Graph.get(), done.Graph, 4, done.Snapshot.get());
  // The same graph and the same snapshot stand on both sides, so neither the components nor the
  // cache hash can differ.
  EXPECT_TRUE(extension::IsNoOp(again.Plan.get()));
  EXPECT_FALSE(again.Plan->PrefixChanged);
}

}  // namespace
}  // namespace qm::boot
