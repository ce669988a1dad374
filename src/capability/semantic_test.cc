/*
 * Runs the semantic router against a scripted local provider server, so real requests, streaming
 * and timeouts are exercised without a live model. The fixture owns the server, recording sink,
 * audit and a small catalog; each test queues the answers it needs, routes a text, and then checks
 * the decision together with the number of requests, the usage and the cache. The last test skips
 * the provider and drives the cache alone with a fake clock.
 */
#include "capability/semantic.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "event/recording_sink_test.h"
#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "testing/provider_server.h"
#include "text/utf8.h"

namespace qm::capability {
namespace {

using qm::testing::ScriptedProviderServer;
using qm::testing::ScriptedTurn;

// No triggers are set, so an entry can join the pool only through words in its name or
// description.
Entry skillOf(std::string name, std::string description) {
  Entry e;
  e.ID = "skill:" + name;
  e.Kind = "skill";
  e.Name = std::move(name);
  e.Description = std::move(description);
  e.Status = "ready";
  e.AutoUse = "suggest";
  e.Source = "project";
  return e;
}

// The fingerprint is taken after the entries are in place, because it becomes part of the router's
// cache key.
Catalog catalogOf(std::vector<Entry> entries) {
  Catalog c;
  c.Entries = std::move(entries);
  c.Fingerprint = catalogFingerprint(c.Entries);
  return c;
}

class SemanticTest : public ::testing::Test {
 protected:
  // Each call returns a router with an empty cache, but all of them report to the fixture's sink
  // and audit. The spaces around the model name are there to show that the usage event trims it.
  SemanticRouter router() {
    provider::Config cfg;
    cfg.Name = "router";
    cfg.Model = "small";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.AnthropicBaseURL();
    cfg.Extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    auto c = provider::anthropic::NewClient(cfg);
    EXPECT_TRUE(c) << c.error().Message();
    return SemanticRouter({.Provider = *c, .Sink = sink_, .Model = " router/small ",
                           .Pricing = std::make_shared<const provider::Pricing>(), .Audit = audit_});
  }
  std::vector<event::Event> usage() {
    std::vector<event::Event> out;
    for (auto& e : sink_->Events())
      if (e.Kind == event::Kind::kUsage) out.push_back(e);
    return out;
  }
  // Accepts the message content as a plain string or as a list of text blocks; at() throws if
  // fewer than n + 1 requests arrived.
  std::string prompt(size_t n) {
    auto body = nlohmann::json::parse(server_.Requests().at(n).body);
    return body["messages"][0]["content"].is_string() ? body["messages"][0]["content"].get<std::string>()
                                                       : body["messages"][0]["content"][0]["text"].get<std::string>();
  }

  ScriptedProviderServer server_;
  std::shared_ptr<event::RecordingSink> sink_ = std::make_shared<event::RecordingSink>();
  AuditPtr audit_ = std::make_shared<Audit>();
  // The grep tool also mentions alpha, so only its kind keeps it out of the pool. The padded
  // description shows the trimming in the prompt.
  Catalog catalog_ = catalogOf({skillOf("a", "  Alpha helper  "), skillOf("b", "Beta helper"),
                                skillOf("c", "Unrelated"), Entry{.ID = "tool:grep", .Kind = "tool", .Name = "grep",
                                                                 .Description = "alpha grep", .Status = "ready"}});
};

// The prompt for a pool of two, the answer inside prose, the merge, the
// usage event and the audit; a repeat is a cache hit with no call.
TEST_F(SemanticTest, AskesOnceAndServesTheRepeatFromTheCache) {
  // After the repeated skill:a is dropped, x takes the third place and y is cut. The catalog does
  // not know x, so two candidates remain.
  server_.Enqueue(ScriptedTurn().Text("Sure: [\"skill:a\",\"skill:b\",\"skill:a\",\"x\",\"y\"]").Usage(30, 9));
  SemanticRouter r = router();
  RouteDecision d = r.RouteSemantic(Background(), "  Use ALPHA and beta  ", catalog_, {});
  ASSERT_EQ(server_.Requests().size(), 1u);
  EXPECT_EQ(prompt(0),
            "Select up to 3 capability IDs relevant to the user task. Reply with ONLY a JSON array of strings, e.g. "
            "[\"skill:review\"]. If none fit, reply [].\n\nTask:\nuse alpha and beta\n\nCandidates:\n"
            "- skill:a (skill): Alpha helper\n- skill:b (skill): Beta helper\n");
  auto body = nlohmann::json::parse(server_.Requests()[0].body);
  EXPECT_EQ(body["max_tokens"], 256);
  EXPECT_FALSE(body.contains("tools"));
  ASSERT_EQ(d.Candidates.size(), 2u);
  EXPECT_EQ(d.Candidates[0].Entry.ID, "skill:a");
  EXPECT_EQ(d.Candidates[1].Entry.ID, "skill:b");
  EXPECT_EQ(d.Candidates[1].Policy, "suggest");
  EXPECT_EQ(d.Candidates[1].Reason, "lightweight semantic match");
  auto u = usage();
  ASSERT_EQ(u.size(), 1u);
  EXPECT_EQ(u[0].UsageSource, "capability-router");
  EXPECT_EQ(u[0].ModelRef, "router/small");
  EXPECT_EQ(u[0].Usage->PromptTokens, 30);
  EXPECT_EQ(audit_->Snapshot().RouterCompletionTokens, 9);

  // Different spacing and case from the first request, yet both normalise to the same text and so
  // to the same cache key.
  RouteDecision again = r.RouteSemantic(Background(), "use alpha and beta", catalog_, {});
  EXPECT_EQ(server_.Requests().size(), 1u);
  ASSERT_EQ(again.Candidates.size(), 2u);
  EXPECT_EQ(again.Candidates[0].Reason, "semantic cache hit");
  EXPECT_EQ(usage().size(), 1u);

  EXPECT_EQ(*SemanticRouter::parseSemanticIDs("Sure: [\"skill:a\",\"skill:b\",\"skill:a\",\"x\",\"y\"]"),
            (std::vector<std::string>{"skill:a", "skill:b", "x"}));
  EXPECT_EQ(SemanticRouter::parseSemanticIDs("  ").error().Message(), "empty semantic response");
  EXPECT_TRUE(SemanticRouter::parseSemanticIDs("none fit").error().Message().starts_with("invalid semantic JSON: "));
}

// A description of 200 bytes of Chinese goes out cut at a character, valid.
TEST_F(SemanticTest, ALongChineseDescriptionIsCutAtACharacter) {
  // 120 bytes fall inside the 39th character.
  std::string desc = "lint";
  while (desc.size() < 199) desc += "\u4ee3";
  // An empty array is a valid answer meaning that nothing fits, so the decision stays empty
  // without an error.
  server_.Enqueue(ScriptedTurn().Text("[]"));
  Catalog cat = catalogOf({skillOf("zh", desc)});
  SemanticRouter r = router();
  RouteDecision d = r.RouteSemantic(Background(), "lint this", cat, {});
  EXPECT_TRUE(d.Candidates.empty());
  ASSERT_EQ(server_.Requests().size(), 1u);
  const std::string p = prompt(0);
  EXPECT_TRUE(text::ValidUTF8(p));
  // "lint" and 38 characters of three bytes make 4 + 114 = 118 bytes; the next character would end
  // at 121, past the limit of 120.
  EXPECT_NE(p.find("- skill:zh (skill): " + desc.substr(0, 118) + "\u2026\n"), std::string::npos) << p;
}

// Nothing strong routed and no pool: no call; a strong candidate: no call.
TEST_F(SemanticTest, NoCallWithoutAPoolOrWithAStrongCandidate) {
  SemanticRouter r = router();
  Catalog tools = catalogOf({Entry{.ID = "tool:grep", .Kind = "tool", .Name = "grep", .Status = "ready"}});
  // The word grep matches the entry's name, but a plain tool is not eligible, so the pool is
  // empty.
  EXPECT_TRUE(r.RouteSemantic(Background(), "grep things", tools, {}).Candidates.empty());
  RouteDecision strong;
  strong.Candidates.push_back({skillOf("c", "x"), "prefer", "r"});
  // This text would bring skill:a into the pool, so it is the prefer candidate alone that prevents
  // the call.
  EXPECT_EQ(r.RouteSemantic(Background(), "use alpha", catalog_, strong), strong);
  EXPECT_TRUE(server_.Requests().empty());
}

// Prose, an error event and a stall leave the decision as it was.
TEST_F(SemanticTest, BadAnswersLeaveTheLexicalDecision) {
  // The prose has no array and fails to parse, but its usage has already arrived and is still
  // recorded.
  server_.Enqueue(ScriptedTurn().Text("I think alpha fits").Usage(5, 5));
  server_.Enqueue(ScriptedTurn().Text("[\"skill:a\"").ErrorEvent("overloaded_error", "busy"));
  // The text arrives but the stream never finishes, so the router's own three-second timeout has
  // to end the call; the six seconds allowed below leave some slack.
  server_.Enqueue(ScriptedTurn().Text("[\"skill:a\"").End(ScriptedTurn::Ending::kStall));
  RouteDecision lexical;
  // A suggestion does not hold back the model call, unlike a require or prefer candidate.
  lexical.Candidates.push_back({skillOf("c", "x"), "suggest", "r"});
  SemanticRouter r = router();
  for (int i = 0; i < 3; ++i) {
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(r.RouteSemantic(Background(), "use alpha", catalog_, lexical), lexical) << i;
    if (i == 2) {
      EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(6));
    }
  }
  // The text is the same in all three rounds, so three requests show that a failed answer is not
  // cached.
  EXPECT_EQ(server_.Requests().size(), 3u);
  EXPECT_EQ(r.cacheSize(), 0u);
  // The 5 prompt tokens come from the first answer; the two broken streams add none.
  EXPECT_EQ(audit_->Snapshot().RouterPromptTokens, 5);
}

// The cache drops expired answers on every store and holds at most 256.
TEST_F(SemanticTest, TheCacheIsBounded) {
  FakeClock clock;
  // The cache methods need no provider, so a router with just a clock is enough.
  SemanticRouter r({.Clock = &clock});
  // The clock stands still, so all expiry times are equal and the smallest key in map order is
  // evicted first. Storing the 257th entry removes k0, and 44 entries go in total.
  for (int i = 0; i < 300; ++i) r.cachePut("k" + std::to_string(i), {"skill:a"});
  EXPECT_EQ(r.cacheSize(), kSemanticCacheLimit);
  EXPECT_FALSE(r.cacheGet("k0"));
  EXPECT_TRUE(r.cacheGet("k299"));
  // The extra second matters: at exactly five minutes the entry would still be served.
  clock.Advance(std::chrono::minutes(5) + std::chrono::seconds(1));
  EXPECT_FALSE(r.cacheGet("k299"));
  // This one store clears all 256 expired entries, leaving only the new one.
  r.cachePut("fresh", {"skill:b"});
  EXPECT_EQ(r.cacheSize(), 1u);
}

}  // namespace
}  // namespace qm::capability
