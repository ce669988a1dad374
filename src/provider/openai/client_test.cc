/*
 * Constructs clients from small configurations and inspects the resulting fields and policy
 * answers, without sending a request. Make supplies the common setup and hands over to NewClient,
 * so each test names only the settings it cares about. The largest test is a table of effort
 * settings per vendor family, checked after validation or by exact error text. The others cover
 * construction errors, URLs, headers, output budgets, vision, per-request overrides and
 * registration.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "netclient/proxy.h"
#include "provider/openai/openai.h"
#include "provider/test_print.h"
#include "text/strings.h"

namespace qm::provider::openai {
namespace {

using Json = nlohmann::json;
using namespace std::string_literals;
using Strings = std::vector<std::string>;

// Goes through NewClient instead of New, because the tests read fields of the concrete client.
Result<std::shared_ptr<client>> Make(std::string base, std::string model, Extra extra = {}, std::string name = "p") {
  Config cfg;
  cfg.Name = std::move(name);
  cfg.BaseURL = std::move(base);
  cfg.Model = std::move(model);
  // Keeps clients independent of any proxy set up on the machine. emplace does not overwrite, so a
  // proxy_spec passed in by the caller is kept.
  extra.emplace("proxy_spec", netclient::ProxySpec{.mode = "off"});
  cfg.Extra = std::move(extra);
  return NewClient(cfg);
}

constexpr const char* kDeepSeek = "https://api.deepseek.com";
// Matches none of the vendor hosts, so cases on it get the generic rules unless a protocol or
// model name says otherwise.
constexpr const char* kGeneric = "https://gateway.example.com/v1";

TEST(OpenAIClient, EffortByFamily) {
  // When error is set, effort, thinking and vocabulary are not looked at and stay blank in the
  // table.
  struct Case {
    std::string what;
    std::string base;
    std::string model;
    Extra extra;
    std::string effort;    // after validation
    std::string thinking;  // after validation
    Strings vocabulary;
    std::string error;  // when construction fails
  };
  // The cases pin down which rule wins. Thinking "disabled" with effort "max" ends as disabled
  // with no effort and no vocabulary. "low" on DeepSeek needs the flash model, in any letter case,
  // or a list that names it. A list of just "auto" is no list, so "max" still becomes "high".
  // Protocol "openai" on the DeepSeek host gives generic rules, while the unknown "weird" leaves
  // the MiniMax host rules in force.
  const std::vector<Case> cases = {
      {"deepseek default", kDeepSeek, "deepseek-v4-pro", {}, "high", "", {"high", "max"}, ""},
      {"deepseek off is unset",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string("off")}},
       "high",
       "",
       {"high", "max"},
       ""},
      {"deepseek disabled",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string(" Disabled ")}},
       "",
       "disabled",
       {},
       ""},
      {"deepseek switch off",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"thinking", std::string("disabled")}, {"effort", std::string("max")}},
       "",
       "disabled",
       {},
       ""},
      {"deepseek low on flash",
       kDeepSeek,
       "DeepSeek-V4-Flash",
       {{"effort", std::string("low")}},
       "low",
       "",
       {"high", "max", "low"},
       ""},
      {"deepseek low elsewhere",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string("low")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses DeepSeek thinking; effort low requires deepseek-v4-flash or explicit "
       "supported_efforts"},
      {"deepseek low listed",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string("low")}, {"supported_efforts", Strings{"low", "high", "disabled"}}},
       "low",
       "",
       {"low", "high"},
       ""},
      {"deepseek disabled unlisted",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string("disabled")}, {"supported_efforts", Strings{"high"}}},
       "",
       "",
       {},
       "openai: provider \"p\": effort \"disabled\" is not listed in supported_efforts: [high]"},
      {"deepseek medium",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"effort", std::string("medium")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses DeepSeek thinking; effort must be low, high, max, or disabled"},
      {"minimax",
       "https://api.minimax.io/v1",
       "m",
       {{"effort", std::string("high")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses MiniMax thinking; effort must be adaptive or disabled"},
      {"zhipu",
       "https://open.bigmodel.cn/api/paas/v4",
       "glm-5",
       {{"effort", std::string("enabled")}},
       "enabled",
       "",
       {},
       ""},
      {"zhipu by protocol",
       kGeneric,
       "glm-5",
       {{"reasoning_protocol", std::string("GLM")}, {"effort", std::string("high")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses Zhipu thinking; effort must be enabled or disabled"},
      {"longcat",
       "https://api.longcat.chat/openai",
       "m",
       {{"effort", std::string("max")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses LongCat thinking; effort must be enabled or disabled"},
      {"ollama xhigh",
       "https://ollama.com/v1",
       "m",
       {{"effort", std::string("xhigh")}},
       "max",
       "",
       {"low", "medium", "high", "max"},
       ""},
      {"ollama none",
       "https://ollama.com/v1",
       "m",
       {{"effort", std::string("none")}},
       "",
       "",
       {"low", "medium", "high", "max"},
       ""},
      {"ollama bad",
       "https://ollama.com/v1",
       "m",
       {{"effort", std::string("extreme")}},
       "",
       "",
       {},
       "openai: provider \"p\" uses Ollama Cloud thinking; effort must be none, low, medium, high, or max"},
      {"generic max", kGeneric, "m", {{"effort", std::string("max")}}, "high", "", {"low", "medium", "high"}, ""},
      {"generic auto", kGeneric, "m", {{"effort", std::string("AUTO")}}, "", "", {}, ""},
      {"generic xhigh",
       kGeneric,
       "m",
       {{"effort", std::string("xhigh")}},
       "",
       "",
       {},
       "openai: provider \"p\": effort must be low, medium, or high"},
      {"only auto is no list",
       kGeneric,
       "m",
       {{"effort", std::string("max")}, {"supported_efforts", Strings{"auto"}}},
       "high",
       "",
       {"low", "medium", "high"},
       ""},
      {"explicit list keeps depths",
       kGeneric,
       "m",
       {{"effort", std::string("xhigh")}, {"supported_efforts", Strings{"off", "xhigh", "High"}}},
       "xhigh",
       "",
       {"xhigh", "High"},
       ""},
      {"kimi k3 medium",
       "https://api.moonshot.ai/v1",
       " KIMI-K3 ",
       {{"effort", std::string("medium")}},
       "",
       "",
       {},
       "openai: provider \"p\": effort \"medium\" is not listed in supported_efforts: [low high max]"},
      {"kimi k3 by protocol",
       kGeneric,
       "m",
       {{"reasoning_protocol", std::string("kimi-k3")}, {"effort", std::string("high")}},
       "high",
       "",
       {"low", "high", "max"},
       ""},
      {"protocol none",
       kDeepSeek,
       "deepseek-v4-pro",
       {{"reasoning_protocol", std::string("none")}, {"effort", std::string("bogus")}},
       "",
       "",
       {},
       ""},
      {"openai protocol on deepseek is generic",
       kDeepSeek,
       "m",
       {{"reasoning_protocol", std::string("openai")}, {"effort", std::string("max")}},
       "high",
       "",
       {"low", "medium", "high"},
       ""},
      {"unknown protocol keeps host rules",
       "https://api.minimax.io/v1",
       "m",
       {{"reasoning_protocol", std::string("weird")}, {"effort", std::string("adaptive")}},
       "adaptive",
       "",
       {},
       ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    auto got = Make(c.base, c.model, c.extra);
    if (!c.error.empty()) {
      ASSERT_FALSE(got);
      // The whole text is compared, so rewording a message in validateEffort means changing the
      // table as well.
      EXPECT_EQ(got.error().Message(), c.error);
      continue;
    }
    ASSERT_TRUE(got) << got.error();
    EXPECT_EQ((*got)->effort, c.effort);
    EXPECT_EQ((*got)->thinkingType, c.thinking);
    // Order and spelling count: the flash model appends "low" after "high" and "max", and a
    // configured "High" keeps its capital.
    EXPECT_EQ((*got)->requestEfforts, c.vocabulary);
  }
}

TEST(OpenAIClient, ConstructionErrorsNameTheProvider) {
  EXPECT_EQ(Make("", "m").error().Message(), "openai: base_url is required for provider \"p\"");
  EXPECT_EQ(Make(kGeneric, "").error().Message(), "openai: model is required for provider \"p\"");
  // With no name, the effort error falls back to the kind, hence "openai" in quotes where the
  // other messages have "p".
  auto unnamed = Make(kGeneric, "m", {{"effort", std::string("xhigh")}}, "");
  ASSERT_FALSE(unnamed);
  EXPECT_EQ(unnamed.error().Message(), "openai: provider \"openai\": effort must be low, medium, or high");
  Config cfg{.Name = "p", .BaseURL = kGeneric, .Model = "m", .APIKey = "", .APIKeyFunc = {}, .Extra = {}};
  // A custom proxy with no further settings makes building the HTTP client fail, which is the last
  // step of NewClient that can return an error.
  cfg.Extra["proxy_spec"] = netclient::ProxySpec{.mode = "custom"};
  auto bad = NewClient(cfg);
  ASSERT_FALSE(bad);
  // Only the prefix added by NewClient is checked, as the rest of the text comes from the network
  // code.
  EXPECT_TRUE(bad.error().Message().starts_with("openai: network: ")) << bad.error();
}

TEST(OpenAIClient, URLsHeadersBudgetAndPolicies) {
  // The slash at the end of the base URL must not show up doubled in the chat URL or remain in the
  // warning identity below.
  auto ds =
      Make("https://api.deepseek.com/", "deepseek-v4-pro",
           {{"headers",
             std::map<std::string, std::string>{{"Authorization", "x"}, {" X-Org ", " o "}, {"content-type", "y"}}},
            {"extra_body", std::map<std::string, std::any>{{" STREAM ", Json(false)}, {"top_k", Json(5)}}}});
  ASSERT_TRUE(ds) << ds.error();
  const client& c = **ds;
  EXPECT_EQ(c.chatURL, "https://api.deepseek.com/chat/completions");
  EXPECT_EQ(c.prefixChatURL, "https://api.deepseek.com/beta/chat/completions");
  ASSERT_TRUE(c.headers);
  // Authorization and content-type are removed whatever their letter case, while X-Org survives
  // with the spaces trimmed from name and value.
  EXPECT_EQ(*c.headers, (std::map<std::string, std::string>{{"X-Org", "o"}}));
  ASSERT_TRUE(c.extraBody);
  // " STREAM " is recognised as a reserved name despite its case and spaces, which leaves top_k
  // alone.
  EXPECT_EQ(c.extraBody->size(), 1u);
  EXPECT_TRUE(c.extraBody->contains("top_k"));
  EXPECT_TRUE(c.autoMaxOutput);
  // No effort was configured, so validation filled in "high", and the budget is worked out from
  // that value.
  EXPECT_EQ(c.maxOutputTokens, 65536);
  EXPECT_TRUE(c.RequiresToolCallReasoning());
  EXPECT_TRUE(c.WarnOnMissingToolCallReasoning());
  EXPECT_TRUE(c.SharesContextWindow());
  // The two NULs in a row mark the empty thinking type between "deepseek" and "high". The s suffix
  // is needed because a plain literal would end at the first NUL.
  EXPECT_EQ(c.MissingToolCallReasoningWarningIdentity(),
            "openai\0p\0https://api.deepseek.com\0deepseek-v4-pro\0deepseek\0\0high"s);

  // With both set, request_url wins. Its outer spaces go but its final slash stays, whereas
  // chat_url further down loses both of its slashes.
  auto req_url = Make(kGeneric, "m",
                      {{"request_url", std::string(" https://x.example/v1/chat/ ")},
                       {"chat_url", std::string("https://y.example/chat/")}});
  ASSERT_TRUE(req_url);
  EXPECT_EQ((*req_url)->chatURL, "https://x.example/v1/chat/");
  EXPECT_EQ((*req_url)->prefixChatURL, "");
  auto chat_url = Make(kGeneric, "m", {{"chat_url", std::string("https://y.example/chat//")}});
  EXPECT_EQ((*chat_url)->chatURL, "https://y.example/chat");

  // A fractional token limit does not count as a configured one, so the automatic budget still
  // applies.
  auto generic_on_ds =
      Make(kDeepSeek, "m", {{"reasoning_protocol", std::string("openai")}, {"max_output_tokens", 2.5}});
  ASSERT_TRUE(generic_on_ds);
  EXPECT_FALSE((*generic_on_ds)->deepseek);
  EXPECT_TRUE((*generic_on_ds)->autoMaxOutput) << "the automatic budget follows the host";
  // Generic rules leave the effort empty, which gives 32768 where the "high" default above gave
  // 65536.
  EXPECT_EQ((*generic_on_ds)->maxOutputTokens, 32768);

  // An explicit 0 behaves like no limit at all. With thinking off the automatic budget falls to
  // 16384.
  auto off =
      Make(kDeepSeek, "deepseek-v4-pro", {{"effort", std::string("disabled")}, {"max_output_tokens", int64_t{0}}});
  EXPECT_EQ((*off)->maxOutputTokens, 16384);
  // Holds because validation turned the effort "disabled" into the thinking type, which is what
  // this policy reads.
  EXPECT_FALSE((*off)->RequiresToolCallReasoning());

  // Zhipu keeps "disabled" as the effort and leaves the thinking type empty, so the answer depends
  // on the fallback from one to the other.
  auto zhipu = Make("https://api.z.ai/api/paas/v4", "glm-5", {{"effort", std::string("disabled")}});
  EXPECT_FALSE((*zhipu)->RequiresReasoningRoundTrip());
  // With neither value set, thinking counts as on.
  auto zhipu_on = Make("https://api.z.ai/api/paas/v4", "glm-5");
  EXPECT_TRUE((*zhipu_on)->RequiresReasoningRoundTrip());
  auto kimi = Make("https://api.moonshot.cn/v1", "kimi-k3");
  EXPECT_TRUE((*kimi)->RequiresReasoningRoundTrip());
  EXPECT_FALSE((*kimi)->deepseek);

  // The model refuses images, so vision ends up false although it was requested. The detail is
  // settled separately: "original" is kept in lower case because the host is DeepSeek.
  auto vision_ds = Make(kDeepSeek, "deepseek-v4-pro", {{"vision", true}, {"vision_detail", std::string("ORIGINAL")}});
  EXPECT_FALSE((*vision_ds)->vision);
  EXPECT_EQ((*vision_ds)->visionDetail, "original");
  // The reverse case: vision needs no model check on this host, but "original" is not accepted and
  // the detail stays empty.
  auto vision_other = Make(kGeneric, "m", {{"vision", true}, {"vision_detail", std::string("original")}});
  EXPECT_TRUE((*vision_other)->vision);
  EXPECT_EQ((*vision_other)->visionDetail, "");
}

TEST(OpenAIClient, RequestEffortOverrideOnlyPicksADepth) {
  // "none" is stored as an empty effort, yet the four depths remain available to single requests.
  auto ollama = Make("https://ollama.com/v1", "m", {{"effort", std::string("none")}});
  ASSERT_TRUE(ollama);
  Request r;
  EXPECT_EQ((*ollama)->requestEffort(r), "");
  for (std::string o : {"low", " MEDIUM ", "high", "max"}) {
    r.EffortOverride = o;
    // The override comes back trimmed and in lower case, so " MEDIUM " yields "medium".
    EXPECT_EQ((*ollama)->requestEffort(r), std::string(text::TrimSpace(text::ToLower(o))));
  }
  // A switch is not a depth, so it cannot turn thinking off for one request; the configured
  // effort, empty here, is returned.
  r.EffortOverride = "disabled";
  EXPECT_EQ((*ollama)->requestEffort(r), "");
  // "low" joins the DeepSeek vocabulary only for the flash model or through a configured list, so
  // the default "high" stands.
  auto ds = Make(kDeepSeek, "deepseek-v4-pro");
  r.EffortOverride = "low";
  EXPECT_EQ((*ds)->requestEffort(r), "high") << "not in the vocabulary: ignored";
}

TEST(OpenAIClient, RegisteredUnderItsKind) {
  // Registers explicitly instead of relying on another test having done so; a repeated call adds
  // nothing.
  RegisterKind();
  auto kinds = Kinds();
  EXPECT_NE(std::find(kinds.begin(), kinds.end(), "openai"), kinds.end());
}

}  // namespace
}  // namespace qm::provider::openai
