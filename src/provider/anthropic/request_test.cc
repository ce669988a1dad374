/*
 * Checks how a Config becomes client settings and how a Request becomes the exact JSON body,
 * without sending anything. Make runs NewClient and Body runs buildRequest; the remaining helpers
 * assemble messages and tool calls. The body tests mostly compare whole strings, so key order,
 * omitted fields and the final newline all count. The base URL in each case picks the contract:
 * DeepSeek's host, Anthropic's own, a MiMo endpoint or a plain gateway.
 */
#include <gtest/gtest.h>

#include "netclient/proxy.h"
#include "provider/anthropic/anthropic.h"
#include "provider/test_print.h"

namespace qm::provider::anthropic {
namespace {

// A failed NewClient is recorded as a test failure and gives null. Callers dereference the result
// without a check, so configurations meant to fail go to NewClient directly.
std::shared_ptr<client> Make(std::string base, std::string model, Extra extra = {}, std::string name = "p") {
  Config c;
  c.Name = std::move(name);
  c.BaseURL = std::move(base);
  c.Model = std::move(model);
  c.Extra = std::move(extra);
  auto made = NewClient(c);
  EXPECT_TRUE(made) << made.error();
  return made ? *made : nullptr;
}

Message M(std::string role, std::string content = "") {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

ToolCall Call(std::string id, std::string name, std::string args) {
  ToolCall c;
  c.ID = std::move(id);
  c.Name = std::move(name);
  c.Arguments = std::move(args);
  return c;
}

Message Tool(std::string id, std::string content) {
  Message m = M("tool", std::move(content));
  m.ToolCallID = std::move(id);
  return m;
}

// An encoding error fails the test and returns "", leaving hint untouched.
std::string Body(const client& c, const Request& r, RequestHint* hint = nullptr) {
  auto b = buildRequest(c, r);
  EXPECT_TRUE(b) << b.error();
  if (!b) return "";
  if (hint) *hint = b->reasoningHint;
  return b->json;
}

TEST(AnthropicNewTest, URLsAndDefaults) {
  struct Case {
    std::string base;
    Extra extra;
    std::string want_base;
    std::string want_request;
  };
  // The first base loses its slash, then "/v1", before "/v1/messages" is added. The second is
  // nothing but "/v1", so it ends up at the default like the empty one. The last shows request_url
  // being trimmed and used whole while baseURL stays unchanged.
  const Case cases[] = {
      {"https://gw.example/anthropic/v1/",
       {},
       "https://gw.example/anthropic",
       "https://gw.example/anthropic/v1/messages"},
      {"/v1", {}, "https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"", {}, "https://api.anthropic.com", "https://api.anthropic.com/v1/messages"},
      {"https://api.deepseek.com/anthropic",
       {{"request_url", std::string("  http://127.0.0.1:9/x  ")}},
       "https://api.deepseek.com/anthropic",
       "http://127.0.0.1:9/x"},
  };
  for (const auto& c : cases) {
    auto cl = Make(c.base, "m", c.extra);
    EXPECT_EQ(cl->baseURL, c.want_base) << c.base;
    EXPECT_EQ(cl->requestURL, c.want_request) << c.base;
  }
  // Requests go to a local address here, yet the DeepSeek contract still applies.
  auto ds = Make("https://api.deepseek.com/anthropic", "m", {{"request_url", std::string("http://127.0.0.1:9/x")}});
  EXPECT_TRUE(ds->deepseek) << "detection looks at the base URL";
  EXPECT_TRUE(ds->SharesContextWindow());

  // An empty name falls back to the kind.
  EXPECT_EQ(Make("", "m", {}, "")->Name(), "anthropic");
  // The model check comes before any other setting, and its message quotes the configured name.
  Config none;
  none.Name = "mine";
  EXPECT_EQ(NewClient(none).error().Message(), "anthropic: model is required for provider \"mine\"");
  // A custom proxy with nothing but its mode makes the HTTP client fail, and NewClient puts its
  // own prefix before that error.
  Config bad_proxy;
  bad_proxy.Model = "m";
  bad_proxy.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "custom"};
  auto b = NewClient(bad_proxy);
  ASSERT_FALSE(b);
  EXPECT_TRUE(b.error().Message().starts_with("anthropic: network: network proxy")) << b.error();
}

TEST(AnthropicNewTest, ReasoningVisionBudgetAndHeaders) {
  // thinking "adaptive" needs Anthropic's contract.
  EXPECT_EQ(Make("https://gw.example", "m", {{"thinking", std::string("Adaptive")}})->thinking, "");
  EXPECT_EQ(Make("https://api.anthropic.com", "m", {{"thinking", std::string("adaptive")}})->thinking, "adaptive");
  // No thinking mode is given, so the effort "high" turns adaptive on; "enabled" on the next line
  // is on the list of efforts that do not.
  EXPECT_EQ(Make("https://api.anthropic.com", "m", {{"effort", std::string("high")}})->thinking, "adaptive");
  EXPECT_EQ(Make("https://api.anthropic.com", "m", {{"effort", std::string("enabled")}})->thinking, "");
  // Declaring the protocol gives a gateway the same treatment as Anthropic's host. Spaces and
  // capitals in the value do not matter.
  EXPECT_EQ(Make("https://gw.example", "m",
                 {{"effort", std::string("high")}, {"reasoning_protocol", std::string(" Anthropic ")}})
                ->thinking,
            "adaptive");

  struct Budget {
    std::string base;
    Extra extra;
    int64_t want;
  };
  // On DeepSeek's host thinking counts as on unless it is switched off, so no settings give 32768
  // and "OFF", lowercased first, gives 16384. A plain gateway needs an explicit sign such as
  // effort "enabled" to leave 16384. On Anthropic's host effort "low" implies adaptive, hence
  // 32768. An explicit limit must be an integer: the string "99" is ignored.
  const Budget budgets[] = {
      {"https://api.deepseek.com/anthropic", {{"effort", std::string("max")}}, 65536},
      {"https://api.deepseek.com/anthropic", {{"thinking", std::string("disabled")}}, 16384},
      {"https://api.deepseek.com/anthropic", {{"effort", std::string("OFF")}}, 16384},
      {"https://api.deepseek.com/anthropic", {}, 32768},
      {"https://gw.example", {}, 16384},
      {"https://gw.example", {{"effort", std::string("enabled")}}, 32768},
      {"https://api.anthropic.com", {{"effort", std::string("low")}}, 32768},
      // a declared DeepSeek protocol on another host keeps the plain-host budget
      {"https://gw.example", {{"reasoning_protocol", std::string("deepseek")}}, 16384},
      {"https://gw.example", {{"max_output_tokens", int64_t{1234}}}, 1234},
      {"https://gw.example", {{"max_output_tokens", 77}}, 77},
      {"https://gw.example", {{"max_output_tokens", std::string("99")}}, 16384},
  };
  for (const auto& b : budgets) EXPECT_EQ(Make(b.base, "m", b.extra)->OutputBudget(), b.want) << b.base;

  // On DeepSeek's host the flag alone is not enough; the model must take images too, and its name
  // matches in mixed case. Other hosts follow the flag.
  EXPECT_FALSE(Make("https://api.deepseek.com", "deepseek-v4-flash", {{"vision", true}})->vision);
  EXPECT_TRUE(Make("https://api.deepseek.com", "DeepSeek-V4-Flash-Vision-Exp", {{"vision", true}})->vision);
  EXPECT_TRUE(Make("https://gw.example", "m", {{"vision", true}})->vision);
  // A string is not a bool, so the setting reads as absent and vision stays off.
  EXPECT_FALSE(Make("https://gw.example", "m", {{"vision", std::string("true")}})->vision);

  // Three names are reserved whatever their case, one is blank, and only X-Team survives, with
  // name and value trimmed.
  std::map<std::string, std::string> headers = {
      {"AUTHORIZATION", "x"}, {"Anthropic-Version", "1"}, {"  ", "blank"}, {" X-Team ", "  blue "}, {"accept", "y"}};
  auto h = Make("https://gw.example", "m", {{"headers", headers}});
  ASSERT_TRUE(h->headers);
  EXPECT_EQ(*h->headers, (std::map<std::string, std::string>{{"X-Team", "blue"}}));
  // When the only header is reserved, the result is no map at all rather than an empty one.
  EXPECT_FALSE(
      Make("https://gw.example", "m", {{"headers", std::map<std::string, std::string>{{"x-api-key", "k"}}}})->headers);
}

TEST(AnthropicNewTest, Policies) {
  // The name carries spaces to show that the identity trims it. Effort "high" does not bring in
  // adaptive here, because the host lacks the Anthropic contract.
  auto ds = Make("https://api.deepseek.com/anthropic", "deepseek-v4-pro", {{"effort", std::string("high")}}, " ds ");
  EXPECT_TRUE(ds->RequiresToolCallReasoning());
  EXPECT_TRUE(WarnOnMissingToolCallReasoning(ds.get()));
  std::string want;
  // The empty sixth part is the unset thinking mode. It leaves two NULs in a row before "high", so
  // the expected string has six separators for seven parts.
  for (std::string part : {"anthropic", "ds", "https://api.deepseek.com/anthropic/v1/messages", "deepseek-v4-pro",
                           "deepseek-anthropic", "", "high"}) {
    if (!want.empty()) want.push_back('\0');
    want += part;
  }
  EXPECT_EQ(ds->MissingToolCallReasoningWarningIdentity(), want);
  // Effort "disabled" lifts the requirement even on DeepSeek's host, and a plain gateway never has
  // it.
  EXPECT_FALSE(
      Make("https://api.deepseek.com", "m", {{"effort", std::string("disabled")}})->RequiresToolCallReasoning());
  EXPECT_FALSE(Make("https://gw.example", "m")->RequiresToolCallReasoning());
  EXPECT_FALSE(Make("https://gw.example", "m")->SharesContextWindow());
}

TEST(AnthropicBodyTest, GatewayMarksSystemAndLastMessage) {
  auto c = Make("https://gw.example", "m");
  Request r;
  // The empty system message is dropped, so the cache mark lands on "sys". Because system text
  // exists, the tool gets no mark. The space inside the schema is gone from the expected body, as
  // raw JSON is written compactly.
  r.Messages = {M("system", "sys"), M("system", ""), M("user", "hi")};
  r.Tools = {ToolSchema{"read", "Reads.", R"({"type": "object"})"}};
  r.Temperature = 0.3;  // never sent outside the DeepSeek contract
  EXPECT_EQ(
      Body(*c, r),
      R"({"model":"m","max_tokens":16384,"system":[{"type":"text","text":"sys","cache_control":{"type":"ephemeral"}}],)"
      R"("messages":[{"role":"user","content":[{"type":"text","text":"hi","cache_control":{"type":"ephemeral"}}]}],)"
      R"("tools":[{"name":"read","description":"Reads.","input_schema":{"type":"object"}}],"stream":true})"
      "\n");
}

TEST(AnthropicBodyTest, DeepSeekContract) {
  // Effort "medium" is sent as "high", and the budget is the 32768 of a DeepSeek host with
  // thinking on.
  auto c = Make("https://api.deepseek.com/anthropic", "deepseek-v4-flash", {{"effort", std::string("medium")}});
  Request r;
  Message a = M("assistant");
  a.ReasoningContent = "r";
  a.ToolCalls = {Call("c1", "read", "")};
  // The tool result and "next" are both user blocks and share one message. The empty arguments
  // become {}, the empty output becomes "(no output)", the unsigned reasoning is replayed because
  // the turn called a tool, and no cache mark appears.
  r.Messages = {M("user", "q"), a, Tool("c1", ""), M("user", "next")};
  r.Temperature = 0.5;
  EXPECT_EQ(
      Body(*c, r),
      R"({"model":"deepseek-v4-flash","max_tokens":32768,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"q"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"r"},{"type":"tool_use","id":"c1","name":"read","input":{}}]},)"
      R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"(no output)"},{"type":"text","text":"next"}]}],)j"
      R"("temperature":0.5,"thinking":{"type":"enabled"},"output_config":{"effort":"high"},"stream":true})"
      "\n");
}

TEST(AnthropicBodyTest, NativeAdaptiveReplaysSignedReasoning) {
  // The empty base means Anthropic's own host, where effort "high" brings adaptive thinking and a
  // budget of 65536.
  auto c = Make("", "claude-x", {{"effort", std::string("high")}});
  Request r;
  Message a = M("assistant", "a");
  a.ReasoningContent = "r";
  a.ReasoningSignature = "s";
  Message unsigned_call = M("assistant");
  // Reasoning without a signature cannot be replayed under adaptive thinking, so "lost" must not
  // appear in the body and only the tool call remains.
  unsigned_call.ReasoningContent = "lost";
  unsigned_call.ToolCalls = {Call("c9", "ls", "{}")};
  r.Messages = {M("user", "q"), a, M("user", "again"), unsigned_call, Tool("c9", "x")};
  RequestHint hint;
  EXPECT_EQ(
      Body(*c, r, &hint),
      R"({"model":"claude-x","max_tokens":65536,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"q"}]},)"
      R"({"role":"assistant","content":[{"type":"thinking","thinking":"r","signature":"s"},{"type":"text","text":"a"}]},)"
      R"({"role":"user","content":[{"type":"text","text":"again"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c9","name":"ls","input":{}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c9","content":"x","cache_control":{"type":"ephemeral"}}]}],)"
      R"("thinking":{"type":"adaptive","display":"summarized"},"output_config":{"effort":"high"},"stream":true})"
      "\n");
  EXPECT_EQ(hint, "") << "Anthropic's own host drops unsigned reasoning without a hint";
}

TEST(AnthropicBodyTest, WebSearchToolAndDroppedReasoningHint) {
  // No thinking mode is set on this gateway, so the reasoning of the tool-calling turn is left out
  // and the hint has to say so.
  auto c = Make("https://gw.example", "m", {{"web_search", true}});
  Request r;
  Message a = M("assistant");
  a.ReasoningContent = "r";
  a.ToolCalls = {Call("c1", "read", R"({"a": 1})")};
  r.Messages = {M("user", "u"), a, Tool("c1", "out")};
  // A tool with neither description nor parameters: the description is omitted and the empty
  // object schema filled in. It follows the web search entry, and as the last tool it takes the
  // cache mark because there is no system text.
  r.Tools = {ToolSchema{"t1", "", ""}};
  RequestHint hint;
  EXPECT_EQ(
      Body(*c, r, &hint),
      R"({"model":"m","max_tokens":16384,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"u"}]},)"
      R"({"role":"assistant","content":[{"type":"tool_use","id":"c1","name":"read","input":{"a":1}}]},)"
      R"({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":"out","cache_control":{"type":"ephemeral"}}]}],)"
      R"("tools":[{"type":"web_search_20250305","name":"web_search"},)"
      R"({"name":"t1","input_schema":{"type":"object","properties":{}},"cache_control":{"type":"ephemeral"}}],"stream":true})"
      "\n");
  EXPECT_EQ(hint, kHintDroppedToolCallReasoning);
}

TEST(AnthropicBodyTest, ImagesMergingAndEmptyMessages) {
  auto c = Make("https://gw.example", "m", {{"vision", true}});
  Request r;
  Message u = M("user", "look");
  // Only the data URL becomes an image block; the https link is skipped.
  u.Images = {"data:image/png;base64,AAA", "https://example.com/x.png"};
  Message t = Tool("c1", "");
  t.Images = {"data:image/jpeg;base64,BBB"};
  Message image_only = M("user");
  image_only.Images = {"data:image/gif;base64,CCC"};
  // The four assistant messages collapse into one with three blocks, the empty one adding nothing.
  // The tool result and the image-only message after it form one user message, whose last block,
  // the GIF, takes the cache mark. The JPEG stays nested inside the tool result, after its
  // placeholder text.
  r.Messages = {u,
                M("assistant", "one"),
                M("assistant", "two"),
                M("assistant"),
                [] {
                  Message a = M("assistant");
                  a.ToolCalls = {Call("c1", "shot", "")};
                  return a;
                }(),
                t,
                image_only};
  EXPECT_EQ(
      Body(*c, r),
      R"({"model":"m","max_tokens":16384,"messages":[)"
      R"({"role":"user","content":[{"type":"text","text":"look"},{"type":"image","source":{"type":"base64","media_type":"image/png","data":"AAA"}}]},)"
      R"({"role":"assistant","content":[{"type":"text","text":"one"},{"type":"text","text":"two"},{"type":"tool_use","id":"c1","name":"shot","input":{}}]},)"
      R"j({"role":"user","content":[{"type":"tool_result","tool_use_id":"c1","content":[{"type":"text","text":"(no output)"},)j"
      R"({"type":"image","source":{"type":"base64","media_type":"image/jpeg","data":"BBB"}}]},)"
      R"({"type":"image","source":{"type":"base64","media_type":"image/gif","data":"CCC"},"cache_control":{"type":"ephemeral"}}]}],"stream":true})"
      "\n");
  // Without vision no image goes out at all.
  auto blind = Make("https://gw.example", "m");
  // The same request through a client without vision: images on user messages and on tool results
  // are both left out.
  std::string body = Body(*blind, r);
  EXPECT_EQ(body.find("\"image\""), std::string::npos);
}

TEST(AnthropicBodyTest, ThinkingAndEffortForms) {
  struct Case {
    std::string base;
    std::string model;
    Extra extra;
    std::string want;  // the tail after "messages"
  };
  const std::string ds = "https://api.deepseek.com/anthropic";
  // On DeepSeek's host "auto" has no mapping, so no effort is sent; "xhigh" and "low" depend on
  // the model, and "Claude-Opus-5" matches the pro mapping despite its capitals. On a gateway
  // "adaptive" is never sent: as an effort it is ignored, and as a thinking mode it is cleared,
  // leaving effort "disabled" to decide. Anthropic's host sends adaptive without output_config
  // when no effort is set.
  const Case cases[] = {
      {ds, "deepseek-v4-flash", {{"effort", std::string("auto")}}, R"("thinking":{"type":"enabled"},"stream":true})"},
      {ds,
       "deepseek-v4-flash",
       {{"effort", std::string("disabled")}, {"thinking", std::string("enabled")}},
       R"("thinking":{"type":"disabled"},"stream":true})"},
      {ds,
       "deepseek-v4-flash",
       {{"thinking", std::string("disabled")}},
       R"("thinking":{"type":"disabled"},"stream":true})"},
      {ds,
       "deepseek-v4-flash",
       {{"effort", std::string("xhigh")}},
       R"("thinking":{"type":"enabled"},"output_config":{"effort":"high"},"stream":true})"},
      {ds,
       "deepseek-v4-pro",
       {{"effort", std::string("xhigh")}},
       R"("thinking":{"type":"enabled"},"output_config":{"effort":"max"},"stream":true})"},
      {ds,
       "Claude-Opus-5",
       {{"effort", std::string("low")}},
       R"("thinking":{"type":"enabled"},"output_config":{"effort":"high"},"stream":true})"},
      {ds,
       "deepseek-v4-flash",
       {{"effort", std::string("low")}},
       R"("thinking":{"type":"enabled"},"output_config":{"effort":"low"},"stream":true})"},
      {"https://gw.example", "m", {{"effort", std::string("adaptive")}}, R"("stream":true})"},
      {"https://gw.example",
       "m",
       {{"thinking", std::string("enabled")}},
       R"("thinking":{"type":"enabled"},"stream":true})"},
      {"https://gw.example",
       "m",
       {{"thinking", std::string("adaptive")}, {"effort", std::string("disabled")}},
       R"("thinking":{"type":"disabled"},"stream":true})"},
      {"https://api.anthropic.com",
       "m",
       {{"thinking", std::string("adaptive")}},
       R"("thinking":{"type":"adaptive","display":"summarized"},"stream":true})"},
  };
  Request r;
  r.Messages = {M("user", "q")};
  for (const auto& c : cases) {
    auto cl = Make(c.base, c.model, c.extra);
    std::string body = Body(*cl, r);
    // These four characters close the content list, the only message and the messages list, then
    // the comma. The request has no tools or temperature, so whatever follows is the thinking
    // part, if there is one, and the stream flag.
    size_t at = body.find("]}],");
    ASSERT_NE(at, std::string::npos) << body;
    // Skipping the four matched characters leaves the tail alone; the added newline is the one
    // buildRequest appends.
    EXPECT_EQ(body.substr(at + 4), c.want + "\n") << c.model;
  }
}

TEST(AnthropicBodyTest, MiMoSchemasAreRewrittenForDraft202012) {
  auto c = Make("https://api.xiaomimimo.com/anthropic", "mimo", {});
  Request r;
  r.Messages = {M("user", "q")};
  // The schema uses the older tuple form, an array under "items". The rewrite turns it into
  // "prefixItems", and in the result "properties" comes before "type", so the expected text
  // differs from the input in order as well.
  r.Tools = {ToolSchema{"t", "d", R"({"type":"object","properties":{"p":{"items":[{"type":"string"}]}}})"}};
  std::string body = Body(*c, r);
  EXPECT_NE(body.find(R"("input_schema":{"properties":{"p":{"prefixItems":[{"type":"string"}]}},"type":"object"})"),
            std::string::npos)
      << body;
}

}  // namespace
}  // namespace qm::provider::anthropic
