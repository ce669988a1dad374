/*
 * Runs the Anthropic client against a scripted local HTTP server and checks what a consumer of its
 * chunk channel ends up with. A test queues responses, builds a client through the fixture,
 * streams a request and compares the drained text, tool calls, usage and errors, and in places the
 * requests the server recorded. The server answers in queue order, so the Enqueue calls must line
 * up with the requests that follow, retries included. Further down, the same turns are also played
 * to the official SDK, and a last test pins JSON decoding to the rules of Go's decoder.
 */
#include <gtest/gtest.h>

#include "provider/anthropic/anthropic.h"
#include "provider/send.h"
#include "provider/stream_test.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"

namespace qm::provider::anthropic {
namespace {

using testing::ScriptedProviderServer;
using testing::ScriptedTurn;
using Ending = ScriptedTurn::Ending;

// GoogleTest builds a new fixture for each test, so the response queue and the recorded requests
// start empty and index 0 is the first request of that test.
class AnthropicStreamTest : public ::testing::Test {
 protected:
  // base decides the endpoint family; requests always go to the scripted server.
  std::shared_ptr<client> Client(std::string base = "", Extra extra = {}) {
    Config cfg;
    cfg.Name = "p";
    cfg.Model = "m";
    cfg.APIKey = "sk-test";
    // A vendor base stays in BaseURL untouched, so whatever the client derives from the host sees
    // the vendor's name; just the empty default makes BaseURL the server itself.
    cfg.BaseURL = base.empty() ? server_.AnthropicBaseURL() : base;
    if (!base.empty()) extra["request_url"] = server_.AnthropicBaseURL() + "/v1/messages";
    // emplace keeps a proxy_spec that the test passed in, while the request_url assignment above
    // replaces one. Mode "off" keeps a proxy set on the machine from coming between the client and
    // the local server.
    extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
    cfg.Extra = std::move(extra);
    auto c = NewClient(cfg);
    EXPECT_TRUE(c) << c.error();
    (*c)->sleep = [this](const Context& ctx, Duration d) {
      delays_.push_back(d);
      return !ctx.Done();
    };
    return *c;
  }

  Request Simple() {
    Request r;
    Message m;
    m.Role = "user";
    m.Content = "hi";
    r.Messages = {m};
    return r;
  }

  // Does one whole exchange: starts the stream and drains it to the end under the same context. A
  // refusal before the stream starts fails the test here and gives an empty Assembled, so tests
  // that expect such a refusal call Stream themselves.
  Assembled Run(client& c, const Context& ctx = Background()) {
    auto ch = c.Stream(ctx, Simple());
    EXPECT_TRUE(ch) << ch.error();
    if (!ch) return {};
    return Drain(*ch, ctx);
  }

  ScriptedProviderServer server_;
  std::vector<Duration> delays_;
};

// Plays the same turn to four endpoint families and expects the same assembled result from each.
// Just the billed cache writes and the request bodies may differ.
TEST_F(AnthropicStreamTest, EveryFamilyStreamsTextReasoningToolsUsageAndDone) {
  struct Family {
    std::string name;
    std::string base;
    Extra extra;
    double billed;
  };
  // The last number is the expected count of billed cache-write tokens. For the native host the 40
  // written tokens are weighted by 1.25, giving 50; the other three expect 0, even the gateway
  // told to speak the anthropic reasoning protocol.
  const Family families[] = {
      {"anthropic", "https://api.anthropic.com", {{"effort", std::string("high")}}, 1.25 * 40},
      {"deepseek", "https://api.deepseek.com/anthropic", {}, 0},
      {"gateway", "", {}, 0},
      {"gateway with anthropic contract", "", {{"reasoning_protocol", std::string("anthropic")}}, 0},
  };
  for (const auto& f : families) {
    SCOPED_TRACE(f.name);
    // The four usage numbers are input 100, output 25, cache writes 40 and cache reads 60. Text,
    // thinking and arguments come in pieces, so the checks below also prove that the pieces are
    // joined in order.
    server_.Enqueue(ScriptedTurn()
                        .ThinkingDeltas({"Let me ", "think."}, "sig-1")
                        .TextDeltas({"Hel", "lo"})
                        .ToolUse("toolu_1", "read_file", {R"({"path":)", R"( "a.txt"})"})
                        .Usage(100, 25, 40, 60));
    auto c = Client(f.base, f.extra);
    Assembled a = Run(*c);
    EXPECT_FALSE(a.err) << a.err;
    EXPECT_TRUE(a.done);
    EXPECT_EQ(a.reasoning, "Let me think.");
    EXPECT_EQ(a.signature, "sig-1");
    EXPECT_EQ(a.text, "Hello");
    // ASSERT rather than EXPECT, because the next lines index element 0 and would read past an
    // empty vector.
    ASSERT_EQ(a.starts.size(), 1u);
    EXPECT_EQ(a.starts[0].ID, "toolu_1");
    // The start chunk announces the call before its arguments have arrived, so the field must be
    // empty here; the finished call below carries them.
    EXPECT_EQ(a.starts[0].Arguments, "");
    ASSERT_EQ(a.calls.size(), 1u);
    EXPECT_EQ(a.calls[0].Name, "read_file");
    // The space that opened the second piece survives, so the arguments are the joined wire text
    // and not a re-serialized object.
    EXPECT_EQ(a.calls[0].Arguments, R"({"path": "a.txt"})");
    ASSERT_TRUE(a.usage);
    // The wire's input count leaves out cached tokens, so the prompt is 100 + 40 + 60 = 200 and
    // the total 200 + 25 = 225. Misses are the prompt less the 60 reads, 140, which still include
    // the 40 writes.
    EXPECT_EQ(a.usage->PromptTokens, 200);
    EXPECT_EQ(a.usage->CompletionTokens, 25);
    EXPECT_EQ(a.usage->TotalTokens, 225);
    EXPECT_EQ(a.usage->CacheHitTokens, 60);
    EXPECT_EQ(a.usage->CacheMissTokens, 140);
    EXPECT_EQ(a.usage->CacheWriteTokens, 40);
    EXPECT_EQ(a.usage->CacheWriteBilledTokens, f.billed);
    EXPECT_EQ(a.usage->FinishReason, "tool_calls");
    EXPECT_EQ(a.usage->RequestCount, 1);
    // Done closes the stream and usage comes right before it, so a consumer that stops at done has
    // already seen the usage.
    EXPECT_EQ(a.order.back(), ChunkDone);
    EXPECT_EQ(a.order[a.order.size() - 2], ChunkUsage);
  }
  // Requests are recorded in the order of the families array, so index 1 is deepseek and index 2
  // the plain gateway.
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 4u);
  EXPECT_EQ(reqs[0].path, "/v1/messages");
  EXPECT_EQ(reqs[0].Header("x-api-key"), "sk-test");
  EXPECT_EQ(reqs[0].Header("anthropic-version"), "2023-06-01");
  EXPECT_EQ(reqs[0].Header("accept"), "text/event-stream");
  EXPECT_EQ(reqs[0].Header("content-type"), "application/json");
  // The thinking member depends on the family: adaptive for the native host with an effort set, a
  // bare enabled for deepseek, and no mention at all for a gateway of unknown kind.
  EXPECT_NE(reqs[0].body.find(R"("thinking":{"type":"adaptive","display":"summarized"})"), std::string::npos);
  EXPECT_NE(reqs[1].body.find(R"("thinking":{"type":"enabled"})"), std::string::npos);
  EXPECT_EQ(reqs[2].body.find("thinking"), std::string::npos);
}

TEST_F(AnthropicStreamTest, StopReasonsUsageMergeAndNoUsage) {
  server_.Enqueue(ScriptedTurn().Text("x").StopReason("max_tokens").Usage(10, 5));
  server_.Enqueue(ScriptedTurn().Text("x").StopReason("refusal").Usage(10, 5));
  // No Usage is scripted here: the turn must still finish, with usage absent rather than filled
  // with zeros.
  server_.Enqueue(ScriptedTurn().Text("x"));
  auto c = Client();
  // "max_tokens" is translated to the neutral "length", while "refusal" passes through under its
  // own name.
  EXPECT_EQ(Run(*c).usage->FinishReason, "length");
  EXPECT_EQ(Run(*c).usage->FinishReason, "refusal");
  Assembled none = Run(*c);
  EXPECT_TRUE(none.done);
  EXPECT_FALSE(none.usage);

  // A later, lower count never lowers the merged one.
  server_.HTTP().Enqueue(testing::Response()
                             .Status(200)
                             .Header("Content-Type", "text/event-stream")
                             .StartChunked()
                             .Chunk("data: {\"type\":\"message_start\",\"message\":{\"usage\":{\"input_tokens\":50,"
                                    "\"output_tokens\":9}}}\n\n")
                             .Chunk("data: {\"type\":\"message_delta\",\"delta\":{\"stop_reason\":\"end_turn\"},"
                                    "\"usage\":{\"input_tokens\":3,\"output_tokens\":7}}\r\n\r\n")
                             .Chunk(": comment\n\nevent: message_stop\ndata:{\"type\":\"message_stop\"}\n\n"));
  // Each count keeps its larger value: input max(50, 3) = 50 and output max(9, 7) = 9. The same
  // response also mixes LF and CRLF event ends, a comment line, an event field and a data field
  // with no space after its colon.
  Assembled merged = Run(*c);
  ASSERT_TRUE(merged.usage);
  EXPECT_EQ(merged.usage->PromptTokens, 50);
  EXPECT_EQ(merged.usage->CompletionTokens, 9);
  EXPECT_EQ(merged.usage->FinishReason, "stop");
}

TEST_F(AnthropicStreamTest, ToolArgumentProgressAndWebSearch) {
  std::vector<std::string> pieces;
  // The opening is 12 bytes and grows by tens to 4,992; the closing quote and brace make 4,994.
  // Cut into hundreds, that gives 50 pieces, the last one 94 bytes long.
  std::string args = R"({"content":")";
  while (args.size() < 4990) args += "abcdefghij";
  args += R"("})";
  for (size_t i = 0; i < args.size(); i += 100) pieces.push_back(args.substr(i, 100));
  server_.Enqueue(ScriptedTurn()
                      .WebSearch("srvtoolu_1", {R"({"query":)", R"("weather"})"},
                                 R"([{"type":"web_search_result","title":"Weather","url":"https://w.example"},)"
                                 R"({"type":"web_search_result","title":"No link","url":""},{"url":"","title":""}])")
                      .Text("It is sunny.")
                      .ToolUse("toolu_2", "write_file", pieces)
                      .Usage(1, 2, 0, 0, 1));
  auto c = Client("", {{"web_search", true}});
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  // Progress is reported 2,000 bytes apart and falls on piece borders. The next step would be
  // 6100, past the end of these arguments.
  EXPECT_EQ(a.progress, (std::vector<int64_t>{2100, 4100}));
  ASSERT_EQ(a.calls.size(), 1u);
  EXPECT_EQ(a.calls[0].Arguments, args);
  ASSERT_EQ(a.server_results.size(), 1u);
  const Chunk& s = a.server_results[0];
  EXPECT_EQ(s.ToolCall->ID, "srvtoolu_1#1");
  EXPECT_EQ(s.ToolCall->Name, "web_search");
  EXPECT_EQ(s.ToolCall->Arguments, R"({"query":"weather"})");
  // The three scripted results cover the cases of the list: title with link gives two lines, a
  // title without a link gives one, and an entry with neither is dropped.
  EXPECT_EQ(s.Text, "\n\n- **Weather**\n  <https://w.example>\n- **No link**\n");
  EXPECT_EQ(a.usage->ServerToolRequests, 1);
  EXPECT_NE(server_.Requests()[0].body.find(R"("tools":[{"type":"web_search_20250305","name":"web_search",)"),
            std::string::npos);

  // A list with nothing to show and a payload that is not a list both format to an empty string,
  // without a stray heading or line break.
  EXPECT_EQ(formatWebSearchResults(R"([{"title":"","url":""}])"), "");
  EXPECT_EQ(formatWebSearchResults(R"({"error":"x"})"), "");
}

TEST_F(AnthropicStreamTest, RetriesAndRefusals) {
  // 503 is a retryable status, so the client has to get through ten refusals before the eleventh
  // response is served.
  for (int i = 0; i < 10; ++i) server_.Enqueue(ScriptedTurn::HTTPError(503, R"({"type":"error"})"));
  server_.Enqueue(ScriptedTurn().Text("finally").Usage(3, 1));
  auto c = Client();
  std::vector<RetryInfo> notices;
  // The notifier travels in the context, so the client needs no setting for it. It is called once
  // per retry, not per request: 10 notices against a RequestCount of 11.
  Context ctx = WithRetryNotify(Background(), [&](const RetryInfo& r) { notices.push_back(r); });
  Assembled a = Run(*c, ctx);
  EXPECT_EQ(a.text, "finally");
  EXPECT_EQ(notices.size(), 10u);
  EXPECT_EQ(a.usage->RequestCount, 11);

  // The first refusal of a fresh provider is final; the key's source is named.
  Config cfg;
  cfg.Name = "deepseek";
  cfg.Model = "m";
  cfg.BaseURL = server_.AnthropicBaseURL();
  cfg.Extra = {{"api_key_env", std::string("DEEPSEEK_API_KEY")}, {"api_key_source", std::string(".env")}};
  // A new client is needed because c has already completed a turn, and the case here is a provider
  // without any success behind it.
  auto fresh = NewClient(cfg);
  server_.Enqueue(ScriptedTurn::HTTPError(401, R"({"type":"error","error":{"type":"authentication_error"}})"));
  auto res = (*fresh)->Stream(Background(), Simple());
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(),
            "authentication failed for provider \"deepseek\" (HTTP 401): DEEPSEEK_API_KEY from .env is invalid or "
            "expired \u2014 update it in .env of the Quillmot home and retry");
  // cfg.APIKey was never set, so HasKey is false although the message can still name the variable
  // and the file the key is expected in.
  EXPECT_FALSE(As<AuthError>(res.error())->HasKey);

  // A schema refusal names the tool.
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":{"message":"tools.0: tool 0 function schema invalid"}})"));
  Request r = Simple();
  // The refusal speaks of tool 0, which is the index into this list. The name then splits at its
  // double underscores into the server "fs" and the tool "read".
  r.Tools = {ToolSchema{"mcp__fs__read", "", ""}};
  res = c->Stream(Background(), r);
  ASSERT_FALSE(res);
  EXPECT_EQ(As<APIError>(res.error())->ToolContext,
            "Provider tool 0 maps to Quillmot tool \"mcp__fs__read\" (MCP server \"fs\", tool \"read\").");
}

TEST_F(AnthropicStreamTest, AuthorizationHeaderAndCustomHeaders) {
  server_.Enqueue(ScriptedTurn().Text("ok"));
  // auth_header moves the key from x-api-key into a bearer token, and the old header must then be
  // gone. The blanks around "blue" check that custom header values are trimmed.
  auto c = Client("", {{"auth_header", true}, {"headers", std::map<std::string, std::string>{{"x-team", " blue "}}}});
  Run(*c);
  auto req = server_.Requests().at(0);
  EXPECT_EQ(req.Header("Authorization"), "Bearer sk-test");
  EXPECT_FALSE(req.headers.Has("x-api-key"));
  EXPECT_EQ(req.Header("X-Team"), "blue");
}

// Ends a stream early in three ways. The text received before the cut must still reach the
// consumer, followed by an error as the last chunk and no done chunk.
TEST_F(AnthropicStreamTest, CutStreams) {
  struct Case {
    Ending ending;
    std::string reason;
    std::string message_prefix;
  };
  // After a clean end of file the client words the error itself, so its text is given in full. The
  // other two go on with the transport's own words, so their entries stop at the fixed part.
  const Case cases[] = {
      {Ending::kCleanEOF, "premature_eof", "p: stream ended before message_stop: unexpected EOF"},
      {Ending::kCutBody, "premature_eof", "p: read stream: "},
      {Ending::kReset, "connection_reset", "p: read stream: "},
  };
  for (const auto& c : cases) {
    server_.Enqueue(ScriptedTurn().TextDeltas({"partial ", "answer"}).End(c.ending));
    auto cl = Client();
    Assembled a = Run(*cl);
    EXPECT_EQ(a.text, "partial answer") << c.reason;
    EXPECT_FALSE(a.done);
    ASSERT_TRUE(a.err) << c.reason;
    EXPECT_EQ(StreamInterruptReason(a.err), c.reason) << a.err;
    EXPECT_TRUE(a.err.Message().starts_with(c.message_prefix)) << a.err;
    EXPECT_EQ(a.order.back(), ChunkError);
  }
}

TEST_F(AnthropicStreamTest, IdleWatchdogCutsASilentStream) {
  FakeClock clock;
  server_.Enqueue(ScriptedTurn().Text("before silence").End(Ending::kStall));
  auto c = Client();
  // The clock has to be replaced before Stream is called, since the stream's watchdog then takes
  // its timers from it.
  c->clock = &clock;
  auto ch = c->Stream(Background(), Simple());
  ASSERT_TRUE(ch);
  // Move the clock only once the text has been read: the watchdog restarts on
  // every read, and advancing earlier would cut the stream before the text.
  std::string text;
  while (text.empty()) {
    auto r = (*ch)->Receive(Background(), 10s);
    ASSERT_EQ(r.status, ChanStatus::kOk);
    if (r.value->Type == ChunkText) text = r.value->Text;
  }
  // Drain blocks this thread until the stream ends, so the clock has to be moved from another one.
  std::thread advance([&] {
    // Advancing before the watchdog has set its timer would be lost on it, and the stream would
    // then stall for good.
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(119s);
    // 119 s and 1 s add up to the 120 s limit that the message below shows as 2m0s.
    clock.Advance(1s);
  });
  Assembled a = Drain(*ch);
  // The thread uses clock, a local of this test, so it must have ended before the test returns.
  advance.join();
  // The loop above stops at the first text chunk, and the rest of the text, if it was split, is in
  // the drained part.
  EXPECT_EQ(text + a.text, "before silence");
  ASSERT_TRUE(a.err);
  EXPECT_EQ(StreamInterruptReason(a.err), "idle_timeout");
  EXPECT_EQ(a.err.Message(), "p: stream stalled \u2014 no data for 2m0s, connection likely dropped");
}

TEST_F(AnthropicStreamTest, ErrorEventsAndUndecodablePayloads) {
  // Three failing responses for three runs on one client: an error event with a message, one with
  // an empty error object, and a payload that is not JSON. The second has nothing to quote, so the
  // client falls back to "stream error".
  server_.Enqueue(ScriptedTurn().Text("so far").ErrorEvent("overloaded_error", "Overloaded"));
  server_.HTTP().Enqueue(testing::Response()
                             .Status(200)
                             .Header("Content-Type", "text/event-stream")
                             .StartChunked()
                             .Chunk("data: {\"type\":\"error\",\"error\":{}}\n\n"));
  server_.HTTP().Enqueue(testing::Response()
                             .Status(200)
                             .Header("Content-Type", "text/event-stream")
                             .StartChunked()
                             .Chunk("data: {not json}\n\n"));
  auto c = Client();
  Assembled a = Run(*c);
  EXPECT_EQ(a.text, "so far");
  EXPECT_EQ(a.err.Message(), "p: Overloaded");
  EXPECT_FALSE(a.usage);
  EXPECT_EQ(Run(*c).err.Message(), "p: stream error");
  Assembled bad = Run(*c);
  EXPECT_EQ(bad.err.Message(),
            "p: decode stream: invalid character 'n' looking for beginning of object key string (payload \"{not "
            "json}\")");
}

TEST_F(AnthropicStreamTest, OverlongLineIsAReadError) {
  // The padding alone is 1100 * 1024 = 1,126,400 bytes on one line, a little over 1 MiB, which is
  // more than the line reader accepts.
  std::string huge = "data: {\"type\":\"ping\",\"pad\":\"" + std::string(1100 * 1024, 'x') + "\"}\n\n";
  server_.HTTP().Enqueue(
      testing::Response().Status(200).Header("Content-Type", "text/event-stream").StartChunked().Chunk(huge));
  auto c = Client();
  Assembled a = Run(*c);
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "p: read stream: bufio.Scanner: token too long");
}

TEST_F(AnthropicStreamTest, CancelledConsumerStopsTheReaderWithoutAnError) {
  // The turn must hold more chunks than the channel can queue; otherwise the reader would be
  // finished before the cancel and the test would show nothing.
  std::vector<std::string> pieces(500, "x");
  server_.Enqueue(ScriptedTurn().TextDeltas(pieces));
  auto c = Client();
  auto [ctx, cancel] = WithCancel(Background());
  auto ch = c->Stream(ctx, Simple());
  ASSERT_TRUE(ch);
  ASSERT_TRUE(server_.WaitForRequests(1, 5s));
  std::this_thread::sleep_for(50ms);  // the reader now waits to deliver
  cancel();
  int errors = 0;
  int received = 0;
  // Reads under Background and not the cancelled ctx, so that chunks queued before the cancel can
  // still be taken. The loop also ends on a 5 s timeout, which is why Closed is checked
  // afterwards.
  while (auto chunk = (*ch)->Receive(Background(), 5s)) {
    ++received;
    if (chunk.value->Type == ChunkError) ++errors;
  }
  EXPECT_TRUE((*ch)->Closed());
  EXPECT_EQ(errors, 0);
  EXPECT_LE(received, static_cast<int>(kChunkBuffer) + 1) << "at most the queued chunks and the one in flight";
}

TEST(AnthropicRegistryTest, RegisteredAtStart) {
  RegisterKind();
  auto kinds = Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "anthropic"), kinds.end());
  Config cfg;
  // Name is left empty, so the provider falls back to the name of its kind, and the budget below
  // is the one used when the config sets none.
  cfg.Model = "m";
  auto p = provider::New("anthropic", cfg);
  ASSERT_TRUE(p) << p.error();
  EXPECT_EQ((*p)->Name(), "anthropic");
  EXPECT_EQ(OutputBudget(p->get()), 16384);
}

}  // namespace
}  // namespace qm::provider::anthropic

// The scripted server checked against a real client: the official SDK must
// assemble from each turn what this adapter assembles.
namespace qm::provider::anthropic {
namespace {

// The test keeps its own copy of the stop reason mapping, so a change in the adapter's mapping
// shows up as a mismatch. Reasons outside the table, such as "refusal", pass through as they are.
std::string FinishReasonOf(const std::string& stop) {
  if (stop == "end_turn" || stop == "stop_sequence") return "stop";
  if (stop == "tool_use") return "tool_calls";
  if (stop == "max_tokens") return "length";
  return stop;
}

TEST_F(AnthropicStreamTest, OfficialSDKAssemblesTheSameTurns) {
  if (!testing::HaveProgram("node") || !testing::HaveProgram("npm")) {
    GTEST_SKIP() << "node and npm are not installed, so the scripted server is not checked against the official "
                    "@anthropic-ai/sdk package (install the Debian packages nodejs and npm)";
  }
  const std::string dir = QM_SDKCHECK_DIR;
  ASSERT_EQ(testing::InstallNpmPackages(dir, "@anthropic-ai/sdk"), "");

  // The turns cover the places where two clients could differ: arguments split inside a key, two
  // tools in one turn, nested values, a search with its results, characters that need escaping,
  // and an error after some text.
  const std::vector<ScriptedTurn> turns = {
      ScriptedTurn().Text("Hello there.").Usage(12, 3),
      ScriptedTurn()
          .ThinkingDeltas({"First ", "I think."}, "c2lnbmF0dXJl")
          .TextDeltas({"The ", "answer."})
          .Usage(100, 25, 40, 60),
      ScriptedTurn()
          .Text("Reading.")
          .ToolUse("toolu_01", "read_file", {R"({"pa)", R"(th": "src/ma)", R"(in.cc", "limit": 20})"})
          .Usage(50, 10),
      ScriptedTurn()
          .ToolUse("toolu_a", "grep", {R"({"pattern":"TODO"})"})
          .ToolUse("toolu_b", "glob", {R"({"glob":)", R"("**/*.h","deep":{"x":[1,2.5,null,true]}})"})
          .Usage(5, 6),
      ScriptedTurn()
          .WebSearch("srvtoolu_9", {R"({"query":)", R"("quillmot"})"},
                     R"([{"type":"web_search_result","title":"Q","url":"https://q.example","encrypted_content":"e"}])")
          .Text("Found it.")
          .Usage(7, 8, 0, 0, 1),
      ScriptedTurn().Text("h\u00e9llo \"q\" <b> & \\ \n\t\u2028 \U0001F600").StopReason("max_tokens").Usage(1, 1024),
      ScriptedTurn().Text("so far").ErrorEvent("overloaded_error", "Overloaded").Usage(1, 1),
  };

  std::vector<Assembled> ours;
  auto c = Client();
  for (const auto& t : turns) {
    server_.Enqueue(t);
    // The adapter takes its response before the next turn is queued. Only after this loop is the
    // whole list queued again for the node process, so the two clients never compete for a
    // response.
    ours.push_back(Run(*c));
  }
  for (const auto& t : turns) server_.Enqueue(t);
  // Standard error is folded into the output, so a crash of the script appears in the failure
  // message of the array check below.
  std::string out = testing::CaptureCommand(
      fmt::format("cd '{}' && node check.mjs '{}' {} 2>&1", dir, server_.AnthropicBaseURL(), turns.size()));
  // The false argument turns off exceptions: output that is not JSON becomes a discarded value,
  // which fails is_array.
  auto sdk = nlohmann::json::parse(out, nullptr, false);
  ASSERT_TRUE(sdk.is_array()) << out;
  ASSERT_EQ(sdk.size(), turns.size()) << out;

  for (size_t i = 0; i < turns.size(); ++i) {
    SCOPED_TRACE(fmt::format("turn {}", i));
    const Assembled& a = ours[i];
    const auto& s = sdk[i];
    if (a.err) {
      ASSERT_TRUE(s.contains("error")) << s.dump();
      EXPECT_NE(s["error"].get<std::string>().find("Overloaded"), std::string::npos) << s.dump();
      // A turn that failed has no complete usage or stop reason, so just the error is compared.
      continue;
    }
    ASSERT_FALSE(s.contains("error")) << s.dump();
    EXPECT_EQ(s["text"], a.text);
    EXPECT_EQ(s["thinking"], a.reasoning);
    EXPECT_EQ(s["signature"], a.signature);
    ASSERT_EQ(s["tools"].size(), a.calls.size());
    for (size_t k = 0; k < a.calls.size(); ++k) {
      EXPECT_EQ(s["tools"][k]["id"], a.calls[k].ID);
      EXPECT_EQ(s["tools"][k]["name"], a.calls[k].Name);
      // The SDK hands out parsed input while the adapter keeps the text, so both sides are
      // compared as JSON values and spacing plays no part.
      EXPECT_EQ(s["tools"][k]["input"], nlohmann::json::parse(a.calls[k].Arguments));
    }
    ASSERT_EQ(s["searches"].size(), a.server_results.size());
    for (size_t k = 0; k < a.server_results.size(); ++k) {
      EXPECT_EQ(s["searches"][k]["input"], nlohmann::json::parse(a.server_results[k].ToolCall->Arguments));
      EXPECT_EQ(s["searches"][k]["name"], a.server_results[k].ToolCall->Name);
    }
    ASSERT_TRUE(a.usage);
    const auto& u = s["usage"];
    // The adapter counts cache writes as misses, the wire does not. In the thinking turn that is
    // 140 - 40 = 100, the scripted input.
    EXPECT_EQ(u["input_tokens"].get<int64_t>(), a.usage->CacheMissTokens - a.usage->CacheWriteTokens);
    EXPECT_EQ(u["output_tokens"].get<int64_t>(), a.usage->CompletionTokens);
    EXPECT_EQ(u.value("cache_creation_input_tokens", int64_t{0}), a.usage->CacheWriteTokens);
    EXPECT_EQ(u.value("cache_read_input_tokens", int64_t{0}), a.usage->CacheHitTokens);
    // server_tool_use may be missing or null when no search ran; both count as 0.
    int64_t searches = u.contains("server_tool_use") && u["server_tool_use"].is_object()
                           ? u["server_tool_use"].value("web_search_requests", int64_t{0})
                           : 0;
    EXPECT_EQ(searches, a.usage->ServerToolRequests);
    EXPECT_EQ(FinishReasonOf(s["stop_reason"].get<std::string>()), a.usage->FinishReason);
  }
}

}  // namespace
}  // namespace qm::provider::anthropic

namespace qm::provider::anthropic {
namespace {

// Events as Go's decoder reads them, whichever decoder path takes them.
TEST_F(AnthropicStreamTest, EventDecodingFollowsGoRules) {
  // Sends each payload as its own event in its own chunk, so a test case is just the JSON text.
  auto sse = [](std::vector<std::string> payloads) {
    auto r = testing::Response().Status(200).Header("Content-Type", "text/event-stream").StartChunked();
    for (auto& p : payloads) r.Chunk("data: " + p + "\n\n");
    return r;
  };
  // Tries the decoder's loose spots in one stream: keys in another case, escapes and a surrogate
  // pair, a repeated key whose first value is null, unknown members, and a byte that is not UTF-8
  // and must become U+FFFD.
  server_.HTTP().Enqueue(sse({
      R"({"type":"message_start","message":{"usage":{"input_tokens":5,"output_tokens":1,"extra":[1,{"a":null}]}}})",
      R"({"TYPE":"content_block_delta","Index":0,"delta":{"Type":"text_delta","text":"a\"b\\c\/\n\u00e9\ud83d\ude00"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":null,"text":"-tail"}})",
      R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":"\u0041\t"}, "unknown": [true, false, -1.5e3]})",
      "{\"type\":\"content_block_delta\",\"index\":0,\"delta\":{\"type\":\"text_delta\",\"text\":\"bad\xff\"}}",
      R"({"type":"message_delta","delta":{"stop_reason":"end_turn"},"usage":null})",
      R"({"type":"message_stop"})",
  }));
  server_.HTTP().Enqueue(
      sse({R"({"type":"content_block_delta","index":1.5,"delta":{"type":"text_delta","text":"x"}})"}));
  server_.HTTP().Enqueue(sse({R"({"type":"content_block_delta","index":0,"delta":{"type":"text_delta","text":1}})"}));
  server_.HTTP().Enqueue(sse({R"({"type":"ping"} trailing)"}));
  auto c = Client();
  Assembled a = Run(*c);
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_EQ(a.text, "a\"b\\c/\n\u00e9\U0001F600-tailA\tbad\uFFFD");
  ASSERT_TRUE(a.usage);
  // The later "usage":null must leave the count from message_start in place.
  EXPECT_EQ(a.usage->PromptTokens, 5);
  EXPECT_EQ(a.usage->FinishReason, "stop");

  // The payload is quoted inside the message, hence the doubled escapes. At 83 bytes it stays
  // under the 120 that streamPayloadSnippet shows, so it appears whole.
  EXPECT_EQ(
      Run(*c).err.Message(),
      "p: decode stream: json: cannot unmarshal number into Go struct field streamEvent.index of type int (payload "
      "\"{\\\"type\\\":\\\"content_block_delta\\\",\\\"index\\\":1.5,\\\"delta\\\":{\\\"type\\\":\\\"text_delta\\\","
      "\\\"text\\\":\\\"x\\\"}}\")");
  EXPECT_NE(Run(*c).err.Message().find("cannot unmarshal number into Go struct field streamEvent.delta.text"),
            std::string::npos);
  EXPECT_NE(Run(*c).err.Message().find("decode stream: invalid character 't' after top-level value"),
            std::string::npos);
}

}  // namespace
}  // namespace qm::provider::anthropic
