/*
 * Checks the Responses client at three levels: the settings New works out, the bodies and items
 * built without sending, and whole Stream calls against a scripted server. Make builds a client,
 * Body parses the request it would send, and the fixture's Run drains a stream into an Assembled
 * that the tests compare. Answers must be queued before the call that uses them and are taken in
 * order. The chaining tests turn each Assembled back into a message with Answer, so that the next
 * request continues the conversation the client recorded.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netclient/proxy.h"
#include "provider/errors.h"
#include "provider/responses/responses.h"
#include "provider/stream_test.h"
#include "provider/test_print.h"
#include "testing/provider_server.h"

namespace qm::provider::responses {
namespace {

using testing::ScriptedProviderServer;
using testing::ScriptedTurn;
using Ending = ScriptedTurn::Ending;
using Json = nlohmann::json;
using namespace std::string_literals;

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Effort, Mode, Stateful and SessionCache stay unset, so New derives them from the vendor unless a
// test fills them in.
Config Cfg(std::string base) {
  Config c;
  c.Name = "r";
  c.BaseURL = std::move(base);
  c.Model = "m";
  c.APIKey = "sk-r";
  c.Proxy = netclient::ProxySpec{.mode = "off"};
  return c;
}

// Meant for settings that New accepts: a failure is recorded but the result is null, and the
// callers dereference it. The proxy test calls New itself for that reason.
std::shared_ptr<client> Make(Config cfg) {
  auto c = New(cfg);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : nullptr;
}

// Nothing is sent and the client is const here, so building a body leaves the chain as it was; the
// chaining test relies on this between its runs.
Json Body(const client& c, const Request& r, bool* chained = nullptr) {
  auto b = buildRequestBody(c, r);
  EXPECT_TRUE(b) << b.error();
  if (chained) *chained = b->chained;
  return Json::parse(b->json);
}

// These addresses only steer vendor detection; the tests that open a stream aim the request URL at
// the scripted server.
constexpr const char* kDeepSeek = "https://api.deepseek.com/v1";
constexpr const char* kMiMo = "https://api.xiaomimimo.com/v1";
constexpr const char* kDashScope = "https://dashscope.aliyuncs.com/compatible-mode/v1";
constexpr const char* kPlain = "https://api.openai.com/v1";

TEST(ResponsesClient, VendorModeBudgetAndPolicies) {
  // Covers the trimming of blanks and a name below the API host; the next line shows that a port
  // does not disturb the match.
  EXPECT_EQ(DetectVendor(" https://x.dashscope.aliyuncs.com "), "dashscope");
  EXPECT_EQ(DetectVendor("https://api.deepseek.com:8443"), "deepseek");
  // Ends in the same letters as the DeepSeek domain but lacks the dot before them, so it must not
  // match.
  EXPECT_EQ(DetectVendor("https://notdeepseek.com"), "");
  EXPECT_EQ(DetectVendor("https://token-plan-sgp.xiaomimimo.com/v1"), "mimo");
  EXPECT_EQ(DetectVendor("::not a url"), "");

  struct Case {
    std::string base;
    std::string effort;
    std::string mode;
    std::optional<bool> stateful;
    std::string want_mode;
    int64_t want_budget;
  };
  // Row by row: DeepSeek's "auto" counts as "high" and gives 65536; "off" gives 16384, and the
  // padded Mode overrides the stateless default; Stateful decides when Mode is empty. The plain
  // vendor has no default limit, so its budget stays 0 at any effort, and "weird" falls back to
  // Stateful.
  const std::vector<Case> cases = {
      {kDeepSeek, "auto", "", std::nullopt, "stateless", 65536},
      {kDeepSeek, "off", " Stateful ", std::nullopt, "stateful", 16384},
      {kDeepSeek, "medium", "", true, "stateful", 32768},
      {kMiMo, "", "", std::nullopt, "stateless", 32768},
      {kPlain, "high", "", std::nullopt, "stateful", 0},
      {kPlain, "", "weird", false, "stateless", 0},
  };
  for (const Case& k : cases) {
    SCOPED_TRACE(k.base + " " + k.effort);
    Config cfg = Cfg(k.base);
    cfg.Effort = k.effort;
    cfg.Mode = k.mode;
    cfg.Stateful = k.stateful;
    auto c = Make(cfg);
    EXPECT_EQ(c->mode, k.want_mode);
    EXPECT_EQ(c->OutputBudget(), k.want_budget);
  }

  Config ds = Cfg(kDeepSeek);
  // Vision is requested on purpose, to show that DeepSeek overrules it.
  ds.Extra["vision"] = true;
  ds.Model = "deepseek-v4-Flash";
  auto d = Make(ds);
  EXPECT_FALSE(d->vision);
  EXPECT_TRUE(d->RequiresToolCallReasoning());
  // Reasoning is still required for this model; only the warning is dropped, because the lowered
  // name contains "flash".
  EXPECT_FALSE(d->WarnOnMissingToolCallReasoning());
  EXPECT_TRUE(d->SharesContextWindow());
  EXPECT_EQ(d->SharedWindowInputPolicy(), (SharedWindowInputPolicy{true, true}));
  ds.Model = "deepseek-v4-pro";
  EXPECT_TRUE(Make(ds)->WarnOnMissingToolCallReasoning());
  // MiMo requires reasoning as well, but its singleSegmentReasoning silences the warning for every
  // model name.
  EXPECT_FALSE(Make(Cfg(kMiMo))->WarnOnMissingToolCallReasoning());
  // The added slash checks that the request URL does not end up with two in a row.
  auto plain = Make(Cfg(kPlain + std::string("/")));
  EXPECT_EQ(plain->requestURL, "https://api.openai.com/v1/responses");
  // The s suffix keeps the embedded NULs, where a plain literal would end at the first one. The
  // two in a row enclose the empty vendor, and the last one stands before the empty effort.
  EXPECT_EQ(plain->MissingToolCallReasoningWarningIdentity(),
            "responses\0r\0https://api.openai.com/v1/responses\0m\0\0stateful\0"s);
}

TEST(ResponsesClient, AnInvalidProxyFailsConstruction) {
  Config cfg = Cfg(kPlain);
  // Custom mode without any further proxy settings is what makes the HTTP client's construction
  // fail.
  cfg.Proxy = netclient::ProxySpec{.mode = "custom"};
  auto c = New(cfg);
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().Message().starts_with("responses: network: network proxy")) << c.error();
  provider::Config pc{.Name = "r", .BaseURL = kPlain, .Model = "m", .APIKey = "", .APIKeyFunc = {}, .Extra = {}};
  // The second half goes through the registry to show that "proxy_spec" reaches New and that its
  // error comes back with the same prefix.
  pc.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "custom"};
  // Needed before provider::New can find the kind; other tests call it too, and the repeats do
  // nothing.
  RegisterKinds();
  auto viaRegistry = provider::New("responses", pc);
  ASSERT_FALSE(viaRegistry);
  EXPECT_TRUE(viaRegistry.error().Message().starts_with("responses: network: ")) << viaRegistry.error();
}

TEST(ResponsesBody, EffortBudgetTemperatureToolsAndSystem) {
  Request r;
  // Two system messages: the first must become "instructions", the second must keep its place
  // among the input items.
  r.Messages = {Msg("system", "be brief"), Msg("user", "q"), Msg("system", "later"), Msg("user", "again")};
  r.Temperature = 0.2;
  // The empty parameters make buildRequestBody fill in the canonical empty object schema expected
  // further down.
  r.Tools = {ToolSchema{"t", "d", ""}};
  r.ResponseFormat = ResponseFormat{"json_object"};
  struct Case {
    std::string effort;
    Json reasoning;  // null: absent
  };
  // "Auto" and "OFF" are capitalised to show that the effort is lowered before it is compared.
  for (const Case& k : {Case{"Auto", nullptr}, Case{"OFF", Json::parse(R"({"effort":"none"})")},
                        Case{"medium", Json::parse(R"({"effort":"medium"})")}}) {
    Config cfg = Cfg(kPlain);
    cfg.Effort = k.effort;
    Json b = Body(*Make(cfg), r);
    if (k.reasoning.is_null()) {
      EXPECT_FALSE(b.contains("reasoning")) << k.effort;
    } else {
      EXPECT_EQ(b["reasoning"], k.reasoning) << k.effort;
    }
  }
  Json b = Body(*Make(Cfg(kPlain)), r);
  EXPECT_EQ(b["instructions"], "be brief");
  EXPECT_EQ(
      b["input"],
      Json::parse(
          R"([{"role":"user","content":"q"},{"role":"system","content":"later"},{"role":"user","content":"again"}])"));
  EXPECT_EQ(b["temperature"], 0.2);
  EXPECT_EQ(b["text"], Json::parse(R"({"format":{"type":"json_object"}})"));
  EXPECT_EQ(
      b["tools"],
      Json::parse(
          R"([{"type":"function","name":"t","description":"d","parameters":{"properties":{},"type":"object"}}])"));
  // Neither the request nor the plain client nor its vendor sets a limit, so the key must be
  // missing rather than 0.
  EXPECT_FALSE(b.contains("max_output_tokens"));
  EXPECT_EQ(b["stream"], true);

  // The request is the same as before, so the missing temperature and the new limit come from
  // MiMo's capabilities alone.
  Config mimo = Cfg(kMiMo);
  mimo.WebSearch = true;
  Json m = Body(*Make(mimo), r);
  EXPECT_FALSE(m.contains("temperature"));
  EXPECT_EQ(m["max_output_tokens"], 32768);
  // The search tool comes before the request's own function tools.
  EXPECT_EQ(m["tools"][0], Json::parse(R"({"type":"web_search"})"));
  // A limit in the request beats the client's 32768.
  r.MaxTokens = 4000;
  EXPECT_EQ(Body(*Make(mimo), r)["max_output_tokens"], 4000);
  // Being nonzero, -1 stops the fallback to 32768, and not being positive it is never written.
  r.MaxTokens = -1;
  EXPECT_FALSE(Body(*Make(mimo), r).contains("max_output_tokens"));

  // An empty system message must leave no trace: no instructions, and just the user message in the
  // input.
  Request empty_system;
  empty_system.Messages = {Msg("system", ""), Msg("user", "q")};
  Json e = Body(*Make(Cfg(kPlain)), empty_system);
  EXPECT_FALSE(e.contains("instructions"));
  EXPECT_EQ(e["input"].size(), 1u);
}

TEST(ResponsesBody, AssistantTurnsByVendor) {
  Message a = Msg("assistant", "text");
  a.ReasoningContent = "why";
  a.ReasoningID = "rs_1";
  a.ReasoningStatus = "completed";
  // Two calls in one turn, each answered by its own tool message below, give separate items on
  // both sides.
  for (std::string id : {"c1", "c2"}) {
    ToolCall tc;
    tc.ID = id;
    tc.Name = "t";
    tc.Arguments = "{}";
    a.ToolCalls.push_back(tc);
  }
  const std::string search_ok = R"({"type":"web_search_call","id":"ws_1","status":"completed","action":{"query":"q"}})";
  // Of the three stored items only the first may be replayed: the second is still in progress, and
  // the third exceeds the limit because its padding alone already fills it.
  a.ResponsesItems = {search_ok, R"({"type":"web_search_call","id":"ws_2","status":"in_progress"})",
                      R"({"type":"web_search_call","id":"ws_3","status":"completed","pad":")" +
                          std::string(kMaxReplayItemBytes, 'x') + "\"}"};
  Message r1 = Msg("tool", "");
  r1.ToolCallID = "c1";
  Message r2 = Msg("tool", "two");
  r2.ToolCallID = "c2";
  Message u = Msg("user", "look");
  u.Images = {"not-a-data-url"};
  std::vector<Message> msgs = {Msg("user", "q"), a, r1, r2, u};

  Json plain = messagesToInput(msgs, false, false, CapabilitiesOf(""));
  // The eight are the question, the reasoning, the text, two calls, two results and the last user
  // message. Web search is off, so no stored item is among them.
  ASSERT_EQ(plain.size(), 8u) << plain.dump();
  EXPECT_EQ(
      plain[1],
      Json::parse(
          R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"why"}],"id":"rs_1","status":"completed","summary":[]})"));
  EXPECT_EQ(plain[2], Json::parse(R"({"role":"assistant","content":"text"})"));
  EXPECT_EQ(plain[3], Json::parse(R"({"type":"function_call","call_id":"c1","name":"t","arguments":"{}"})"));
  // An empty tool result is still sent, since the call before it needs an output with its id.
  EXPECT_EQ(plain[5], Json::parse(R"({"type":"function_call_output","call_id":"c1","output":""})"));
  // With vision off the image is dropped and the content stays a string.
  EXPECT_EQ(plain[7], Json::parse(R"({"role":"user","content":"look"})"));

  // Same messages, other capabilities: DeepSeek loses the reasoning id and status but keeps the
  // empty summary.
  Json ds = messagesToInput(msgs, false, false, CapabilitiesOf("deepseek"));
  EXPECT_EQ(ds[1],
            Json::parse(R"({"type":"reasoning","content":[{"type":"reasoning_text","text":"why"}],"summary":[]})"));
  Json mimo = messagesToInput(msgs, false, false, CapabilitiesOf("mimo"));
  EXPECT_FALSE(mimo[1].contains("summary"));
  // Vision and web search are now on, so the replayed search sits between reasoning and text and
  // moves the text from index 2 to 3.
  Json dash = messagesToInput(msgs, true, true, CapabilitiesOf("dashscope"));
  EXPECT_EQ(dash[1]["summary"], Json::parse(R"([{"type":"summary_text","text":"why"}])"));
  EXPECT_EQ(dash[2], Json::parse(search_ok)) << "only the completed search item within the size limit is replayed";
  EXPECT_EQ(dash[3]["role"], "assistant");
  // The image string is passed through unchanged; messagesToInput does not check that it is a URL.
  EXPECT_EQ(
      dash.back(),
      Json::parse(
          R"({"role":"user","content":[{"type":"input_text","text":"look"},{"type":"input_image","image_url":"not-a-data-url"}]})"));
}

class ResponsesStreamTest : public ::testing::Test {
 protected:
  std::shared_ptr<client> Client(Config cfg = Config()) {
    // An empty Name stands for "no config given" and selects the scripted server; a test with its
    // own Config must therefore set one.
    if (cfg.Name.empty()) cfg = Cfg(server_.OpenAIBaseURL());
    auto c = Make(cfg);
    // Retry waits return at once, and false still reports a finished context, so retries stay
    // quick without ignoring cancellation.
    c->sleep = [](const Context& ctx, Duration) { return !ctx.Done(); };
    return c;
  }

  // A call that fails before streaming is reported as a test failure and gives an empty Assembled.
  // Errors inside the stream arrive in its err field instead and are left for the test to judge.
  Assembled Run(client& c, const Request& r) {
    auto ch = c.Stream(Background(), r);
    EXPECT_TRUE(ch) << ch.error();
    if (!ch) return {};
    return Drain(*ch);
  }

  static Request Ask(std::vector<Message> msgs) {
    Request r;
    r.Messages = std::move(msgs);
    return r;
  }

  void Raw(std::vector<std::string> payloads, bool end = true) {
    auto r = testing::Response().Status(200).Header("Content-Type", "text/event-stream").StartChunked();
    // Each payload becomes one server-sent event; the blank line ends it, and without that the
    // next payload would join the same event.
    for (auto& p : payloads) r.Chunk("data: " + p + "\n\n");
    // With end false the connection closes without the final chunk, so the body breaks off instead
    // of ending properly.
    if (end)
      r.EndChunks();
    else
      r.Close();
    server_.HTTP().Enqueue(r);
  }

  // GoogleTest makes a new fixture for each test, so the queue and the recorded requests start
  // empty and indexes count from that test's first call.
  ScriptedProviderServer server_;
};

TEST_F(ResponsesStreamTest, ScriptedTurnStreamsTextReasoningToolsAndUsage) {
  server_.Enqueue(ScriptedTurn()
                      .ThinkingDeltas({"Let me ", "think."}, "")
                      .TextDeltas({"Hel", "lo"})
                      .ToolUse("call_1", "read_file", {R"({"path":)", R"("a"})"})
                      .Usage(100, 20, 0, 30));
  Config cfg = Cfg(server_.OpenAIBaseURL());
  // Switched on against a host that is not DashScope, for the check of the missing header at the
  // end.
  cfg.SessionCache = true;
  auto c = Client(cfg);
  Assembled a = Run(*c, Ask({Msg("user", "hi")}));
  EXPECT_FALSE(a.err) << a.err;
  EXPECT_TRUE(a.done);
  EXPECT_EQ(a.reasoning, "Let me think.");
  EXPECT_EQ(a.reasoningID, "rs_0");
  EXPECT_EQ(a.text, "Hello") << "text done after deltas is not repeated";
  ASSERT_EQ(a.starts.size(), 1u);
  EXPECT_EQ(a.starts[0].ID, "call_1");
  // The numbers are running totals of argument bytes: the first fragment has 8, the second adds 4.
  EXPECT_EQ(a.progress, (std::vector<int64_t>{8, 12}));
  ASSERT_EQ(a.calls.size(), 1u) << "complete once, by the first of the two done events";
  EXPECT_EQ(a.calls[0].ID, "call_1");
  EXPECT_EQ(a.calls[0].Arguments, R"({"path":"a"})");
  ASSERT_EQ(a.usages.size(), 1u);
  // The prompt total includes cached tokens: 100 missed plus 30 hit is 130, and 20 output tokens
  // make 150.
  EXPECT_EQ(a.usages[0].PromptTokens, 130);
  EXPECT_EQ(a.usages[0].CacheHitTokens, 30);
  EXPECT_EQ(a.usages[0].CacheMissTokens, 100);
  EXPECT_EQ(a.usages[0].TotalTokens, 150);
  EXPECT_EQ(a.usages[0].FinishReason, "stop");
  EXPECT_EQ(a.usages[0].RequestCount, 1);
  EXPECT_EQ(a.order.back(), ChunkDone);
  auto reqs = server_.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].path, "/v1/responses");
  EXPECT_EQ(reqs[0].Header("Authorization"), "Bearer sk-r");
  EXPECT_FALSE(reqs[0].headers.Has("x-dashscope-session-cache")) << "the header is only for DashScope";
}

TEST_F(ResponsesStreamTest, DashScopeSessionCacheHeaderUnderEitherKind) {
  for (std::string kind : {"responses", "dashscope-responses"}) {
    for (bool off : {false, true}) {
      // A new server for every round keeps Requests()[0] the request of that round.
      ScriptedProviderServer s;
      s.Enqueue(ScriptedTurn().Text("ok").Usage(1, 1));
      Config cfg = Cfg("https://dashscope.aliyuncs.com/compatible-mode/v1");
      // The base URL makes the client a DashScope one while the traffic goes to the scripted
      // server.
      cfg.RequestURL = s.OpenAIBaseURL() + "/responses";
      if (off) cfg.SessionCache = false;
      std::shared_ptr<client> c;
      // The factory does not fill in SessionCache, so switching it off needs a direct Config. The
      // other path leaves it unset and thereby tests the vendor's default under both kinds.
      if (off) {
        c = Make(cfg);
      } else {
        provider::Config pc{
            .Name = "r", .BaseURL = cfg.BaseURL, .Model = "m", .APIKey = "k", .APIKeyFunc = {}, .Extra = {}};
        pc.Extra["request_url"] = cfg.RequestURL;
        pc.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "off"};
        RegisterKinds();
        auto p = provider::New(kind, pc);
        ASSERT_TRUE(p) << p.error();
        c = std::dynamic_pointer_cast<client>(*p);
      }
      auto ch = c->Stream(Background(), Ask({Msg("user", "hi")}));
      ASSERT_TRUE(ch) << ch.error();
      Drain(*ch);
      EXPECT_EQ(s.Requests()[0].Header("x-dashscope-session-cache"), off ? "" : "enable") << kind << " off=" << off;
    }
  }
}

TEST_F(ResponsesStreamTest, EventRules) {
  // Done-only text, refusal, summary and reasoning text sharing one text, a call that never completes.
  Raw({R"({"type":"response.output_text.done","item_id":"m","content_index":0,"text":"whole"})",
       R"({"type":"response.refusal.delta","item_id":"m","content_index":1,"delta":"no"})",
       R"({"type":"response.refusal.done","item_id":"m","content_index":1,"refusal":"no"})",
       R"({"type":"response.reasoning_summary_text.delta","item_id":"r","delta":"a"})",
       R"({"type":"response.reasoning_text.delta","item_id":"r","content_index":1,"delta":"b"})",
       R"({"type":"response.reasoning_summary_text.done","item_id":"r","text":"a"})",
       R"({"type":"response.reasoning_text.done","item_id":"r","content_index":1,"text":"b"})", "not json",
       R"({"type":"response.output_text.delta","item_id":1})",
       R"({"type":"response.output_item.added","item":{"id":"fc","type":"function_call","call_id":"c9","name":"t"}})",
       R"({"type":"response.function_call_arguments.delta","item_id":"fc","delta":"{}"})",
       R"({"type":"response.output_item.done","item":{"id":"rs","type":"reasoning","status":"completed"}})",
       R"({"type":"response.completed","response":{"id":"resp_1"}})"});
  // The unreadable payload and the delta with a numeric item_id in this script must be passed over
  // without ending the stream.
  auto c = Client();
  Assembled a = Run(*c, Ask({Msg("user", "hi")}));
  EXPECT_FALSE(a.err) << a.err;
  // "whole" comes from a done event that had no deltas, "no" from the refusal's delta; the
  // refusal's done event must not add it again.
  EXPECT_EQ(a.text, "wholeno");
  // Summary and reasoning deltas are joined in order of arrival, and their done events repeat
  // nothing.
  EXPECT_EQ(a.reasoning, "ab");
  EXPECT_EQ(a.reasoningStatus, "completed");
  EXPECT_TRUE(a.calls.empty()) << "a call without a done event is never reported complete";
  EXPECT_TRUE(a.done);
  ASSERT_EQ(a.usages.size(), 1u) << "a finish reason alone is worth a usage chunk";
  EXPECT_EQ(a.usages[0].TotalTokens, 0);
  EXPECT_EQ(c->chain().first, "resp_1");
}

TEST_F(ResponsesStreamTest, EveryEndIsClassified) {
  struct Case {
    std::string what;
    std::vector<std::string> payloads;
    bool end;
    bool done;
    std::string error;   // exact text, "" for none
    std::string reason;  // interruption reason
    // Nonzero means an AuthError with this status is expected, and the text and reason are then
    // not compared.
    int auth = 0;
  };
  const std::vector<Case> cases = {
      {"failed without response",
       {R"({"type":"response.output_text.delta","item_id":"m","delta":"x"})", R"({"type":"response.failed"})"},
       true,
       false,
       "responses: response failed",
       "",
       0},
      {"failed with error",
       {R"({"type":"response.failed","response":{"id":"r","error":{"code":"server_error","message":"boom"}}})"},
       true,
       false,
       "responses: boom",
       "",
       0},
      {"failed auth",
       {R"({"type":"response.failed","response":{"error":{"code":"permission_denied","message":"no"}}})"},
       true,
       false,
       "",
       "",
       403},
      {"error event auth",
       {R"({"type":"error","code":" Invalid_API_Key ","message":"bad key"})"},
       true,
       false,
       "",
       "",
       401},
      {"error event",
       {R"({"type":"error","code":"rate_limit","message":" slow down "})"},
       true,
       false,
       "responses: slow down",
       "",
       0},
      {"error event blank", {R"({"type":"error"})"}, true, false, "responses: stream error", "", 0},
      {"incomplete",
       {R"({"type":"response.incomplete","response":{"incomplete_details":{"reason":"max_output_tokens"},"usage":{"input_tokens":3,"output_tokens":4}}})"},
       true,
       true,
       "",
       "",
       0},
      {"done marker only",
       {R"({"type":"response.output_text.delta","item_id":"m","delta":"x"})", "[DONE]"},
       true,
       true,
       "",
       "",
       0},
      {"premature",
       {R"({"type":"response.output_text.delta","item_id":"m","delta":"x"})"},
       true,
       false,
       "unexpected EOF",
       "premature_eof",
       0},
  };
  // One client serves all cases, so a failed stream must not spoil the next call.
  auto c = Client();
  for (const Case& k : cases) {
    SCOPED_TRACE(k.what);
    Raw(k.payloads, k.end);
    Assembled a = Run(*c, Ask({Msg("user", "hi")}));
    EXPECT_EQ(a.done, k.done);
    if (k.auth) {
      const AuthError* e = As<AuthError>(a.err);
      ASSERT_NE(e, nullptr) << a.err;
      // The HTTP answer itself was 200; the status is derived from the code in the event. "
      // Invalid_API_Key " gives 401 despite its blanks and capitals, "permission_denied" gives
      // 403.
      EXPECT_EQ(e->Status, k.auth);
      EXPECT_TRUE(e->HasKey);
      continue;
    }
    if (k.error.empty()) {
      EXPECT_FALSE(a.err) << a.err;
    } else {
      ASSERT_TRUE(a.err);
      EXPECT_EQ(a.err.Message(), k.error);
      // The reason is filled only for the stream that stops without a closing event; errors the
      // server reports itself have none.
      EXPECT_EQ(StreamInterruptReason(a.err), k.reason);
    }
    // Running out of output tokens is a normal end: the chunk says "length", and the total is 3
    // plus 4.
    if (k.what == "incomplete") {
      ASSERT_EQ(a.usages.size(), 1u);
      EXPECT_EQ(a.usages[0].FinishReason, "length");
      EXPECT_EQ(a.usages[0].TotalTokens, 7);
    }
  }
}

TEST_F(ResponsesStreamTest, IdleStreamIsCut) {
  server_.Enqueue(ScriptedTurn().Text("partial").End(Ending::kStall));
  auto c = Client();
  // Replaces the default of two minutes and has to be set before Stream. The expected message
  // spells out this value, so change both together.
  c->idleTimeout = 300ms;
  Assembled a = Run(*c, Ask({Msg("user", "hi")}));
  ASSERT_TRUE(a.err);
  EXPECT_EQ(a.err.Message(), "responses: stream idle timeout after 300ms");
  EXPECT_EQ(StreamInterruptReason(a.err), "idle_timeout");
}

TEST_F(ResponsesStreamTest, WebSearchItemsOnlyWithWebSearch) {
  for (bool on : {true, false}) {
    // The server sends the same search in both rounds; only the client's setting decides whether
    // it shows up.
    server_.Enqueue(ScriptedTurn()
                        .WebSearch("ws_1", {R"({"query":" quillmot "})"},
                                   R"([{"url":"https://q.example"},{"url":"  "},{"title":"no url"}])")
                        .Text("Found.")
                        .Usage(1, 1));
    Config cfg = Cfg(server_.OpenAIBaseURL());
    cfg.WebSearch = on;
    auto c = Client(cfg);
    Assembled a = Run(*c, Ask({Msg("user", "hi")}));
    EXPECT_FALSE(a.err) << a.err;
    if (!on) {
      EXPECT_TRUE(a.items.empty());
      EXPECT_TRUE(a.server_results.empty());
      continue;
    }
    ASSERT_EQ(a.items.size(), 1u);
    ASSERT_EQ(a.server_results.size(), 1u);
    EXPECT_EQ(a.server_results[0].ToolCall->Name, "web_search");
    // The blanks around the scripted query are trimmed in the reported arguments.
    EXPECT_EQ(a.server_results[0].ToolCall->Arguments, R"({"query":"quillmot"})");
    // Three sources went in, but the one with a blank URL and the one without any are left out of
    // the list.
    EXPECT_EQ(a.server_results[0].Text, "\n- <https://q.example>\n");
    Json body = Json::parse(server_.Requests().back().body);
    EXPECT_EQ(body["tools"][0], Json::parse(R"({"type":"web_search"})"));
  }
}

// ---- chaining ----

Message Answer(const Assembled& a) {
  // Every field that messagesToInput reads for an assistant turn is copied. Leaving out the
  // reasoning or a call would change the digest, and the chaining tests would no longer chain.
  Message m = Msg("assistant", a.text);
  m.ReasoningContent = a.reasoning;
  m.ReasoningID = a.reasoningID;
  m.ReasoningStatus = a.reasoningStatus;
  m.ToolCalls = a.calls;
  m.ResponsesItems = a.items;
  return m;
}

TEST_F(ResponsesStreamTest, ChainsOnlyOntoTheStoredConversation) {
  auto c = Client();
  std::vector<Message> conv = {Msg("system", "sys"), Msg("user", "one")};
  server_.Enqueue(ScriptedTurn().Thinking("hm", "").Text("first").ResponseID("resp_1").Usage(1, 1));
  Assembled a1 = Run(*c, Ask(conv));
  ASSERT_FALSE(a1.err) << a1.err;
  conv.push_back(Answer(a1));
  conv.push_back(Msg("user", "two"));

  server_.Enqueue(ScriptedTurn().ToolUse("call_x", "t", {"{}"}).ResponseID("resp_2").Usage(1, 1));
  Assembled a2 = Run(*c, Ask(conv));
  ASSERT_FALSE(a2.err) << a2.err;
  Json b2 = Json::parse(server_.Requests()[1].body);
  EXPECT_EQ(b2["previous_response_id"], "resp_1");
  // Only the new text travels, because everything before it matches the digest recorded after the
  // first answer. The instructions are repeated all the same.
  EXPECT_EQ(b2["input"], "two");
  EXPECT_EQ(b2["instructions"], "sys");

  // The last message is a tool result: the request goes out in full.
  conv.push_back(Answer(a2));
  Message result = Msg("tool", "out");
  // Ties the result to the call scripted above, since results are paired with their calls before
  // sending.
  result.ToolCallID = "call_x";
  conv.push_back(result);
  server_.Enqueue(ScriptedTurn().Text("after tool").ResponseID("resp_3").Usage(1, 1));
  Assembled a3 = Run(*c, Ask(conv));
  Json b3 = Json::parse(server_.Requests()[2].body);
  EXPECT_FALSE(b3.contains("previous_response_id"));
  EXPECT_TRUE(b3["input"].is_array());
  conv.push_back(Answer(a3));

  // An edited answer no longer matches.
  std::vector<Message> edited = conv;
  edited.back().Content = "edited";
  edited.push_back(Msg("user", "three"));
  // Starts as true so that the false below must really have been written by Body.
  bool chained = true;
  Body(*c, Ask(edited), &chained);
  EXPECT_FALSE(chained);
  // A changed system prompt neither.
  std::vector<Message> resystem = conv;
  // The system text is part of the digest through its "instructions" entry, so changing it breaks
  // the chain although every other message is equal.
  resystem.front().Content = "other";
  resystem.push_back(Msg("user", "three"));
  Body(*c, Ask(resystem), &chained);
  EXPECT_FALSE(chained);
  std::vector<Message> same = conv;
  same.push_back(Msg("user", "three"));
  // The control case: the untouched conversation does chain, so the two refusals above come from
  // the edits.
  Json b = Body(*c, Ask(same), &chained);
  EXPECT_TRUE(chained);
  EXPECT_EQ(b["previous_response_id"], "resp_3");

  // A stale chain: the full conversation goes out once more in the same call.
  server_.Enqueue(ScriptedTurn::HTTPError(400, R"({"error":{"message":"gone","code":"previous_response_not_found"}})"));
  server_.Enqueue(ScriptedTurn().Text("fresh").ResponseID("resp_4").Usage(1, 1));
  Assembled a4 = Run(*c, Ask(same));
  EXPECT_FALSE(a4.err) << a4.err;
  EXPECT_EQ(a4.text, "fresh");
  auto reqs = server_.Requests();
  // Three requests from the earlier turns, then the rejected chained one and the full one, both
  // made by a single Stream call.
  ASSERT_EQ(reqs.size(), 5u);
  EXPECT_EQ(Json::parse(reqs[3].body)["previous_response_id"], "resp_3");
  EXPECT_FALSE(Json::parse(reqs[4].body).contains("previous_response_id"));
  EXPECT_EQ(c->chain().first, "resp_4");

  // An incomplete answer resets the chain.
  same.push_back(Answer(a4));
  same.push_back(Msg("user", "four"));
  // No response id matters here: an answer cut off by the token limit counts as done, yet the
  // client must forget the chain so that the next request goes out in full.
  server_.Enqueue(ScriptedTurn().Text("cut").StopReason("max_tokens").Usage(1, 1));
  Assembled a5 = Run(*c, Ask(same));
  EXPECT_TRUE(a5.done);
  EXPECT_EQ(c->chain().first, "");
}

TEST_F(ResponsesStreamTest, StatelessNeverChains) {
  Config cfg = Cfg(server_.OpenAIBaseURL());
  cfg.Mode = "stateless";
  auto c = Client(cfg);
  std::vector<Message> conv = {Msg("user", "one")};
  server_.Enqueue(ScriptedTurn().Text("first").Usage(1, 1));
  Assembled a1 = Run(*c, Ask(conv));
  EXPECT_EQ(c->chain().first, "resp_scripted") << "recording happens in either mode";
  conv.push_back(Answer(a1));
  conv.push_back(Msg("user", "two"));
  bool chained = true;
  // The messages match the recorded digest, so it is the mode alone that prevents chaining.
  Body(*c, Ask(conv), &chained);
  EXPECT_FALSE(chained);
}

TEST(ResponsesChain, StaleErrorTest) {
  // Only status and body vary, as those are the two things the check reads from the error.
  auto api = [](int status, std::string body) { return MakeAPIError(APIError{"r", status, body, "", "", ""}); };
  EXPECT_TRUE(isStalePreviousResponseError(api(400, R"({"error":{"param":"previous_response_id"}})")));
  // Shows the code accepted without a param, and the error recognised through an outer wrapper.
  EXPECT_TRUE(isStalePreviousResponseError(Wrap(api(400, R"({"error":{"code":"previous_response_not_found"}})"), "x")));
  // The code is right but the status is not 400, which must be enough to refuse it.
  EXPECT_FALSE(isStalePreviousResponseError(api(404, R"({"error":{"code":"previous_response_not_found"}})")));
  EXPECT_FALSE(isStalePreviousResponseError(api(400, R"({"error":{"code":"other"}})")));
  EXPECT_FALSE(isStalePreviousResponseError(api(400, "not json")));
}

}  // namespace
}  // namespace qm::provider::responses
