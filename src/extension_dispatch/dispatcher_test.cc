/*
 * Drives the dispatcher against scripted sidecars and checks payloads, rulings, error texts and
 * warnings. Each test adds plugins with their answers to a ChainFixture, has Make build a
 * dispatcher over chosen chains and slots, then calls Intercept, RunStrategy or Event. What the
 * sidecars recorded shows who was asked and with what. Several dispatchers may share one fixture,
 * and then also its clients and its list of warnings.
 */
#include "extension_dispatch/dispatcher.h"

#include <gtest/gtest.h>

#include "extension_dispatch/chain_fixture_test.h"

namespace qm::extension::dispatch {
namespace {

using namespace testchain;

// Covers the order of a chain and what a block leaves behind. The name goes from "bash" to "read"
// by p1 and to "grep" by p2.
TEST(Dispatcher, ReplacementsFollowOneAnotherAndABlockKeepsThem) {
  ChainFixture f;
  f.Add("p1", {{"tool.before", replaceWith({{"name", "read"}, {"arguments", "{\"path\":\"a\"}"}, {"callId", "c1"}})}});
  f.Add("p2", {{"tool.before", replaceWith({{"name", "grep"}, {"arguments", "{\"q\":\"b\"}"}, {"callId", "c1"}})},
               {"tool.after", replaceWith({{"name", "grep"}, {"result", "changed"}})}});
  f.Add("blocker", {{"tool.after", decide("block", "policy token sk-abcdefghijklmnopqrstuvwxyz0123")}});
  // p2 sits last in one chain and first in the other, so the block comes after its replacement at
  // "tool.after".
  auto d = f.Make({{"tool.before", {"p1", "p2"}}, {"tool.after", {"p2", "blocker"}}});

  ToolBeforePayload before;
  before.Name = "bash";
  before.Arguments = "{\"cmd\":\"ls\"}";
  before.CallID = "c1";
  auto r = d->Intercept(Background(), "tool.before", &before);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Applied, (std::vector<std::string>{"p1", "p2"}));
  EXPECT_EQ(before.Name, "grep");
  EXPECT_EQ(before.Arguments, "{\"q\":\"b\"}");
  // p2 saw p1's replacement.
  const auto asked = f.home.Received("p2", "extension/intercept");
  ASSERT_EQ(asked.size(), 1u);
  EXPECT_EQ(asked[0]["params"]["payload"]["name"], "read");

  ToolAfterPayload after;
  after.Name = "bash";
  after.Result = "out";
  auto blocked = d->Intercept(Background(), "tool.after", &after);
  ASSERT_TRUE(blocked) << blocked.error().Message();
  EXPECT_TRUE(blocked->Blocked);
  // The scripted reason holds a key-like string, which must not come through in the outcome.
  EXPECT_EQ(blocked->BlockReason, "policy token ****");
  // The block doesn't undo the replacement p2 made before it.
  EXPECT_EQ(after.Result, "changed");
  EXPECT_EQ(blocked->Applied, (std::vector<std::string>{"p2"}));
}

// Runs the same two plugins in both orders, since the first allow or deny decides.
TEST(Dispatcher, PermissionRulingsEndTheChain) {
  ChainFixture f;
  f.Add("denier", {{"permission.decision", decide("deny")}});
  f.Add("allower", {{"permission.decision", decide("allow")}});
  {
    auto d = f.Make({{"permission.decision", {"denier", "allower"}}});
    PermissionPayload p;
    p.Name = "bash";
    p.HostDecision = "allow";
    auto r = d->Intercept(Background(), "permission.decision", &p);
    ASSERT_TRUE(r) << r.error().Message();
    // An absent ruling differs from a deny, so presence is checked before the value is read.
    ASSERT_TRUE(r->Permission.has_value());
    EXPECT_FALSE(*r->Permission);
    // The chain ended at the denier, so the second sidecar received no intercept at all.
    EXPECT_EQ(f.Asked("allower"), 0u);
  }
  {
    auto d = f.Make({{"permission.decision", {"allower", "denier"}}});
    PermissionPayload p;
    p.Name = "bash";
    p.HostDecision = "deny";
    auto r = d->Intercept(Background(), "permission.decision", &p);
    ASSERT_TRUE(r) << r.error().Message();
    // The plugin's allow is reported as given although the host said "deny"; the disagreement
    // shows in the audit line.
    EXPECT_EQ(r->Permission, std::optional<bool>(true));
    EXPECT_EQ(r->Audit, (std::vector<std::string>{"extension allower allowed the tool the host denied; the host's deny stands"}));
  }
}

TEST(Dispatcher, OptionalPluginsWarnOnceAndRequiredOnesFailTheOperation) {
  ChainFixture f;
  // Breaks the contract at two points, to show that the second violation brings no second warning.
  f.Add("loose", {{"tool.before", decide("allow")}, {"tool.after", decide("allow")}});
  f.Add("strict", {{"tool.before", decide("allow")}});
  // The scripted delay of 2000 ms outlasts the plugin's own limit of 100 ms, which applies because
  // the dispatcher passes a zero time-out.
  f.Add("slow", {{"tool.before", {{"delayMs", 2000}}}}, {{"timeoutMillis", 100}});
  f.Add("strategist", {{"context.prepare", decide("allow")}});
  // "ghost" was never added, so its lookup gives null.
  auto d = f.Make({{"tool.before", {"loose", "slow", "ghost"}}, {"tool.after", {"loose"}}});
  ToolBeforePayload before;
  before.Name = "bash";
  auto r = d->Intercept(Background(), "tool.before", &before);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_FALSE(r->Blocked);
  ToolAfterPayload after;
  after.Name = "bash";
  ASSERT_TRUE(d->Intercept(Background(), "tool.after", &after));
  // One violation by loose, one failure by slow and one by ghost make three. The violation at
  // "tool.after" repeats the first key and adds none.
  ASSERT_EQ(f.warnings.size(), 3u);
  EXPECT_EQ(f.warnings[0],
            "extension loose violated the intercept contract at tool.before: decision \"allow\" is only legal at "
            "permission.decision; skipping this optional extension's ruling");
  EXPECT_TRUE(f.warnings[1].starts_with("extension slow failed at tool.before; skipping this optional extension: "));
  EXPECT_EQ(f.warnings[2], "extension ghost failed at tool.before; skipping this optional extension: no live sidecar client");

  // The same illegal ruling from a required plugin becomes a typed error, and its message lacks
  // the words about skipping.
  auto strict = f.Make({{"tool.before", {"strict"}}}, {"strict"});
  auto failed = strict->Intercept(Background(), "tool.before", &before);
  ASSERT_FALSE(failed);
  ASSERT_NE(As<ViolationError>(failed.error()), nullptr);
  EXPECT_EQ(failed.error().Message(),
            "extension strict violated the intercept contract at tool.before: decision \"allow\" is only legal at "
            "permission.decision");

  // The strategist is neither listed as required nor part of a chain; owning the slot is enough to
  // make its bad ruling an error.
  auto owned = f.Make({}, {}, std::map<Slot, ContributionSource>{{"context", {.PluginID = "strategist"}}});
  ContextPayload ctx;
  ctx.Messages.emplace();
  auto ruled = owned->RunStrategy(Background(), "context", "context.prepare", &ctx);
  ASSERT_FALSE(ruled);
  EXPECT_EQ(ruled.error().Message(),
            "extension strategist violated the intercept contract at context.prepare: strategy ruling \"allow\" is "
            "not continue or replace");
  // An unclaimed slot leaves the caller's behaviour alone.
  EXPECT_TRUE(owned->RunStrategy(Background(), "compaction", "compaction.complete", nullptr).has_value() == false);
  // With a record of the right type the unclaimed slot gives Ok. The null payload above fails
  // because the type check runs before the slot is looked up.
  CompactionCompletePayload done;
  EXPECT_TRUE(owned->RunStrategy(Background(), "compaction", "compaction.complete", &done));
}

TEST(Dispatcher, EventsReachEveryInterestedPluginOnce) {
  ChainFixture f;
  f.Add("p", {{"context.prepare", decide("continue")}});
  // "p" is both in the chain and the owner of the slot, so it could be told twice; "gone" has no
  // client and must be passed over without a warning.
  auto d = f.Make({{"context.prepare", {"p", "gone"}}}, {}, std::map<Slot, ContributionSource>{{"context", {.PluginID = "p"}}});
  ContextPayload ctx;
  ctx.Messages = std::vector<protocol::ProviderMessage>{{.Role = "user", .Content = "hi", .Images = {},
                                                         .ReasoningContent = "", .ReasoningSignature = "",
                                                         .ToolCalls = {}, .ToolCallID = "", .Name = ""}};
  d->Event("context.prepare", ctx);
  ASSERT_TRUE(f.home.WaitRecord("p", [](const json& r) {
    return r.contains("frame") && r["frame"].value("method", "") == "extension/event";
  }));
  // The wait above ends at the first event. This pause gives a duplicate time to arrive; without
  // it the count could be taken too early and miss one.
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  const auto events = f.home.Received("p", "extension/event");
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["params"]["payload"]["messages"][0]["content"], "hi");
  EXPECT_TRUE(f.warnings.empty());
}

// A violation names the payload record and its field, in the host's words;
// what the sidecar itself sent is still masked.
TEST(Dispatcher, AViolationNamesTheRecordAndTheFieldAndMasksOnlyWhatTheSidecarSent) {
  struct Case {
    std::string point;
    nlohmann::json replacement;
    std::string want;
  };
  const std::string secret = "sk-abcdefghijklmnopqrstuvwxyz0123";
  // A string where a number belongs, a number where a string belongs, and an unknown field whose
  // name is itself the secret. The first two keep the record and field names readable, and the
  // third hides just the field name.
  const std::vector<Case> cases = {
      {"agent.before_start", {{"sessionId", "s"}, {"toolCount", "3"}},
       "extension strict violated the intercept contract at agent.before_start: replacement does not match the "
       "agent.before_start payload: json: cannot unmarshal string into field AgentStartPayload.toolCount of type int"},
      {"tool.before", {{"name", "bash"}, {"callId", 7}},
       "extension strict violated the intercept contract at tool.before: replacement does not match the tool.before "
       "payload: json: cannot unmarshal number into field ToolBeforePayload.callId of type string"},
      {"tool.before", {{"name", "bash"}, {secret, 1}},
       "extension strict violated the intercept contract at tool.before: replacement does not match the tool.before "
       "payload: json: unknown field \"****\""},
  };
  for (const Case& c : cases) {
    // A new fixture for each case, as each scripts a different answer for the same plugin name.
    ChainFixture f;
    f.Add("strict", {{c.point, replaceWith(c.replacement)}});
    auto d = f.Make({{c.point, {"strict"}}}, {"strict"});
    AgentStartPayload start;
    start.SessionID = "s";
    ToolBeforePayload before;
    before.Name = "bash";
    // The two record types are unrelated pointers to the conditional operator, so one side is cast
    // to the base. The record must fit the point, or the type check would fail before the sidecar
    // is asked.
    Payload* payload = c.point == "agent.before_start" ? static_cast<Payload*>(&start) : &before;
    auto r = d->Intercept(Background(), c.point, payload);
    ASSERT_FALSE(r) << c.point;
    EXPECT_EQ(r.error().Message(), c.want);
    EXPECT_EQ(r.error().Message().find("Go struct"), std::string::npos);
  }
}

}  // namespace
}  // namespace qm::extension::dispatch
