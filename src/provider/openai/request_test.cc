/*
 * Checks the JSON bodies that buildRequest and buildRequestWithPrefix make from a client and a
 * conversation. Small makers put together the client and the messages, Build encodes them and
 * parses the result back, and the tests compare the parsed body, or the raw text where escapes and
 * key order matter. The first tests cover message shapes, images, reasoning replay, vendor fields,
 * extra fields and the prefix message. The last ones take a stored conversation and require the
 * same bytes whether it is shared as it is or first projected and copied, here and in the
 * Responses adapter. None of the tests opens a stream.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netclient/proxy.h"
#include "provider/normalize.h"
#include "provider/openai/openai.h"
#include "provider/responses/responses.h"
#include "provider/test_print.h"

namespace qm::provider::openai {
namespace {

using Json = nlohmann::json;

// Uses emplace for the proxy entry, so a "proxy_spec" the caller put in extra would win over the
// "off" set here. If NewClient fails, the test records the error and gets a null pointer.
std::shared_ptr<client> Make(std::string base, std::string model, Extra extra = {}) {
  Config cfg;
  cfg.Name = "p";
  cfg.BaseURL = std::move(base);
  cfg.Model = std::move(model);
  extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  cfg.Extra = std::move(extra);
  auto c = NewClient(cfg);
  EXPECT_TRUE(c) << c.error();
  return c ? *c : nullptr;
}

Message Msg(std::string role, std::string content) {
  Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// Takes the calls as (id, name) pairs and gives them all the arguments "{}". With an empty list
// the result is a plain assistant message, which the first test uses as its last message.
Message CallMsg(std::string content, std::string reasoning, std::vector<std::pair<std::string, std::string>> calls) {
  Message m = Msg("assistant", std::move(content));
  m.ReasoningContent = std::move(reasoning);
  for (auto& [id, name] : calls) {
    ToolCall tc;
    tc.ID = id;
    tc.Name = name;
    tc.Arguments = "{}";
    m.ToolCalls.push_back(tc);
  }
  return m;
}

// The id has to equal the id of a call in an earlier CallMsg: that pairing is how an empty name
// gets filled in the body.
Message ResultMsg(std::string id, std::string name, std::string content, std::vector<std::string> images = {}) {
  Message m = Msg("tool", std::move(content));
  m.ToolCallID = std::move(id);
  m.Name = std::move(name);
  m.Images = std::move(images);
  return m;
}

// The body is for lookups. The raw text is kept beside it because parsing undoes escapes and Json
// sorts its keys, so neither can be checked on the parsed form.
struct Built {
  Json body;
  std::string hint;
  std::string text;
};

Built Build(const client& c, const Request& r) {
  auto b = buildRequest(c, r);
  EXPECT_TRUE(b) << b.error();
  if (!b) return {};
  // The encoded body ends with a line feed. Json::parse accepts it as trailing white space.
  EXPECT_TRUE(b->json.ends_with("\n"));
  return {Json::parse(b->json), b->reasoningHint, b->json};
}

constexpr const char* kGeneric = "https://gateway.example.com/v1";
constexpr const char* kDeepSeek = "https://api.deepseek.com";

TEST(OpenAIRequest, MessagesContentToolsAndKeyOrder) {
  auto c = Make(kGeneric, "m");
  Request r;
  // These cover text with HTML characters, a call that has reasoning but no text, a result without
  // a name, and an assistant message with nothing in it.
  r.Messages = {Msg("system", "sys <&>"), Msg("user", "hi"), CallMsg("", "why", {{"call_1", "read"}}),
                ResultMsg("call_1", "", "out"), CallMsg("", "", {})};
  r.Tools = {ToolSchema{"read", "Reads.", R"({"type":"object","properties":{"p":{"type":"string"}}})"},
             ToolSchema{"noop", "", ""}};
  r.Temperature = 0.5;
  Built b = Build(*c, r);
  EXPECT_EQ(b.hint, "dropped_tool_call_reasoning") << "a generic provider drops tool-call reasoning";
  EXPECT_NE(b.text.find(R"("content":"sys \u003c\u0026\u003e")"), std::string::npos) << b.text;
  const Json& m = b.body["messages"];
  ASSERT_EQ(m.size(), 5u);
  // An assistant message with calls and no text sends null content. Without calls it sends an
  // empty string, as m[4] shows below.
  EXPECT_TRUE(m[2]["content"].is_null());
  EXPECT_FALSE(m[2].contains("reasoning_content"));
  EXPECT_EQ(m[2]["tool_calls"][0],
            Json::parse(R"({"id":"call_1","type":"function","function":{"name":"read","arguments":"{}"}})"));
  // The result was made with an empty name. "read" comes from the call in m[2] that has the same
  // id.
  EXPECT_EQ(m[3], Json::parse(R"({"role":"tool","content":"out","tool_call_id":"call_1","name":"read"})"));
  EXPECT_EQ(m[4], Json::parse(R"({"role":"assistant","content":""})"));
  // The name travels on every tool message, also when no call named it.
  Request orphanless;
  // Here the call has no name either, so the lookup finds nothing to fill in and the key is still
  // sent, as an empty string.
  orphanless.Messages = {CallMsg("", "", {{"z", ""}}), ResultMsg("z", "", "r")};
  EXPECT_EQ(Build(*c, orphanless).body["messages"][1]["name"], "");
  // A tool without a schema is sent with an object schema that has no properties, and its empty
  // description is left out.
  EXPECT_EQ(b.body["tools"][1]["function"]["parameters"], Json::parse(R"({"properties":{},"type":"object"})"));
  EXPECT_FALSE(b.body["tools"][1]["function"].contains("description"));
  EXPECT_EQ(b.body["stream_options"], Json::parse(R"({"include_usage":true})"));
  EXPECT_EQ(b.body["temperature"], 0.5);
  EXPECT_FALSE(b.body.contains("max_tokens"));
  EXPECT_FALSE(b.body.contains("thinking"));
  // Fields in their fixed order.
  std::vector<std::string> keys;
  // ordered_json keeps the keys as they stand in the text, where Json would list them
  // alphabetically.
  nlohmann::ordered_json ordered = nlohmann::ordered_json::parse(b.text);
  for (auto& [k, v] : ordered.items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"model", "messages", "tools", "stream", "stream_options", "temperature"}));
}

// Tool messages keep plain text content. Their images are collected over a run of results and
// follow as one user message after the last result of the run, so nothing comes between the
// results of one assistant message.
TEST(OpenAIRequest, ToolImagesAreFlushedAsOneUserMessage) {
  auto c = Make(kGeneric, "m", {{"vision", true}, {"vision_detail", std::string("low")}});
  Request r;
  // With no text, the content array holds just the image part and no empty text part.
  Message u = Msg("user", "");
  u.Images = {"data:image/png;base64,AAA"};
  r.Messages = {u,
                CallMsg("", "", {{"a", "shot"}, {"b", "shot"}}),
                ResultMsg("a", "shot", "one", {"img1"}),
                ResultMsg("b", "shot", "two", {"img2", "img3"}),
                Msg("assistant", "seen"),
                CallMsg("", "", {{"c", "shot"}}),
                ResultMsg("c", "shot", "three", {"img4"})};
  Built b = Build(*c, r);
  const Json& m = b.body["messages"];
  // Seven messages become nine: user, calls a and b, results "one" and "two", images 1 to 3 at
  // index 4, "seen", call c, result "three", and image 4 at index 8.
  ASSERT_EQ(m.size(), 9u) << m.dump(1);
  EXPECT_EQ(m[0]["content"],
            Json::parse(R"([{"type":"image_url","image_url":{"url":"data:image/png;base64,AAA","detail":"low"}}])"));
  EXPECT_EQ(m[2]["content"], "one");
  // Checks the fixed text part at index 0, then collects the image URLs from index 1 on, in order.
  auto images = [](const Json& msg) {
    std::vector<std::string> out;
    EXPECT_EQ(msg["role"], "user");
    EXPECT_EQ(msg["content"][0],
              Json::parse(R"({"type":"text","text":"Images returned by the preceding tool call(s):"})"));
    for (size_t i = 1; i < msg["content"].size(); ++i) out.push_back(msg["content"][i]["image_url"]["url"]);
    return out;
  };
  EXPECT_EQ(images(m[4]), (std::vector<std::string>{"img1", "img2", "img3"}));
  EXPECT_EQ(m[5]["content"], "seen");
  // No message follows the last result, so this covers the flush at the end of the list.
  EXPECT_EQ(images(m[8]), (std::vector<std::string>{"img4"}));

  // A client made without the vision option drops the images and sends the content as a plain
  // string, not as an array of parts.
  auto blind = Make(kGeneric, "m");
  Message seen = Msg("user", "look");
  seen.Images = {"data:image/png;base64,AAA"};
  r.Messages = {seen};
  EXPECT_EQ(Build(*blind, r).body["messages"][0]["content"], "look");
}

// The same four messages go to three hosts. Message 1 has a tool call and empty reasoning, message
// 3 has the reasoning "plain" and no call. The first host gets the field on message 1 and not on
// 3, the second on both, the third just on message 3, where it is not empty.
TEST(OpenAIRequest, ReasoningReplayByFamily) {
  Request r;
  r.Messages = {Msg("user", "q"), CallMsg("", "", {{"x", "t"}}), ResultMsg("x", "t", "r"), Msg("assistant", "done")};
  r.Messages[3].ReasoningContent = "plain";
  auto ds = Make(kDeepSeek, "deepseek-v4-pro");
  Built b = Build(*ds, r);
  EXPECT_EQ(b.body["messages"][1]["reasoning_content"], "") << "DeepSeek replays even empty reasoning on tool calls";
  EXPECT_FALSE(b.body["messages"][3].contains("reasoning_content"));
  // Message 3 lost its reasoning, yet the hint stays empty: in these tests it appears when
  // reasoning is dropped from a message that has a tool call.
  EXPECT_EQ(b.hint, "");

  auto kimi = Make("https://api.moonshot.ai/v1", "kimi-k3");
  b = Build(*kimi, r);
  EXPECT_EQ(b.body["messages"][1]["reasoning_content"], "");
  EXPECT_EQ(b.body["messages"][3]["reasoning_content"], "plain");

  auto glm = Make("https://open.bigmodel.cn/api/paas/v4", "glm-5");
  b = Build(*glm, r);
  EXPECT_FALSE(b.body["messages"][1].contains("reasoning_content"));
  EXPECT_EQ(b.body["messages"][3]["reasoning_content"], "plain");
}

TEST(OpenAIRequest, VendorFieldsCapAndEffort) {
  struct Case {
    std::string what;
    std::string base;
    std::string model;
    // Options for the client. Two cases set thinking to "disabled" and effort to "enabled" at
    // once: the zhipu body then follows thinking, the longcat body follows effort.
    Extra extra;
    // Goes into the request. With 0 the cap comes from max_output_tokens if that is set (900 and
    // 50 below), and otherwise the deepseek cases get 65536 with thinking on and 16384 with it
    // off. The zhipu and longcat cases get no cap with 0, and neither does the generic case with
    // -1.
    int64_t max_tokens;
    std::string expect;  // the fields after "stream_options", as JSON
  };
  const std::vector<Case> cases = {
      {"deepseek auto budget",
       kDeepSeek,
       "deepseek-v4-pro",
       {},
       0,
       R"({"max_tokens":65536,"reasoning_effort":"high","thinking":{"type":"enabled"}})"},
      {"deepseek thinking off",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"thinking", std::string("disabled")}},
       0,
       R"({"max_tokens":16384,"thinking":{"type":"disabled"}})"},
      {"openai host",
       "https://api.openai.com/v1",
       "gpt-x",
       {{"effort", std::string("low")}, {"max_output_tokens", int64_t{900}}},
       0,
       R"({"max_completion_tokens":900,"reasoning_effort":"low"})"},
      {"minimax", "https://api.minimax.io/v1", "m", {}, 100, R"({"max_tokens":100,"thinking":{"type":"adaptive"}})"},
      {"zhipu switch",
       "https://open.bigmodel.cn/api/paas/v4",
       "glm",
       {{"thinking", std::string("disabled")}, {"effort", std::string("enabled")}},
       0,
       R"({"thinking":{"type":"disabled"}})"},
      {"longcat effort first",
       "https://api.longcat.chat/openai",
       "m",
       {{"thinking", std::string("disabled")}, {"effort", std::string("enabled")}},
       0,
       R"({"thinking":{"type":"enabled"}})"},
      {"generic switch",
       kGeneric,
       "m",
       {{"thinking", std::string("enabled")}, {"effort", std::string("medium")}},
       -1,
       R"({"reasoning_effort":"medium","thinking":{"type":"enabled"}})"},
      {"kimi k3",
       "https://api.moonshot.ai/v1",
       "kimi-k3",
       {{"max_output_tokens", int64_t{50}}},
       0,
       R"({"max_completion_tokens":50,"reasoning_effort":"max"})"},
  };
  // The expected string is compared with a dump of ordered JSON, so a changed order of the vendor
  // fields fails the case too.
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto cl = Make(c.base, c.model, c.extra);
    ASSERT_TRUE(cl);
    Request r;
    r.Messages = {Msg("user", "q")};
    r.MaxTokens = c.max_tokens;
    // The expected body for this case has no temperature, so setting one shows that the adapter
    // leaves it out for this model.
    if (c.what == "kimi k3") r.Temperature = 0.3;
    nlohmann::ordered_json body = nlohmann::ordered_json::parse(Build(*cl, r).text);
    nlohmann::ordered_json rest = nlohmann::ordered_json::object();
    bool after = false;
    for (auto& [k, v] : body.items()) {
      if (after) rest[k] = v;
      // Set after the copy above, so that "stream_options" itself stays out of the rest.
      if (k == "stream_options") after = true;
    }
    EXPECT_EQ(rest.dump(), c.expect);
  }
}

TEST(OpenAIRequest, ExtraBodyAddsOnlyFieldsTheAdapterLeaves) {
  // "model" clashes with a field the adapter writes and must lose. The values are given both as
  // Json and as a plain string, and both have to be encoded.
  std::map<std::string, std::any> extra_body = {{"model", Json("evil")},
                                                {"top_p", Json(0.9)},
                                                {"response_format", Json::parse(R"({"type":"json_object"})")},
                                                {"n", std::string("2")}};
  auto c = Make(kGeneric, "m", {{"extra_body", extra_body}});
  Request r;
  r.Messages = {Msg("user", "q")};
  Built b = Build(*c, r);
  EXPECT_EQ(b.body["model"], "m");
  EXPECT_EQ(b.body["top_p"], 0.9);
  EXPECT_EQ(b.body["n"], "2");
  EXPECT_EQ(b.body["response_format"]["type"], "json_object");

  auto kimi = Make("https://api.moonshot.ai/v1", "kimi-k3", {{"extra_body", extra_body}});
  Built k = Build(*kimi, r);
  // The same extra fields give another result here: this model's sampling fields top_p and n are
  // held back, while response_format still passes.
  EXPECT_FALSE(k.body.contains("top_p"));
  EXPECT_FALSE(k.body.contains("n"));
  EXPECT_TRUE(k.body.contains("response_format"));

  // A float held in std::any cannot be turned into JSON here, so the build returns an error that
  // starts with the client's name.
  auto bad = Make(kGeneric, "m", {{"extra_body", std::map<std::string, std::any>{{"x", std::any(3.5f)}}}});
  auto fail = buildRequest(*bad, r);
  ASSERT_FALSE(fail);
  EXPECT_TRUE(fail.error().Message().starts_with("p: marshal request: ")) << fail.error();
}

TEST(OpenAIRequest, PrefixMessageEndsTheList) {
  auto c = Make(kDeepSeek, "deepseek-v4-pro");
  Request r;
  r.Messages = {Msg("user", "q")};
  // The second member is an optional. A value, as here, is sent as reasoning_content; nullopt, as
  // in the second half of the test, leaves the key out. Empty content is sent in both forms.
  prefixMessage p{"so far", std::string("thought")};
  auto b = buildRequestWithPrefix(*c, r, &p);
  ASSERT_TRUE(b);
  Json body = Json::parse(b->json);
  EXPECT_EQ(body["messages"].back(),
            Json::parse(R"({"role":"assistant","content":"so far","prefix":true,"reasoning_content":"thought"})"));
  prefixMessage empty{"", std::nullopt};
  b = buildRequestWithPrefix(*c, r, &empty);
  EXPECT_EQ(Json::parse(b->json)["messages"].back(), Json::parse(R"({"role":"assistant","content":"","prefix":true})"));
}

// A stored conversation carrying every local record a model never sees.
std::vector<Message> StoredWithLocalRecords() {
  std::vector<Message> v;
  Message sys = Msg("system", "be brief <and> \"exact\"");
  v.push_back(sys);
  Message user = Msg("user", "fix\tthe parser\n");
  user.RawContent = "fix the parser (as typed)";
  user.Edited = true;
  user.Original = "fix it";
  user.Images = {"data:image/png;base64,AAAA"};
  v.push_back(user);
  Message call = CallMsg("", "looking", {{"c1", "bash"}, {"c2", "read_file"}});
  DecisionReceipt receipt;
  receipt.ID = "r1";
  receipt.Kind = "tool";
  receipt.Tool = "bash";
  receipt.Outcome = "allowed";
  call.DecisionReceipt = receipt;
  receipt.ID = "r2";
  receipt.Outcome = "asked";
  // The list holds an empty optional beside a real receipt, so code that walks it has to cope with
  // both.
  call.DecisionReceipts = {receipt, std::nullopt};
  MemoryCitation cited;
  cited.ID = "m1";
  cited.Source = "notes.md";
  cited.LineStart = 1;
  call.MemoryCitations = {cited};
  call.WorkDurationMs = 1200;
  v.push_back(call);
  Message ran = ResultMsg("c1", "bash", "ok\n\u00e9");
  ToolExecution x;
  x.Kind = "shell";
  x.Shell = "bash";
  x.ExitCode = 0;
  x.OutputTail = "ok";
  ran.ToolExecution = x;
  v.push_back(ran);
  v.push_back(ResultMsg("c2", "read_file", "1\tint main() {}", {"data:image/png;base64,BBBB"}));
  Message answer = Msg("assistant", "done & dusted");
  InterruptedTurnRecovery rec;
  rec.DroppedPartialText = true;
  answer.InterruptedTurn = rec;
  v.push_back(answer);
  int64_t t = 1700000000000;
  // The six messages get the times 1700000000000 to 1700000000005. None is zero, so a time that
  // slipped into the body would make it differ from the copy, whose times are cleared.
  for (auto& m : v) m.CreatedAt = t++;
  return v;
}

// The model's view as a request used to carry it: projected, times cleared.
std::vector<Message> ProjectedCopy(const std::vector<Message>& in) {
  auto projected = ModelMessages(in);
  // When ModelMessages returns nothing there was no projection to make, and the input is used as
  // it is.
  std::vector<Message> out = projected ? *projected : in;
  for (auto& m : out) m.CreatedAt = 0;
  return out;
}

TEST(OpenAIRequest, AListSentAsStoredEncodesAsItsModelView) {
  const std::vector<Message> stored = StoredWithLocalRecords();
  // A precondition: if the list needed a projection, comparing the shared form with the copy would
  // prove nothing.
  ASSERT_TRUE(SentAsStored(stored));
  Request shared;
  // Wrapping a shared pointer makes the request refer to the list instead of owning a copy. The
  // next line checks that it really took this form.
  shared.Messages = MessageList(std::make_shared<const std::vector<Message>>(stored));
  ASSERT_TRUE(shared.Messages.Shared());
  Request copied;
  copied.Messages = ProjectedCopy(stored);
  // Three hosts and three models give nine clients, since host and model both steer reasoning and
  // vendor fields. Vision is on so that the images are compared as well.
  for (const char* base : {kGeneric, kDeepSeek, "https://api.moonshot.ai/v1"}) {
    for (const char* model : {"gpt-4o", "deepseek-v4-pro", "kimi-k3"}) {
      SCOPED_TRACE(std::string(base) + " " + model);
      auto c = Make(base, model, {{"vision", true}});
      EXPECT_EQ(Build(*c, shared).text, Build(*c, copied).text);
    }
  }
  // The same two requests go through the Responses adapter, which has its own encoder and must
  // agree byte for byte too.
  responses::Config cfg;
  cfg.Name = "r";
  cfg.Model = "m";
  cfg.APIKey = "k";
  cfg.BaseURL = kGeneric;
  cfg.Proxy = netclient::ProxySpec{.mode = "off"};
  auto r = responses::New(cfg);
  ASSERT_TRUE(r) << r.error();
  auto a = responses::buildRequestBody(**r, shared);
  auto b = responses::buildRequestBody(**r, copied);
  ASSERT_TRUE(a && b);
  EXPECT_EQ(a->json, b->json);
}

TEST(OpenAIRequest, OnlyLocalOnlyOrProviderContentKeepAListFromBeingSentAsStored) {
  std::vector<Message> v = StoredWithLocalRecords();
  EXPECT_TRUE(SentAsStored(v));
  // Each copy changes one field of a list that passes as a whole, so the field alone is what turns
  // the answer to false.
  auto local = v;
  local[3].LocalOnly = true;
  EXPECT_FALSE(SentAsStored(local));
  auto older = v;
  older[4].ProviderContent = "the older form";
  EXPECT_FALSE(SentAsStored(older));
}

}  // namespace
}  // namespace qm::provider::openai
