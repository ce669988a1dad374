/*
 * Builds runtime snapshots from hand-made contributions and checks the result: who wins a
 * conflict, what the cache hashes cover, which inputs are refused, who holds a replacement slot,
 * and how live contributions stand in for a plugin's declared ones. The helpers make the
 * contributions, buildOf wraps each list in a contributor and runs one build, and buildError
 * reduces a build to its error text. Messages are mostly compared whole, so their wording and the
 * order of names in them are part of what is pinned here.
 */
#include "extension_snapshot/snapshot.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hash/hash.h"
#include "json/writer.h"
#include "provider/schema.h"
#include "tool/contract.h"
#include "tool/fake_tool_test.h"

namespace {

using namespace qm;
using namespace qm::extension;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::IsEmpty;

// The id ends up both as the contribution's ID and as the payload's tool name. It is copied into
// c.ID first and moved into e.Name last; the other way round c.ID would be taken from a moved-from
// string.
Contribution toolFrom(std::string id, std::string scope, std::string plugin = "", std::string schema = "{}") {
  Contribution c;
  c.Kind = "tool";
  c.ID = id;
  c.Source.Scope = std::move(scope);
  c.Source.PluginID = std::move(plugin);
  tool::ContractEntry e;
  e.Name = std::move(id);
  e.Description = "d";
  e.Schema = std::move(schema);
  c.Payload = MakePayload(std::move(e));
  return c;
}

// Sets no payload, which is why a "tool" made here is refused in the validation test while a skill
// or an interceptor passes.
Contribution kindFrom(std::string kind, std::string id, std::string scope, std::string plugin = "", int64_t pri = 0) {
  Contribution c;
  c.Kind = std::move(kind);
  c.ID = std::move(id);
  c.Source.Scope = std::move(scope);
  c.Source.PluginID = std::move(plugin);
  c.Priority = pri;
  return c;
}

// One object is both the payload and the claim on slots, so a strategy's claims travel with its
// contribution and need no separate registration.
class StrategyPayload final : public ContributionPayload, public SlotClaimer {
 public:
  explicit StrategyPayload(std::vector<Slot> slots) : slots_(std::move(slots)) {}
  std::vector<Slot> ReplacementSlots() const override { return slots_; }

 private:
  std::vector<Slot> slots_;
};

Contribution strategyFrom(std::string plugin, std::string scope, std::vector<Slot> slots) {
  // The ID is read from the first slot before the next line moves the vector away. {"context",
  // "tool:read"} gives the ID "context"; an empty list gives "none", because front() on an empty
  // vector is undefined.
  Contribution c = kindFrom("strategy", slots.empty() ? "none" : slots.front(), std::move(scope), std::move(plugin));
  c.Payload = std::make_shared<StrategyPayload>(std::move(slots));
  return c;
}

Result<BuiltRuntime> buildOf(std::vector<std::vector<Contribution>> lists, int policy = ConflictReport,
                             std::string prompt = "be brief") {
  Builder b;
  int n = 0;
  // The lists become contributors c0, c1 and so on in argument order. These names show up in
  // expectations, as the origin "c1" or the claimant "project (c0)", so renaming them breaks those
  // tests.
  for (auto& list : lists) b.Contributors.push_back(StaticContributor("c" + std::to_string(n++), std::move(list)));
  b.Generation = 4;
  b.SystemPrompt = std::move(prompt);
  b.ConflictPolicy = policy;
  return b.Build(Background());
}

// A successful build gives an empty string, so comparing with a non-empty message also fails when
// a build that should be refused goes through.
std::string buildError(std::vector<std::vector<Contribution>> lists, int policy = ConflictReport) {
  auto built = buildOf(std::move(lists), policy);
  return built ? "" : built.error().Message();
}

TEST(RuntimeBuilder, ConflictsOfEqualRankByPolicy) {
  // Same scope and same tool ID, but different plugins: neither claim outranks the other, which is
  // what makes this a conflict and not an override.
  Contribution a = toolFrom("read", "plugin", "a"), b = toolFrom("read", "plugin", "b");
  b.Priority = 50;  // priority makes no winner
  // The padding skill pushes b to order 1 of the first list while a has order 0 of the second. The
  // winner is thus a, although b's contributor comes first and b has the higher priority.
  auto built = buildOf({{kindFrom("skill", "pad", "global"), b}, {a}});
  ASSERT_TRUE(built) << built.error().Message();
  const auto& snap = *built->Snapshot;
  EXPECT_THAT(snap.Diagnostics(), ElementsAre(R"(extension: conflicting tool "read" claimed by [plugin a plugin b])"));
  auto winner = snap.Catalog().Get("tool", "read");
  ASSERT_EQ(winner.size(), 1u);
  EXPECT_EQ(winner[0].Source.PluginID, "a");  // order 0 in its list beats order 1
  EXPECT_EQ(winner[0].Source.Origin, "c1");   // the contributor's name stands in for the origin
  EXPECT_TRUE(snap.Catalog().Frozen());
  // Under ConflictFail the text that was a diagnostic above becomes the error of the build, and no
  // snapshot comes out.
  EXPECT_EQ(buildError({{b}, {a}}, ConflictFail), R"(extension: conflicting tool "read" claimed by [plugin a plugin b])");

  // A higher rank overrides without a word.
  auto ranked = buildOf({{toolFrom("read", "global")}, {toolFrom("read", "project")}});
  ASSERT_TRUE(ranked);
  EXPECT_THAT(ranked->Snapshot->Diagnostics(), IsEmpty());
  EXPECT_EQ(ranked->Snapshot->Catalog().Get("tool", "read").at(0).Source.Scope, "project");
}

TEST(RuntimeBuilder, HashesIdentifyPromptAndToolSet) {
  // Without tools the schema list is hashed as the JSON text "[]", not as empty text.
  auto none = buildOf({{}});
  ASSERT_TRUE(none);
  EXPECT_EQ(none->Snapshot->CacheShape().second, hash::Sha256Hex("[]"));
  EXPECT_EQ(none->Snapshot->CacheShape().first, hash::Sha256Hex("be brief"));
  // The cache hash covers one object holding both the prompt and the tool schemas, so a change in
  // either one changes it.
  EXPECT_EQ(none->Snapshot->CacheHash(), hash::Sha256Hex(R"({"systemPrompt":"be brief","toolSchemas":[]})"));
  EXPECT_THAT(none->Snapshot->ToolSchemas(), IsEmpty());

  // The keys are out of order on purpose: "type" before "properties" and "b" before "a". The
  // canonical form expected below has them sorted at both levels.
  const std::string schema = R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})";
  // The same two tools, once from one contributor with write first, once from two contributors
  // with read first. Equal hashes show that neither the order nor the split over contributors
  // counts.
  auto one = buildOf({{toolFrom("write", "builtin", "", schema), toolFrom("read", "builtin")}});
  auto two = buildOf({{toolFrom("read", "builtin")}, {toolFrom("write", "builtin", "", schema)}});
  ASSERT_TRUE(one);
  ASSERT_TRUE(two);
  EXPECT_EQ(one->Snapshot->CacheHash(), two->Snapshot->CacheHash());
  const auto schemas = one->Snapshot->ToolSchemas();
  ASSERT_EQ(schemas.size(), 2u);
  // The schemas come out by name, so read is first although write was contributed first.
  EXPECT_EQ(schemas[0].Name, "read");
  EXPECT_EQ(schemas[1].Parameters, R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})");
  // The default schema "{}" of read is hashed in its filled-out form,
  // {"properties":{},"type":"object"}. The hash is taken over the canonical schemas and not over
  // the text that was contributed.
  EXPECT_EQ(one->Snapshot->CacheShape().second,
            hash::Sha256Hex(R"([{"name":"read","description":"d","parameters":{"properties":{},"type":"object"}},)"
                            R"({"name":"write","description":"d","parameters":{"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"}}])"));
  auto other = buildOf({{toolFrom("read", "builtin")}}, ConflictReport, "be long");
  EXPECT_NE(other->Snapshot->CacheHash(), buildOf({{toolFrom("read", "builtin")}})->Snapshot->CacheHash());
}

// The hashes are those of the writer's own text, also for texts the writer
// escapes or refuses, and for a schema seen before (a second build).
TEST(RuntimeBuilder, HashesAreThoseOfTheWritersTextForAwkwardTexts) {
  struct tc {
    std::string name, description, schema, prompt;
  };
  const std::vector<tc> cases = {
      {"html", "a <b> & \"c\"", R"({"type":"object","description":"<x> & y"})", "<system> & \u2028"},
      {"unicode", "line\u2028sep \xe2\x80\xa9", R"({"description":"caf\u00e9 \/ \u2028","type":"object"})", "\x7f\x01"},
      {"spaced", "d", " {\n \"type\" : \"object\" ,\t\"x\": [ 1 , 2.50 , 1e3 ] } ", "p"},
      {"badutf8", "\xff\xfe", R"({"description":"\xc3","type":"object"})", "\xc3\x28"},
      {"notjson", "d", "{not json", "p"},
      {"empty", "", "", ""},
      {"null", "d", "null", "p"},
  };
  for (const tc& c : cases) {
    for (int round = 0; round < 2; ++round) {
      SCOPED_TRACE(c.name + " round " + std::to_string(round));
      auto built = buildOf({{toolFrom(c.name, "builtin", "", c.schema)}}, ConflictReport, c.prompt);
      ASSERT_TRUE(built);
      const auto schemas = built->Snapshot->ToolSchemas();
      ASSERT_EQ(schemas.size(), 1u);
      // The expected text comes from the canonicalizer itself, so this checks that the snapshot
      // agrees with it, not what the canonical form looks like.
      EXPECT_EQ(schemas[0].Parameters, provider::CanonicalizeSchema(c.schema));
      json::Writer w;
      w.BeginArray().BeginObject().KeyString("name", schemas[0].Name).KeyString("description", schemas[0].Description);
      w.KeyRaw("parameters", schemas[0].Parameters).EndObject().EndArray();
      auto tools = std::move(w).Finish();
      // When the writer refuses the text, the expected value is the hash of the empty string; the
      // build itself still succeeds.
      EXPECT_EQ(built->Snapshot->CacheShape().second, hash::Sha256Hex(tools ? *tools : std::string()));
      EXPECT_EQ(built->Snapshot->CacheShape().second, toolSchemasHash(schemas));
      // Stays empty if the tool list could not be written or if the writer refuses the object with
      // the prompt. Either failure gives the hash of empty text.
      std::string cache;
      if (tools) {
        json::Writer cw;
        cw.BeginObject().KeyString("systemPrompt", c.prompt).Key("toolSchemas").Raw(*tools).EndObject();
        if (auto done = std::move(cw).Finish()) cache = std::move(*done);
      }
      EXPECT_EQ(built->Snapshot->CacheHash(), hash::Sha256Hex(cache));
    }
  }
}

TEST(RuntimeBuilder, ValidationReportsEveryProblemOnePerLine) {
  Contribution mcpNamed = toolFrom("x", "plugin", "kit");
  mcpNamed.ID = "docs_search";
  // The payload is an MCP tool object this time, so the missing mcp__ prefix is noticed from the
  // payload; the "x" passed to toolFrom is overwritten in both places.
  mcpNamed.Payload = MakePayload(tool::ToolPtr(std::make_shared<tool::FakeMCPTool>("docs_search", "docs", "search")));
  // Three bad tools in one list give three lines in list order: validation goes on after the first
  // problem.
  EXPECT_EQ(buildError({{toolFrom("Read", "builtin"), toolFrom("mcp__docs", "plugin"), mcpNamed}}),
            "extension: invalid tool \"Read\": tool IDs must be lowercase\n"
            "extension: invalid tool \"mcp__docs\": malformed MCP tool name, want mcp__<server>__<tool>\n"
            "extension: invalid tool \"docs_search\": MCP tool IDs must start with mcp__");

  Contribution padded = toolFrom("read", "builtin");
  // Only the ID is padded, the payload's name stays "read". Outer whitespace is trimmed away,
  // whereas the inner blank of "re ad" below is an error.
  padded.ID = "  read\t";
  EXPECT_TRUE(buildOf({{padded}}));  // trimmed and accepted
  Contribution noPayload = kindFrom("tool", "grep", "builtin");
  struct Case {
    Contribution c;
    std::string want;
  };
  // Each case is built on its own and compared with the full text. The last one has two faults in
  // a single contribution, an unknown point and priority 1001, and gets a line for each.
  for (const Case& c : std::vector<Case>{
           {toolFrom("re ad", "builtin"), "extension: invalid tool \"re ad\": ID contains whitespace"},
           {kindFrom("widget", "w", "builtin"), "extension: invalid widget \"w\": unknown kind"},
           {kindFrom("skill", " ", "builtin"), "extension: invalid skill contribution: empty ID"},
           {kindFrom("skill", "s", "user"), "extension: invalid skill \"s\": unknown scope \"user\""},
           {noPayload,
            "extension: invalid tool \"grep\": payload must be tool.Tool, tool.ContractEntry, or provider.ToolSchema"},
           {kindFrom("provider", "openai", "builtin"),
            "extension: invalid provider \"openai\": provider ID must be a <name>/<model> ref"},
           {kindFrom("interceptor", "tool.around", "plugin", "k", 1001),
            "extension: invalid interceptor \"tool.around\": unknown interceptor point\n"
            "extension: invalid interceptor \"tool.around\": extension: interceptor priority 1001 out of range [-1000, "
            "1000]"},
       }) {
    EXPECT_EQ(buildError({{c.c}}), c.want);
  }
  // The priority range includes both ends: -1000 and 1000 pass, 1001 above does not.
  EXPECT_TRUE(buildOf({{kindFrom("interceptor", "tool.before", "plugin", "k", -1000),
                        kindFrom("interceptor", "tool.before", "plugin", "j", 1000)}}));
  EXPECT_TRUE(ValidToolID("mcp__docs__search"));
  EXPECT_FALSE(ValidToolID("mcp__docs"));
  EXPECT_FALSE(ValidToolID("Ä"));
}

TEST(RuntimeBuilder, SlotsHaveOneHolderUnderEitherPolicy) {
  // A doubly claimed slot fails the build even under ConflictReport, and the different scopes,
  // plugin and project, do not settle it as they would for a tool.
  for (int policy : {ConflictFail, ConflictReport}) {
    EXPECT_EQ(buildError({{strategyFrom("a", "plugin", {"system_prompt"})}, {strategyFrom("b", "project", {"system_prompt"})}},
                         policy),
              R"(extension: replacement slot "system_prompt" claimed by [plugin a plugin b])");
  }
  EXPECT_EQ(buildError({{strategyFrom("a", "plugin", {"bogus"})}}), R"(extension: unknown slot "bogus")");
  auto built = buildOf({{strategyFrom("a", "plugin", {"context", "tool:read"})}});
  ASSERT_TRUE(built);
  // Holders are keyed by slot name, so one strategy claiming two slots appears twice, each time
  // with its own plugin as the source.
  const auto holders = built->Snapshot->Replacements();
  EXPECT_EQ(holders.size(), 2u);
  EXPECT_EQ(holders.at("tool:read").PluginID, "a");
}

TEST(RuntimeBuilder, ContributorFailureAndActivation) {
  Builder b;
  bool askedLater = false;
  // The first contributor succeeds with nothing, the second fails, and the third only records that
  // it was called. The build has to stop at the failure, so the flag must stay false.
  b.Contributors = {StaticContributor("first", {}),
                    std::make_shared<ContributorFunc>(
                        "sidecars", [](const Context&) -> Result<std::vector<Contribution>> { return Fail(Errorf("handshake lost")); }),
                    std::make_shared<ContributorFunc>("after", [&](const Context&) -> Result<std::vector<Contribution>> {
                      askedLater = true;
                      return std::vector<Contribution>{};
                    })};
  auto failed = b.Build(Background());
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error().Message(), R"(extension: contributor "sidecars": handshake lost)");
  EXPECT_FALSE(askedLater);

  // A builder with no contributors and no Activate still succeeds, and the runtime set and the
  // snapshot both carry the builder's generation.
  Builder ok;
  ok.Generation = 9;
  auto plain = ok.Build(Background());
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Set->Generation(), 9u);
  EXPECT_EQ(plain->Snapshot->Generation(), 9u);
  // Activate is handed the snapshot, so it runs once that exists; its failure still fails the
  // whole build, and the message names the generation.
  ok.Activate = [](const Context&, const RuntimeSnapshotPtr&) -> Result<RuntimeSetPtr> { return Fail(Errorf("no scope")); };
  auto refused = ok.Build(Background());
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "extension: activate generation 9: no scope");
}

TEST(RuntimeSnapshot, LiveContributionsReplaceThePluginsDeclarationsUnderTheSameChecks) {
  Contribution ic = kindFrom("interceptor", "tool.before", "plugin", "kit", 3);
  Contribution pv = kindFrom("provider", "kit/model", "plugin", "kit");
  Contribution ua = kindFrom("ui_action", "open", "plugin", "kit");
  Contribution projectIc = kindFrom("interceptor", "tool.after", "project");
  // Four of these belong to the plugin kit: ic, pv, ua and the "context" strategy. The builtin
  // tool and the two project contributions belong to no plugin and must survive every swap below.
  auto built = buildOf({{toolFrom("read", "builtin"), ic, pv, ua, projectIc, strategyFrom("kit", "plugin", {"context"}),
                         strategyFrom("", "project", {"system_prompt"})}});
  ASSERT_TRUE(built) << built.error().Message();
  const RuntimeSnapshotPtr& snap = built->Snapshot;
  // The chain is keyed by interceptor point, so 2 stands for tool.before and tool.after.
  EXPECT_EQ(snap->InterceptorChain().size(), 2u);

  // An empty live list means the plugin now offers nothing: all four of its declarations go, along
  // with the slot and the interceptor point they held.
  auto emptied = RuntimeSnapshot::WithLiveContributions(snap, 5, {});
  ASSERT_TRUE(emptied) << emptied.error().Message();
  const auto& e = **emptied;
  EXPECT_EQ(e.Generation(), 5u);
  EXPECT_TRUE(e.Catalog().ByKind("provider").empty());
  EXPECT_TRUE(e.Catalog().ByKind("ui_action").empty());
  EXPECT_EQ(e.Catalog().ByKind("strategy").size(), 1u);
  EXPECT_EQ(e.Catalog().ByKind("tool").size(), 1u);
  EXPECT_THAT(e.InterceptorChain().at("tool.after"), ::testing::SizeIs(1));
  EXPECT_FALSE(e.InterceptorChain().contains("tool.before"));
  EXPECT_FALSE(e.Replacements().contains("context"));
  EXPECT_TRUE(e.Replacements().contains("system_prompt"));
  // The prompt and the tools are unchanged, so the hash is too, although the generation went from
  // 4 to 5.
  EXPECT_EQ(e.CacheHash(), snap->CacheHash());

  // A restarted sidecar cannot take a held slot or intercept out of bounds.
  auto taken = RuntimeSnapshot::WithLiveContributions(snap, 6, {strategyFrom("kit", "plugin", {"system_prompt"})});
  ASSERT_FALSE(taken);
  // A holder without a plugin ID is named by its scope and origin, here the contributor name c0
  // given by buildOf.
  EXPECT_EQ(taken.error().Message(), R"(extension: replacement slot "system_prompt" claimed by [project (c0) plugin kit])");
  auto wild = RuntimeSnapshot::WithLiveContributions(snap, 6, {kindFrom("interceptor", "tool.before", "plugin", "kit", 5000)});
  ASSERT_FALSE(wild);
  EXPECT_THAT(wild.error().Message(), HasSubstr("out of range"));
  auto unknown = RuntimeSnapshot::WithLiveContributions(snap, 6, {kindFrom("interceptor", "tool.sideways", "plugin", "kit")});
  EXPECT_FALSE(unknown);

  // The plugin may claim "context" again although snap shows it as held, because its own earlier
  // claim is replaced and not counted against it. Refused calls above left snap usable as the
  // base.
  auto again = RuntimeSnapshot::WithLiveContributions(snap, 6, {strategyFrom("kit", "plugin", {"context"}), ic});
  ASSERT_TRUE(again) << again.error().Message();
  EXPECT_EQ((*again)->Replacements().at("context").PluginID, "kit");
  // One entry, not two: the live interceptor takes the place of the declared one.
  EXPECT_EQ((*again)->InterceptorChain().at("tool.before").size(), 1u);

  EXPECT_EQ(RuntimeSnapshot::WithGeneration(nullptr, 3), nullptr);
  EXPECT_EQ(RuntimeSnapshot::WithGeneration(snap, 8)->Generation(), 8u);
  auto absent = RuntimeSnapshot::WithLiveContributions(nullptr, 3, {});
  // A null base is no error: the call succeeds and the result it holds is null, so callers must
  // check both.
  ASSERT_TRUE(absent);
  EXPECT_EQ(*absent, nullptr);
}

}  // namespace
