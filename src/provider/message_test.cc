#include "provider/message.h"

#include <gtest/gtest.h>

#include "provider/test_print.h"

namespace qm::provider {
namespace {

std::string J(const Message& m) { return ToJSON(m).value(); }

Message Msg(std::string role, std::string content = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

TEST(MessageJSONTest, OmitRulesAndKeyOrder) {
  EXPECT_EQ(J(Msg("assistant")), R"({"role":"assistant"})");

  Message m;
  m.Role = "assistant";
  m.Content = "a<b";
  m.ReasoningContent = "think";
  m.ToolCalls.push_back(ToolCall{});
  ToolCall full;
  full.ID = "c1";
  full.Name = "bash";
  full.Arguments = R"({"x":1})";
  full.Added = 2;
  full.ResolvedReadOnly = false;
  m.ToolCalls.push_back(full);
  m.ResponsesItems = {R"({"type":"reasoning", "id":1.0})"};
  MemoryCitation cite;
  cite.Source = "mem";
  cite.LineStart = 3;
  m.MemoryCitations.push_back(cite);
  m.WorkDurationMs = 5;
  m.CreatedAt = 7;
  m.LocalOnly = true;
  m.DecisionReceipts = {DecisionReceipt{"r1", "tool", "", "", "allow"}, std::nullopt};
  InterruptedTurnRecovery rec;
  InterruptedToolSummary done;
  done.Name = "edit";
  rec.CompletedTools.push_back(done);
  m.InterruptedTurn = rec;
  ToolExecution x;
  x.ExitCode = 0;
  m.ToolExecution = x;
  EXPECT_EQ(J(m),
            R"({"role":"assistant","content":"a\u003cb","reasoning_content":"think",)"
            R"("tool_calls":[{"id":"","name":"","arguments":""},)"
            R"({"id":"c1","name":"bash","arguments":"{\"x\":1}","added":2,"resolved_read_only":false}],)"
            R"("responses_items":[{"type":"reasoning","id":1.0}],)"
            R"("memoryCitations":[{"source":"mem","lineStart":3}],"workDurationMs":5,"createdAt":7,"local_only":true,)"
            R"("decision_receipts":[{"id":"r1","kind":"tool","outcome":"allow"},null],)"
            R"("interrupted_turn":{"completed_tools":[{"name":"edit"}]},)"
            R"("tool_execution":{"supportsAndAnd":false,"exitCode":0}})");
}

TEST(MessageJSONTest, ReadsBackAnyOrderAndKeepsRawItems) {
  Message m;
  m.Role = "tool";
  m.Content = "out";
  m.Images = {"data:image/png;base64,AAA"};
  m.ToolCallID = "c1";
  m.Name = "bash";
  m.ResponsesItems = {R"({"b":2,"a":1.50})"};
  m.DecisionReceipt = DecisionReceipt{"d", "plan", "", "subject", "answered"};
  ToolExecution x;
  x.Kind = "shell";
  x.SupportsAndAnd = true;
  x.ExitCode = 3;
  x.DiagnosticLines = {4, 9};
  m.ToolExecution = x;
  m.Edited = true;
  m.Original = "before";
  auto back = MessageFromJSON(J(m));
  ASSERT_TRUE(back) << back.error();
  EXPECT_EQ(*back, m);

  auto reordered = MessageFromJSON(R"({"unknown":[1,2],"Content":"hi","role":"user","createdAt":12,"edited":null})");
  ASSERT_TRUE(reordered) << reordered.error();
  EXPECT_EQ(reordered->Role, "user");
  EXPECT_EQ(reordered->Content, "hi");
  EXPECT_EQ(reordered->CreatedAt, 12);

  EXPECT_FALSE(MessageFromJSON(R"({"role":1})"));
  EXPECT_FALSE(MessageFromJSON(R"({"role":"user")"));
}

TEST(ParseImageDataURLTest, Cases) {
  auto ok = ParseImageDataURL("data:image/png;base64,iVBOR");
  EXPECT_TRUE(ok.Ok);
  EXPECT_EQ(ok.MediaType, "image/png");
  EXPECT_EQ(ok.Data, "iVBOR");
  EXPECT_TRUE(ParseImageDataURL("data:image/png;base64,").Ok);
  for (const char* bad : {"data:;base64,AAA", "data:image/png,AAA", "DATA:image/png;base64,AAA", "image/png;base64,AAA",
                          "data:image/png;base64"}) {
    auto r = ParseImageDataURL(bad);
    EXPECT_FALSE(r.Ok) << bad;
    EXPECT_EQ(r.MediaType, "");
    EXPECT_EQ(r.Data, "");
  }
}

TEST(CostTest, Cases) {
  Pricing p{.CacheHit = 0.5, .Input = 2, .Output = 8, .Currency = "USD"};
  Usage u;
  u.PromptTokens = 1000;
  EXPECT_DOUBLE_EQ(Cost(&p, &u), 0.002);

  u.CacheHitTokens = 400;
  EXPECT_DOUBLE_EQ(Cost(&p, &u), (600 * 2 + 400 * 0.5) / 1e6);

  Usage w;
  w.CacheMissTokens = 700;
  w.CacheWriteTokens = 200;
  w.CacheWriteBilledTokens = 250;
  w.CompletionTokens = 10;
  EXPECT_DOUBLE_EQ(Cost(&p, &w), ((700 - 200 + 250) * 2 + 10 * 8.0) / 1e6);

  // Writes beyond the uncached input are billed as the uncached input.
  Usage big;
  big.CacheMissTokens = 100;
  big.CacheWriteTokens = 500;
  EXPECT_DOUBLE_EQ(Cost(&p, &big), 100 * 2 / 1e6);
  big.CacheWriteTokens = -5;
  EXPECT_DOUBLE_EQ(Cost(&p, &big), 100 * 2 / 1e6);

  EXPECT_EQ(Cost(nullptr, &u), 0);
  EXPECT_EQ(Cost(&p, nullptr), 0);
}

TEST(CurrencySymbolTest, Table) {
  const std::pair<const char*, const char*> cases[] = {
      {" USD ", "$"}, {"uSd", "$"},      {"us dollars", "$"}, {"US$", "$"},      {"rmb", "¥"}, {"jpy", "¥"},
      {"Euro", "€"},  {"sterling", "£"}, {"chf", "CHF "},     {"bitcoins", "¥"}, {"", "¥"},    {"  ", "¥"},
      {"₩", "₩"},     {" 5₩ ", "5₩"},    {"\uFFE5", "¥"},     {"$", "$"},        {"ab1", "¥"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(currencySymbol(in), want) << in;
  Pricing p;
  EXPECT_EQ(Symbol(&p), "¥");
  EXPECT_EQ(Symbol(nullptr), "¥");
  p.Currency = "usd";
  EXPECT_EQ(Symbol(&p), "$");
}

TEST(UsageHelpersTest, ContextFillAndTemperature) {
  Usage u;
  u.PromptTokens = 10;
  EXPECT_EQ(ContextFillTokens(&u), 10);
  u.ContextPromptTokens = 4;
  EXPECT_EQ(LatestPromptTokens(&u), 4);
  EXPECT_EQ(ContextFillTokens(nullptr), 0);
  EXPECT_FALSE(OptionalTemperature(0).has_value());
  EXPECT_EQ(OptionalTemperature(0.7), 0.7);
}

TEST(SendChunkTest, StopsWhenTheConsumerIsGone) {
  auto ch = MakeChannel<Chunk>(1);
  auto [ctx, cancel] = WithCancel(Background());
  EXPECT_TRUE(SendChunk(ctx, *ch, Chunk{}));
  std::thread t([&, c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  EXPECT_FALSE(SendChunk(ctx, *ch, Chunk{}));  // full until cancelled
  t.join();
}

}  // namespace
}  // namespace qm::provider
