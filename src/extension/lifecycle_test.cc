/*
 * Exercises the lifecycle registry, the JSON text of the runtime status, the interceptor order and
 * the replacement slots. Tests share no state: each builds its own registry, claims or list, and
 * the lifecycle tests take their time from a fake clock, so timestamps can be compared exactly.
 * Expected errors are compared as whole messages, so rewording one in the library breaks a test
 * here.
 */
#include "extension/lifecycle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/slots.h"

namespace {

using namespace qm;
using namespace qm::extension;
using ::testing::ElementsAre;

// Success becomes the empty string, so one table column can hold both the expected success and the
// expected message.
std::string lifecycleError(const Result<>& r) { return r ? "" : r.error().Message(); }

TEST(Lifecycle, OnlyLegalMovesAndTheirRecords) {
  FakeClock clock(Time(std::chrono::seconds(1'800'000'000)));
  LifecycleRegistry reg(7, &clock);
  reg.Ensure("plugin/a");
  clock.Advance(std::chrono::seconds(1));
  reg.Ensure("plugin/a");  // the first entry and its time stay
  // An empty id is ignored; the count of one checked below covers both this call and the repeated
  // one.
  reg.Ensure("");
  ComponentStatus s;
  ASSERT_TRUE(reg.Status("plugin/a", s));
  EXPECT_EQ(s.State, "Inactive");
  EXPECT_EQ(s.Generation, 7u);
  EXPECT_EQ(s.UpdatedAt, Time(std::chrono::seconds(1'800'000'000)));
  EXPECT_EQ(reg.All().size(), 1u);

  // A move from an unknown id registers it first, also when the move is illegal.
  EXPECT_EQ(lifecycleError(reg.Transition("plugin/b", "Active", "")),
            "extension: illegal lifecycle transition plugin/b: Inactive -> Active");
  // The refused move still left an entry behind. Its time is the zero time, unlike that of
  // "plugin/a", which Ensure stamped from the clock.
  ASSERT_TRUE(reg.Status("plugin/b", s));
  EXPECT_EQ(s.State, "Inactive");
  EXPECT_TRUE(text::IsZeroTime(s.UpdatedAt));

  struct Move {
    const char* to;
    const char* detail;
    std::string want;
  };
  // The rows run in order on one registry, so each starts from the state the previous ones left. A
  // refused row changes nothing: after Preparing -> Draining fails, the next row still moves from
  // Preparing to Active.
  for (const Move& m : std::initializer_list<Move>{
           {"Preparing", "", ""},
           {"Draining", "", "extension: illegal lifecycle transition plugin/a: Preparing -> Draining"},
           {"Active", "", ""},
           {"Active", "refreshed", ""},
           {"Draining", "", ""},
           {"Preparing", "", "extension: illegal lifecycle transition plugin/a: Draining -> Preparing"},
           {"Failed", "boom", ""},
           {"Failed", "", ""},  // keeps the earlier error
           {"Preparing", "", ""},
           {"Stopped", "", "extension: illegal lifecycle transition plugin/a: Preparing -> Stopped"},
       }) {
    EXPECT_EQ(lifecycleError(reg.Transition("plugin/a", m.to, m.detail)), m.want) << m.to;
  }
  ASSERT_TRUE(reg.Status("plugin/a", s));
  EXPECT_EQ(s.State, "Preparing");
  // The error outlives both the Failed move without detail and the return to Preparing.
  // Diagnostics collect the non-empty details in order, from successful moves that need not be
  // failures.
  EXPECT_EQ(s.Error, "boom");
  EXPECT_THAT(s.Diagnostics, ElementsAre("refreshed", "boom"));
  // Fail replaces the stored error, here from the state Preparing.
  reg.Fail("plugin/a", Error::New("again"));
  ASSERT_TRUE(reg.Status("plugin/a", s));
  EXPECT_EQ(s.Error, "again");

  EXPECT_EQ(lifecycleError(Transition(nullptr, "x", "Preparing", "")), "extension: nil lifecycle registry");
  EXPECT_EQ(Generation(nullptr), 0u);
  // Without a registry the result is a null status, not an empty one.
  EXPECT_EQ(MakeRuntimeStatus(nullptr, nullptr, {}), nullptr);
}

TEST(Lifecycle, StatusJSON) {
  // The 120,000,000 nanoseconds past the full second appear as ".12" in the expected text, without
  // trailing zeros.
  FakeClock clock(Time(std::chrono::nanoseconds(1'800'000'000'120'000'000)));
  LifecycleRegistry empty(3, &clock);
  auto none = ToJSON(empty.MakeRuntimeStatus(nullptr, {}));
  ASSERT_TRUE(none);
  EXPECT_EQ(*none, R"({"publishedGeneration":3,"components":[]})");

  LifecycleRegistry reg(3, &clock);
  reg.Ensure("host");
  RuntimePlan plan;
  plan.FromGeneration = 2;
  plan.ToGeneration = 3;
  // The other three id lists stay empty and so drop out of the expected text, while both flags are
  // written even when false.
  plan.Added = {"host"};
  EffectReceipt r;
  r.ID = "sidecar-manager";
  r.Owner = "boot";
  r.Generation = 3;
  auto text = ToJSON(reg.MakeRuntimeStatus(&plan, {r}));
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"publishedGeneration":3,"components":[{"id":"host","state":"Inactive","generation":3,"updatedAt":"2027-01-15T08:00:00.12Z"}],)"
            R"("plan":{"fromGeneration":2,"toGeneration":3,"added":["host"],"prefixChanged":false,"providerChanged":false},)"
            R"("receipts":[{"id":"sidecar-manager","owner":"boot","generation":3,"class":0,"startedAt":"0001-01-01T00:00:00Z","completedAt":"0001-01-01T00:00:00Z"}]})");
}

TEST(InterceptorOrder, PriorityBoundsAndExecutionOrder) {
  // Both bounds are inclusive; 1001 and -1001 are the first values refused.
  for (int64_t p : {-1000, 0, 1000}) EXPECT_TRUE(ValidatePriority(p)) << p;
  EXPECT_EQ(ValidatePriority(1001).error().Message(), "extension: interceptor priority 1001 out of range [-1000, 1000]");
  EXPECT_FALSE(ValidatePriority(-1001));
  EXPECT_EQ(interceptorPoints().size(), 17u);
  EXPECT_TRUE(KnownInterceptorPoint("frontend.event"));
  // Matching is case-sensitive.
  EXPECT_FALSE(KnownInterceptorPoint("Tool.before"));

  // Kind and id are the same for each entry, so priority, plugin id and order alone decide the
  // result.
  auto ic = [](std::string plugin, int64_t priority, int order) {
    Contribution c;
    c.Kind = "interceptor";
    c.ID = "tool.before";
    c.Source.PluginID = std::move(plugin);
    c.Priority = priority;
    c.Order = order;
    return c;
  };
  // Priority puts a (-5) first and b (10) last. The three at 0 follow by plugin id, c before d,
  // and the two of d by order, 0 before 1.
  std::vector<Contribution> in = {ic("b", 10, 0), ic("a", -5, 0), ic("d", 0, 1), ic("c", 0, 0), ic("d", 0, 0)};
  std::vector<std::string> got;
  for (const Contribution& c : SortInterceptors(in)) got.push_back(c.Source.PluginID + std::to_string(c.Order));
  EXPECT_THAT(got, ElementsAre("a0", "c0", "d0", "d1", "b0"));
  EXPECT_EQ(in[0].Source.PluginID, "b");  // the input stays as it was
}

TEST(ReplacementSlots, SyntaxAndSingleHolder) {
  struct Case {
    const char* slot;
    std::string want;
  };
  // Slot names must match exactly: a capital letter or a trailing space makes one unknown.
  for (const Case& c : std::initializer_list<Case>{
           {"system_prompt", ""},
           {"frontend_events", ""},
           {"System_prompt", R"(extension: unknown slot "System_prompt")"},
           {"context ", R"(extension: unknown slot "context ")"},
           {"tool:read", ""},
           {"tool:", R"(extension: invalid tool slot "tool:": empty or whitespace tool name)"},
           {"tool:re ad", R"(extension: invalid tool slot "tool:re ad": empty or whitespace tool name)"},
           {"provider:openai/gpt", ""},
           {"provider:plugin/kit/openai/gpt", ""},
           {"provider:plugin/gpt", ""},  // one "/": a plain reference whose name is "plugin"
           {"provider:openai",
            R"(extension: invalid provider slot "provider:openai": want provider:<name>/<model> or provider:plugin/<plugin>/<name>/<model>)"},
           {"provider:plugin/k it/openai/gpt",
            R"(extension: invalid provider slot "provider:plugin/k it/openai/gpt": want provider:<name>/<model> or provider:plugin/<plugin>/<name>/<model>)"},
       }) {
    auto r = ParseSlot(c.slot);
    EXPECT_EQ(r ? "" : r.error().Message(), c.want) << c.slot;
  }

  ContributionSource holder{.PluginID = "kit", .Scope = "plugin"};
  ContributionSource bare{.Scope = "project"};
  ReplaceClaims claims;
  ASSERT_TRUE(claims.Claim("context", holder));
  // Even the same holder may not claim a slot twice, so the message names it twice.
  auto twice = claims.Claim("context", holder);
  ASSERT_FALSE(twice);
  EXPECT_EQ(twice.error().Message(), R"(extension: replacement slot "context" claimed by [plugin kit plugin kit])");
  auto other = claims.Claim("context", bare);
  EXPECT_EQ(other.error().Message(), R"(extension: replacement slot "context" claimed by [plugin kit project])");
  ASSERT_NE(As<SlotConflictError>(other.error()), nullptr);
  EXPECT_EQ(claims.Holders().at("context"), holder);
  // A claim on an unknown slot fails and leaves the holders as they were.
  EXPECT_FALSE(claims.Claim("nope", bare));
  EXPECT_EQ(claims.Holders().size(), 1u);
}

}  // namespace
