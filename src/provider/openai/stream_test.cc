/*
 * Runs the streaming client against a scripted HTTP server and checks what reaches the caller. A
 * test queues responses on the server, either as scripted turns or as raw event text, then starts
 * a stream and drains its channel into one Assembled record holding text, reasoning, calls, usage,
 * error and chunk order. Responses are used up in the order they were queued, so the queue must
 * match the attempts the client makes, retries and continuations included. Several tests then read
 * back the recorded requests to check paths, headers and bodies. The think-tag splitter and the
 * usage merge are also called directly, without a server.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netclient/proxy.h"
#include "provider/openai/openai.h"
#include "provider/send.h"
#include "provider/stream_test.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"

namespace qm::provider::openai {
namespace {

using testing::ScriptedProviderServer;
using testing::ScriptedTurn;
using Ending = ScriptedTurn::Ending;
using Json = nlohmann::json;

// The blank line made by the two line feeds is what ends a server-sent event; without it the next
// data line would join the same event.
std::string SSE(const std::string& payload) { return "data: " + payload + "\n\n"; }

// Both arguments are spliced in as raw JSON, unescaped. A finish reason must therefore bring its
// own quotes, as in R"("stop")", while the default gives the bare literal null.
std::string Delta(const std::string& delta, const std::string& finish = "null") {
  return SSE(R"({"choices":[{"index":0,"delta":)" + delta + R"(,"finish_reason":)" + finish + "}]}");
}

// Fixture for the stream tests. gtest builds a new one for each TEST_F, so the response queue and
// the recorded requests start out empty, but within one test they accumulate over several runs.
class OpenAIStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<client> Client(Extra extra = {}) {
    Config cfg;
    cfg.Name = "p";
    cfg.Model = "m";
    cfg.APIKey = "sk-test";
    cfg.BaseURL = server_.OpenAIBaseURL();
    // emplace keeps a proxy_spec the caller already passed in. Otherwise the proxy is off, so
    // requests go straight to the local server.
    extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    cfg.Extra = std::move(extra);
    auto c = NewClient(cfg);
    // The sleep hook is replaced next by one that returns at once, so retries cost no test time.
    // It still returns false when the context is done, so cancellation is not hidden.
    EXPECT_TRUE(c) << c.error();
    (*c)->sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
    return *c;
  }

  // A client whose continuation path leads back to the scripted server.
  std::shared_ptr<client> DeepSeekClient(Extra extra = {}) {
    // The continuation URL hangs off the server root, not the OpenAI base URL, so a recorded path
    // tells the legs apart: /v1/chat/completions for the first, /beta/chat/completions for the
    // continuation.
    auto c = Client(std::move(extra));
    c->deepseek = true;
    c->prefixChatURL = server_.URL() + "/beta/chat/completions";
    return c;
  }

  static Request Simple() {
    Request r;
    Message m;
    m.Role = "user";
    m.Content = "hi";
    r.Messages = {m};
    return r;
  }

  // Suits streams that are expected to open. If Stream itself returns an error, that is recorded
  // as a test failure and an empty result comes back; errors later in the stream land in the
  // result's err field.
  Assembled Run(client& c, const Context& ctx = Background()) {
    auto ch = c.Stream(ctx, Simple());
    EXPECT_TRUE(ch) << ch.error();
    if (!ch) return {};
    return Drain(*ch, ctx);
  }

  // Queues a 200 response whose events go out verbatim, one HTTP chunk per entry, so a test
  // controls framing that ScriptedTurn would produce by itself. With end false the connection
  // closes without the terminating chunk, and the client sees a truncated body.
  void Raw(std::vector<std::string> events, bool end = true) {
    auto r = testing::Response().Status(200).Header("Content-Type", "text/event-stream").StartChunked();
    for (auto& e : events) r.Chunk(e);
    if (end)
      r.EndChunks();
    else
      r.Close();
    server_.HTTP().Enqueue(r);
  }

  ScriptedProviderServer server_;
};

// A full turn in one pass: fragments must be joined unchanged, and a call is announced with its ID
// and empty arguments before it is delivered whole.
TEST_F(OpenAIStreamTest, TextReasoningToolsUsageAndDone) {
  server_.Enqueue(ScriptedTurn()
                      .ThinkingDeltas({"Let me ", "think."}, "")
                      .TextDeltas({"Hel", "lo"})
                      .ToolUse("call_a", "read_file", {R"({"path":)", R"( "a.txt"})"})
                      .ToolUse("call_b", "grep", {R"({"q":1})"})
                      .Usage(100, 25, 0, 60));
  auto c = Client({{"headers", std::map<std::string, std::string>{{"X-Org", "o"}}}});
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.reasoning, "Let me think.");
  EXPECT_EQ(a.text, "Hello");
  ASSERT_EQ(a.starts.size(), 2u);
  EXPECT_EQ(a.starts[0].ID, "call_a");
  EXPECT_EQ(a.starts[0].Arguments, "");
  ASSERT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(a.calls[0].Arguments, R"({"path": "a.txt"})");
  EXPECT_EQ(a.calls[1].ID, "call_b");
  ASSERT_EQ(a.usages.size(), 1u);
  const Usage& u = a.usages[0];
  // The script gives 100 uncached and 60 cached input tokens, so the prompt count is 100 + 60 =
  // 160 and the total 160 + 25 = 185.
  EXPECT_EQ(u.PromptTokens, 160);
  EXPECT_EQ(u.CompletionTokens, 25);
  EXPECT_EQ(u.TotalTokens, 185);
  EXPECT_EQ(u.CacheHitTokens, 60);
  EXPECT_EQ(u.CacheMissTokens, 100);
  EXPECT_EQ(u.FinishReason, "tool_calls");
  EXPECT_EQ(u.RequestCount, 1);
  EXPECT_EQ(a.order.back(), ChunkDone);
  // The usage chunk comes when its event arrives: before the assembled calls.
  auto usage_at = std::find(a.order.begin(), a.order.end(), ChunkUsage);
  auto call_at = std::find(a.order.begin(), a.order.end(), ChunkToolCall);
  EXPECT_LT(usage_at, call_at);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/chat/completions");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-test");
  EXPECT_EQ(reqs[0].Header("Accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  EXPECT_EQ(reqs[0].Header("X-Org"), "o");
  // The flag is set once the server has accepted a request; after a 400 it stays false, as the
  // refusal test below checks.
  EXPECT_TRUE(c->authed.load());
}

// Fragments arrive in an awkward order: call 1 before call 0, and the arguments of call 1 before
// its name. Begin chunks follow the order in which names arrive, while finished calls come out in
// index order.
TEST_F(OpenAIStreamTest, ToolCallsAssembleByIndex) {
  const std::string args(5000, 'x');
  // The stream opens with an SSE comment and an event field, which must not disturb the data lines
  // around them.
  Raw({
      ": keep-alive\n\n",
      "event: chunk\n" + Delta(R"({"tool_calls":[{"index":1,"function":{"arguments":"{\"b\""}}]})"),
      Delta(R"({"tool_calls":[{"index":1,"function":{"arguments":":1}"}}]})"),
      Delta(R"({"tool_calls":[{"index":1,"id":"","function":{"name":"second"}}]})"),
      Delta(R"({"tool_calls":[{"index":0,"id":"id0","function":{"name":"first","arguments":")" + args + R"("}}]})"),
      Delta(R"({"tool_calls":[{"function":{"arguments":"!"}}]})"),
      Delta(R"({})", R"("tool_calls")"),
      SSE(R"({"choices":[],"usage":{"prompt_tokens":10,"completion_tokens":5}})"),
      SSE("[DONE]"),
  });
  auto c = Client();
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  ASSERT_EQ(a.starts.size(), 2u);
  EXPECT_EQ(a.starts[0].Name, "second") << "the begin chunk follows the fragment that names the call";
  EXPECT_EQ(a.starts[1].Name, "first");
  // The seven bytes of arguments for call 1 and the single "!" added to call 0 report no progress
  // of their own.
  EXPECT_EQ(a.progress, (std::vector<int64_t>{5000})) << "one progress chunk for 5000 bytes in one fragment";
  ASSERT_EQ(a.calls.size(), 2u);
  EXPECT_EQ(a.calls[0].ID, "id0");
  EXPECT_EQ(a.calls[0].Name, "first");
  EXPECT_EQ(a.calls[0].Arguments, args + "!") << "fragments without an index belong to call 0";
  // Call 1 only ever got an empty id, so one is made from its index.
  EXPECT_EQ(a.calls[1].ID, "call_1");
  EXPECT_EQ(a.calls[1].Arguments, R"({"b":1})");
  ASSERT_EQ(a.usages.size(), 1u);
  EXPECT_EQ(a.usages[0].FinishReason, "tool_calls");
  // The payload has no total_tokens; the total is computed as 10 + 5.
  EXPECT_EQ(a.usages[0].TotalTokens, 15);
}

// Servers report usage under different field names, and each shape must end up in the same Usage
// fields. Whole structs are compared, so a field that U does not set must keep its default.
TEST_F(OpenAIStreamTest, UsageShapesAreNormalised) {
  struct Case {
    std::string usage;
    Usage want;
  };
  // Arguments are prompt, completion, total, cache hit, cache miss and reasoning tokens. Finish
  // reason and request count are fixed because each case is one request that ends with "stop".
  auto U = [](int64_t p, int64_t c, int64_t t, int64_t hit, int64_t miss, int64_t r) {
    Usage u;
    u.PromptTokens = p;
    u.CompletionTokens = c;
    u.TotalTokens = t;
    u.CacheHitTokens = hit;
    u.CacheMissTokens = miss;
    u.ReasoningTokens = r;
    u.FinishReason = "stop";
    u.RequestCount = 1;
    return u;
  };
  // Missing values are derived. In the second case the miss is 100 - 40 = 60. In the third, the
  // input count excludes cached tokens, so the prompt is 10 + 3 + 20 = 33, the hit 20 and the miss
  // 10 + 3 = 13.
  const std::vector<Case> cases = {
      {R"({"prompt_tokens":100,"completion_tokens":20,"total_tokens":120,"prompt_cache_hit_tokens":70,"prompt_cache_miss_tokens":30})",
       U(100, 20, 120, 70, 30, 0)},
      {R"({"prompt_tokens":100,"completion_tokens":20,"prompt_tokens_details":{"cached_tokens":40},"completion_tokens_details":{"reasoning_tokens":7}})",
       U(100, 20, 120, 40, 60, 7)},
      {R"({"input_tokens":10,"output_tokens":5,"cache_creation_input_tokens":3,"cache_read_input_tokens":20})",
       U(33, 5, 38, 20, 13, 0)},
      {R"({"prompt_tokens":50,"completion_tokens":1,"prompt_tokens_details":{"cached_tokens":50}})",
       U(50, 1, 51, 50, 0, 0)},
  };
  auto c = Client();
  // One client serves all the cases, so usage left over from an earlier stream would show up here.
  for (const Case& k : cases) {
    SCOPED_TRACE(k.usage);
    Raw({Delta(R"({"content":"a"})", R"("stop")"), SSE(R"({"choices":[],"usage":)" + k.usage + "}"), SSE("[DONE]")});
    Assembled a = Run(*c);
    ASSERT_EQ(a.usages.size(), 1u) << a.err;
    EXPECT_EQ(a.usages[0], k.want);
  }
}

TEST_F(OpenAIStreamTest, ThinkTagsSplitAcrossAnyTwoChunks) {
  const std::string content = "<think>step one</think>\n\nThe answer.";
  for (size_t cut = 1; cut < content.size(); ++cut) {
    // The second cut starts at the first, which makes the middle piece empty, and moves in steps
    // of three up to the end, where the last piece is empty.
    for (size_t cut2 = cut; cut2 <= content.size(); cut2 += 3) {
      SCOPED_TRACE(fmt::format("cuts {} {}", cut, cut2));
      thinkSplitter s;
      std::string reasoning, answer;
      for (auto piece : {content.substr(0, cut), content.substr(cut, cut2 - cut), content.substr(cut2)}) {
        thinkParts p = s.push(piece);
        reasoning += p.reasoning;
        answer += p.answer;
      }
      // Text that might be the start of a tag waits in pending. Whatever is left at the end counts
      // as reasoning in state 1, inside the block, and as answer in the other states.
      EXPECT_EQ(reasoning + (s.state == 1 ? s.pending : ""), "step one");
      // Blanks after the tag are dropped only within the piece that closes it.
      const size_t tag_end = content.find("</think>") + 8;
      // End of the piece in which the closing tag is completed. The tag ends at offset 23: with
      // cuts 6 and 24 that piece holds one line feed, which is dropped, and the answer is "\nThe
      // answer."; with cuts 5 and 23 it holds none, and both line feeds stay.
      const size_t closing_end = cut >= tag_end ? cut : cut2 >= tag_end ? cut2 : content.size();
      std::string want(content.substr(tag_end, closing_end - tag_end));
      // If the piece holds nothing but line feeds, the search returns npos and erase clears all of
      // it, which is the wanted result.
      want.erase(0, want.find_first_not_of("\n"));
      want += content.substr(closing_end);
      EXPECT_EQ(answer + (s.state != 1 ? s.pending : ""), want);
    }
  }
  // Leading blanks are held back because a tag may still follow them. The two pairs of blanks and
  // "<th" come out together once "ink?" rules the tag out.
  thinkSplitter plain;
  EXPECT_EQ(plain.push("  ").answer, "");
  EXPECT_EQ(plain.push("  <th").answer, "");
  EXPECT_EQ(plain.push("ink?").answer, "    <think?") << "blanks go out once no tag can follow";
  EXPECT_EQ(plain.push("<think>").answer, "<think>") << "a tag after the start is answer text";

  // Through the reader: line feeds in the event that closes the tag are
  // dropped; in a later event they go with the answer.
  Raw({Delta(R"({"content":"<thi"})"), Delta(R"({"content":"nk>why</th"})"), Delta(R"({"content":"ink>\n\n"})"),
       Delta(R"({"content":"Yes."})", R"("stop")"), SSE("[DONE]")});
  Raw({Delta(R"({"content":"<think>why</think>"})"), Delta(R"({"content":"\n\nYes."})", R"("stop")"), SSE("[DONE]")});
  Raw({Delta(R"({"content":"<think>unclosed </thi"})", R"("length")"), SSE("[DONE]")});
  // The three responses queued above are consumed one per Run, in that order.
  auto c = Client();
  Assembled a = Run(*c);
  EXPECT_EQ(a.reasoning, "why");
  EXPECT_EQ(a.text, "Yes.");
  Assembled b = Run(*c);
  EXPECT_EQ(b.reasoning, "why");
  EXPECT_EQ(b.text, "\n\nYes.");
  Assembled u = Run(*c);
  EXPECT_EQ(u.reasoning, "unclosed </thi") << "held-back text of an unclosed block is reasoning at the end";
  EXPECT_EQ(u.text, "");
}

// The choice is made per delta: the first carries both fields and yields only "rc", the second has
// just the plain field and yields "only".
TEST_F(OpenAIStreamTest, ReasoningContentWinsOverReasoning) {
  Raw({Delta(R"({"reasoning_content":"rc","reasoning":"r"})"), Delta(R"({"reasoning":"only"})", R"("stop")"),
       SSE("[DONE]")});
  auto c = Client();
  Assembled a = Run(*c);
  EXPECT_EQ(a.reasoning, "rconly");
}

// Either [DONE] or a finish reason is enough to complete a stream. An upstream error gets an
// interruption reason only while no output has been delivered; after output it is passed on
// without one.
TEST_F(OpenAIStreamTest, EveryEndIsClassified) {
  struct Case {
    std::string what;
    std::vector<std::string> events;
    bool end;             // the body ends cleanly
    std::string reason;   // interruption reason, "" for none
    std::string message;  // a part of the error text, "" for no error
    // Whether a done chunk arrives. It does not exclude an error: the empty stream has both.
    bool done;
  };
  const std::vector<Case> cases = {
      {"done without finish", {Delta(R"({"content":"a"})"), SSE("[DONE]")}, true, "", "", true},
      {"finish without done", {Delta(R"({"content":"a"})", R"("stop")")}, true, "", "", true},
      {"last line without line feed", {Delta(R"({"content":"a"})"), "data: [DONE]"}, true, "", "", true},
      {"neither",
       {Delta(R"({"content":"a"})")},
       true,
       "premature_eof",
       "p: stream ended before completion: unexpected EOF",
       false},
      {"error before output",
       {SSE(R"({"error":{"message":"overloaded"}})")},
       true,
       "upstream_error",
       "p: overloaded",
       false},
      {"error after output",
       {Delta(R"({"content":"a"})"), SSE(R"({"error":{"message":"boom"}})")},
       true,
       "",
       "p: boom",
       false},
      {"empty stream", {SSE("[DONE]")}, true, "upstream_error", "p: the upstream sent an empty stream", true},
      {"bad payload", {SSE(R"({"choices":"x"})")}, true, "", "p: decode stream: json: cannot unmarshal string", false},
      {"cut body", {Delta(R"({"content":"a"})")}, false, "premature_eof", "", false},
  };
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Raw(k.events, k.end);
    Assembled a = Run(*c);
    EXPECT_EQ(a.done, k.done);
    if (k.message.empty() && k.reason.empty()) {
      EXPECT_FALSE(a.err) << a.err;
      continue;
    }
    ASSERT_TRUE(a.err);
    // For the cut body the expected message is empty, which find matches at position 0, so there
    // only the reason is really checked.
    EXPECT_NE(a.err.Message().find(k.message), std::string::npos) << a.err;
    EXPECT_EQ(StreamInterruptReason(a.err), k.reason) << a.err;
    // The done chunk comes before the error here, so a reader that stops at done would miss it.
    if (k.what == "empty stream") {
      EXPECT_EQ(a.order, (std::vector<ChunkType>{ChunkDone, ChunkError}));
    }
  }
}

TEST_F(OpenAIStreamTest, IdleStreamIsCut) {
  server_.Enqueue(ScriptedTurn().Text("partial").End(Ending::kStall));
  auto c = Client();
  // Must be set before the stream starts. The short limit keeps the test quick, and its value
  // appears in the error text; the text received before the stall is still delivered.
  c->idleTimeout = 300ms;
  Assembled a = Run(*c);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(StreamInterruptReason(a.err), "idle_timeout");
  EXPECT_EQ(a.err.Message(), "p: stream stalled \u2014 no data for 300ms, connection likely dropped: unexpected EOF");
  EXPECT_EQ(a.text, "partial");
}

// An HTTP refusal is returned by Stream itself and no channel is opened, which is why this test
// does not use Run.
TEST_F(OpenAIStreamTest, RefusalsAndTransportErrorsComeFromStream) {
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":{"message":"bad tool 1 function"}})"));
  auto c = Client();
  Request r = Simple();
  r.Tools = {ToolSchema{"t", "", ""}};
  auto ch = c->Stream(Background(), r);
  ASSERT_FALSE(ch);
  EXPECT_NE(ch.error().Message().find("status 400"), std::string::npos) << ch.error();
  EXPECT_FALSE(c->authed.load());
}

// ---- prefix continuation ----

TEST_F(OpenAIStreamTest, CutAnswerIsContinuedOnceWithThePrefix) {
  // The first leg is refused once and retried: three HTTP attempts in all.
  server_.Enqueue(ScriptedTurn::HTTPError(503, R"({"error":"busy"})"));
  // The scripted max_tokens reaches the client as finish reason "length". That, together with the
  // usage record, makes the leg eligible for continuation.
  server_.Enqueue(ScriptedTurn().Thinking("plan", "").Text("Hello, wor").StopReason("max_tokens").Usage(10, 100));
  server_.Enqueue(ScriptedTurn().Text("ld!").StopReason("max_tokens").Usage(20, 5));
  auto c = DeepSeekClient();
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.text, "Hello, world!");
  ASSERT_EQ(a.usages.size(), 1u) << "one merged usage record";
  // Both legs are summed: 10 + 20 prompt and 100 + 5 completion tokens. The count of 3 is two
  // attempts for the first leg plus one for the second.
  EXPECT_EQ(a.usages[0].PromptTokens, 30);
  EXPECT_EQ(a.usages[0].CompletionTokens, 105);
  EXPECT_EQ(a.usages[0].FinishReason, "length");
  EXPECT_EQ(a.usages[0].RequestCount, 3) << "the real number of HTTP attempts";
  EXPECT_EQ(a.order.back(), ChunkDone);

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 3u) << "a continuation that is cut again is not continued";
  EXPECT_EQ(reqs[2].path, "/beta/chat/completions");
  Json body = Json::parse(reqs[2].body);
  // The continuation ends with the partial answer as an assistant message marked as a prefix,
  // together with its reasoning. Comparing parsed JSON leaves key order out of the check.
  EXPECT_EQ(body["messages"].back(),
            Json::parse(R"({"role":"assistant","content":"Hello, wor","prefix":true,"reasoning_content":"plan"})"));
}

// A retry builds its body again rather than keeping a copy per attempt:
// every attempt of a leg sends the very bytes of its first.
TEST_F(OpenAIStreamTest, EveryRetrySendsTheBytesOfTheFirstAttempt) {
  // The first three responses belong to the first leg, the last two to its continuation, so both
  // legs have to retry.
  server_.Enqueue(ScriptedTurn::HTTPError(503, R"({"error":"busy"})"));
  server_.Enqueue(ScriptedTurn::HTTPError(429, R"({"error":"slow down"})"));
  server_.Enqueue(ScriptedTurn().Thinking("plan", "").Text("Hello, wor").StopReason("max_tokens").Usage(10, 100));
  server_.Enqueue(ScriptedTurn::HTTPError(503, R"({"error":"busy"})"));
  server_.Enqueue(ScriptedTurn().Text("ld!").Usage(20, 5));
  auto c = DeepSeekClient();
  Request r;
  for (int i = 0; i < 200; ++i) {
    Message m;
    m.Role = i % 2 ? "assistant" : "user";
    // Quotes, angle brackets, an ampersand and a tab exercise JSON escaping, and the tail grows
    // from 0 to 199 characters, so a dropped or reordered message would change the bytes.
    m.Content = "line " + std::to_string(i) + " with \"quotes\", <tags> & a tab\t" + std::string(i, 'x');
    m.CreatedAt = 1700000000000 + i;
    r.Messages.push_back(std::move(m));
  }
  // The same messages, held through a shared constant vector. The expected body is built from r,
  // so the test also shows that both ways of holding the list serialise alike.
  Request shared;
  shared.Messages = MessageList(std::make_shared<const std::vector<Message>>(r.Messages.get()));
  auto ch = c->Stream(Background(), shared);
  ASSERT_TRUE(ch) << ch.error();
  Assembled a = Drain(*ch, Background());
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_EQ(a.text, "Hello, world!");

  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 5u);
  const auto first = buildRequest(*c, r);
  ASSERT_TRUE(first);
  for (size_t i = 0; i < 3; ++i) EXPECT_EQ(reqs[i].body, first->json) << "attempt " << i;
  // The continuation adds the partial answer, so its body must differ from the first leg's; only
  // attempts within a leg are identical.
  EXPECT_NE(reqs[3].body, reqs[0].body);
  EXPECT_EQ(reqs[4].body, reqs[3].body) << "the continuation's retry";
}

// Each case scripts a first leg and the number of requests it should lead to: 1 means the leg
// stands alone, 2 that it was continued.
TEST_F(OpenAIStreamTest, ContinuationOnlyWhenTheCutLegQualifies) {
  struct Case {
    std::string what;
    ScriptedTurn first;
    Extra extra;
    size_t requests;
  };
  const std::vector<Case> cases = {
      {"tool call in the leg",
       ScriptedTurn().Text("x").ToolUse("c", "t", {"{}"}).StopReason("max_tokens").Usage(1, 1),
       {},
       1},
      {"finished normally", ScriptedTurn().Text("x").Usage(1, 1), {}, 1},
      {"no usage", ScriptedTurn().Text("x").StopReason("max_tokens"), {}, 1},
      {"reasoning only, thinking off",
       ScriptedTurn().Thinking("r", "").StopReason("max_tokens").Usage(1, 1),
       {{"thinking", std::string("disabled")}},
       1},
      {"reasoning only, thinking on", ScriptedTurn().Thinking("r", "").StopReason("max_tokens").Usage(1, 1), {}, 2},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    // A new server per case, because the second response stays unused when no continuation happens
    // and would otherwise be served to the next case.
    ScriptedProviderServer fresh;
    fresh.Enqueue(k.first);
    fresh.Enqueue(ScriptedTurn().Text("more").Usage(1, 1));
    Config cfg;
    cfg.Name = "p";
    cfg.Model = "m";
    cfg.BaseURL = fresh.OpenAIBaseURL();
    cfg.Extra = k.extra;
    cfg.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "off"};
    auto c = *NewClient(cfg);
    c->deepseek = true;
    c->prefixChatURL = fresh.URL() + "/beta/chat/completions";
    Assembled a = Run(*c);
    EXPECT_FALSE(a.err) << a.err;
    EXPECT_TRUE(a.done);
    EXPECT_EQ(fresh.Requests().size(), k.requests);
    if (k.what == "no usage") {
      EXPECT_TRUE(a.usages.empty());
    }
    // With no answer text yet, the prefix message carries empty content and only the reasoning to
    // resume from.
    if (k.requests == 2) {
      Json body = Json::parse(fresh.Requests()[1].body);
      EXPECT_EQ(body["messages"].back()["content"], "");
      EXPECT_EQ(body["messages"].back()["reasoning_content"], "r");
    }
  }
}

// When the continuation is refused, the first leg stands as the whole answer: its text, its own
// usage and a normal done chunk.
TEST_F(OpenAIStreamTest, FailedContinuationIsInvisible) {
  server_.Enqueue(ScriptedTurn().Text("cut").StopReason("max_tokens").Usage(3, 4));
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":"no beta"})"));
  auto c = DeepSeekClient();
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.text, "cut");
  ASSERT_EQ(a.usages.size(), 1u);
  EXPECT_EQ(a.usages[0].CompletionTokens, 4);

  // A continuation whose stream fails before any output is dropped too;
  // after output its error is passed on.
  server_.Enqueue(ScriptedTurn().Text("cut").StopReason("max_tokens").Usage(3, 4));
  server_.Enqueue(ScriptedTurn().ErrorEvent("server_error", "boom"));
  Assembled b = Run(*c);
  EXPECT_FALSE(b.err) << b.err;
  EXPECT_TRUE(b.done);
  // Here "more" has already gone out when the error comes, so the stream can no longer pass as the
  // first leg alone: the error is reported and no done chunk follows.
  server_.Enqueue(ScriptedTurn().Text("cut").StopReason("max_tokens").Usage(3, 4));
  server_.Enqueue(ScriptedTurn().Text("more").ErrorEvent("server_error", "boom"));
  Assembled e = Run(*c);
  ASSERT_TRUE(e.err);
  EXPECT_EQ(e.text, "cutmore");
  EXPECT_FALSE(e.done);
}

// With one side absent the other is returned unchanged, even a request count of 0. With both
// present the tokens add up and the later finish reason wins.
TEST(OpenAIUsage, MergeRules) {
  Usage a;
  a.PromptTokens = 1;
  a.RequestCount = 0;
  a.FinishReason = "length";
  Usage b;
  b.PromptTokens = 2;
  b.RequestCount = 3;
  b.FinishReason = "stop";
  EXPECT_EQ(mergeUsage(std::nullopt, b, true), b);
  EXPECT_EQ(mergeUsage(a, std::nullopt, true), a);
  auto sum = mergeUsage(a, b, true);
  EXPECT_EQ(sum->PromptTokens, 3);
  // A count of 0 is taken as one request when the flag is true, giving 1 + 3 = 4; with false the
  // same pair gives 3.
  EXPECT_EQ(sum->RequestCount, 4);
  EXPECT_EQ(sum->FinishReason, "stop");
  EXPECT_EQ(mergeUsage(a, b, false)->RequestCount, 3);
}

}  // namespace
}  // namespace qm::provider::openai
