/*
 * Checks how provider entries are judged when settings are absent, contradictory or odd, and how
 * protocol names are looked up and merged. Most tests build a bare entry with the shared helper,
 * change a few fields and compare the answers with a table of cases. The case tables put
 * neighbouring inputs side by side, such as the same host with and without a port, so that a rule
 * made too loose or too strict fails on a named row. Several answers are asserted together,
 * because what an entry declares, can do and will use may differ.
 */
#include "config/catalog/catalog_capability.h"

#include <gtest/gtest.h>

#include "config/catalog/catalog_protocol.h"

namespace qm::config {
namespace {

using Names = std::vector<std::string>;

// Fills just the name, kind, URL and model; the remaining fields keep their defaults, so an answer
// depends on what the test itself sets.
ProviderEntry entry(std::string kind, std::string baseURL, std::string model = "") {
  ProviderEntry e;
  e.Name = "p";
  e.Kind = std::move(kind);
  e.BaseURL = std::move(baseURL);
  e.Model = std::move(model);
  return e;
}

TEST(ProtocolTable, LookupsFamiliesAndMerges) {
  auto openai = ProtocolFor("  OpenAI ");
  ASSERT_TRUE(openai);
  EXPECT_EQ(*openai, (Protocol{"openai", "openai", false, true}));
  // An alias is found whatever its case and leads to the shared "responses" kind, while carrying
  // its own web search flag.
  auto alias = ProtocolFor("DashScope-Responses");
  ASSERT_TRUE(alias);
  EXPECT_EQ(alias->Kind, "responses");
  EXPECT_TRUE(alias->ServerWebSearch);
  EXPECT_FALSE(ProtocolFor("gemini"));

  // An alias is discovered as its whole family, which openai and responses share; anthropic stands
  // alone and an unknown name gives an empty list.
  EXPECT_EQ(ProtocolsDiscoveredAs("dashscope-responses"), (Names{"openai", "responses"}));
  EXPECT_EQ(ProtocolsDiscoveredAs("openai"), (Names{"openai", "responses"}));
  EXPECT_EQ(ProtocolsDiscoveredAs("anthropic"), (Names{"anthropic"}));
  EXPECT_EQ(ProtocolsDiscoveredAs("nope"), Names{});

  // An answer from the same family counts as a match. An unknown name on either side fails.
  EXPECT_TRUE(ProtocolAnswerMatches("responses", "openai"));
  EXPECT_FALSE(ProtocolAnswerMatches("anthropic", "openai"));
  EXPECT_FALSE(ProtocolAnswerMatches("nope", "openai"));
  EXPECT_FALSE(ProtocolAnswerMatches("openai", "nope"));

  // The result is the union over the models in the protocols' own order, not the input order:
  // anthropic is named first here but comes out last. "video" is no known protocol and adds
  // nothing.
  EXPECT_EQ(protocolsDeclaredByEndpointTypes({{"anthropic"}, {" RESPONSES ", "openai"}, {"video"}}),
            (Names{"openai", "responses", "anthropic"}));
  EXPECT_EQ(protocolsDeclaredByEndpointTypes({{}, {"video"}}), Names{});

  // With no second list the first is returned untouched, even with the unknown "zzz". Otherwise
  // the second list leads, and a member of the first is dropped when its family is already there,
  // as the DashScope alias is beside openai.
  EXPECT_EQ(mergeProtocolChoices({"anthropic"}, {}), (Names{"anthropic"}));
  EXPECT_EQ(mergeProtocolChoices({"zzz", "anthropic"}, {}), (Names{"zzz", "anthropic"}));
  EXPECT_EQ(mergeProtocolChoices({"anthropic"}, {"openai"}), (Names{"openai", "anthropic"}));
  EXPECT_EQ(mergeProtocolChoices({"dashscope-responses"}, {"openai"}), (Names{"openai"}));
}

TEST(ChatModels, ExclusionsByTokenAndSubstring) {
  // A blank id counts as no chat model, and the last two ids show that ":" and "_" separate words
  // just as "-" does.
  for (const char* id : {"text-embedding-3-large", "Qwen3-Reranker-8B", "whisper-1", "tts-1-hd",
                         "omni-moderation-latest", "dall-e-3", "  ", "paraformer:asr", "bge_embed_v2"}) {
    EXPECT_FALSE(IsLikelyChatModel(id)) << id;
  }
  // "embedder-chat" and "whisperer" start with excluded words but must pass, so a plain substring
  // search for "embed" or "whisper" would break this.
  for (const char* id : {"deepseek-v4-flash", "embedder-chat", "gpt-4o", "whisperer"}) {
    EXPECT_TRUE(IsLikelyChatModel(id)) << id;
  }
  ProviderEntry e = entry("openai", "https://x.example.com");
  // The kept name retains its spaces and capitals, since callers get it as written in the entry.
  e.Models = {"text-embedding-v4", " Chat-Model ", "rerank"};
  EXPECT_EQ(ChatModelList(e), (Names{" Chat-Model "}));
  // With no list the single model is judged by the same filter, so an embedding model yields an
  // empty list and not itself.
  e.Models.clear();
  e.Model = "embed";
  EXPECT_EQ(ChatModelList(e), Names{});
}

TEST(VisionModels, MarksAndInference) {
  for (const char* id :
       {"gpt-4o-mini", "qwen3-vl-plus", "mimo-v2.5", " MIMO-V2-OMNI ", "some/vision-pro", "multimodal-x"}) {
    EXPECT_TRUE(IsLikelyVisionModel(id)) << id;
  }
  // An audio mark outweighs an image mark, as in "qwen-audio-vl". "mimo-v2.5-pro" fails although
  // "mimo-v2.5" passes, so that name must not be matched as a prefix.
  for (const char* id : {"gpt-4o-audio-preview", "glm-5v-turbo", "", "qwen-audio-vl", "mimo-v2.5-pro"}) {
    EXPECT_FALSE(IsLikelyVisionModel(id)) << id;
  }
  // The second name repeats the first once trimmed, and the third has a vision mark but is an
  // embedding model, so one name remains.
  EXPECT_EQ(InferVisionModels({"qwen-vl-max", " qwen-vl-max", "text-embedding-v4-vision", "plain"}),
            (Names{"qwen-vl-max"}));
}

TEST(Vision, EntryAnswers) {
  struct Case {
    std::string name;
    ProviderEntry e;
    bool canConfigure, effective, declared;
  };
  // The flag counts as a declaration, yet this text model on DeepSeek's host can neither be
  // configured for images nor use them.
  ProviderEntry pro = entry("openai", "https://api.deepseek.com", "deepseek-v4-pro");
  pro.Vision = true;
  ProviderEntry visionExp = entry("anthropic", "https://api.deepseek.com/anthropic", "deepseek-v4-flash-vision-exp");
  // The listed name differs from the entry's model in case and outer spaces and must still match
  // it.
  visionExp.VisionModels = std::vector<std::string>{" DeepSeek-V4-Flash-Vision-Exp "};
  ProviderEntry overridden = entry("openai", "https://x.example.com", "m");
  overridden.Vision = true;
  // The override decides the effective answer, while the flag below it still counts as declared.
  overridden.visionOverride = false;
  ProviderEntry flag = entry("openai", "https://x.example.com", "m");
  flag.Vision = true;
  // The last row uses a model whose name looks like a vision model, yet the answer is no: the name
  // alone doesn't switch images on for an entry.
  const std::vector<Case> cases = {
      {"deepseek text model with vision on", pro, false, false, true},
      {"deepseek image model listed", visionExp, true, true, true},
      {"mimo on the api host", entry("openai", "https://api.xiaomimimo.com/v1", "mimo-v2.5"), true, true, true},
      {"mimo on the china token plan", entry(" OpenAI ", "https://token-plan-cn.xiaomimimo.com/v1", "mimo-v2-omni"),
       true, true, true},
      {"mimo on the singapore token plan", entry("openai", "https://token-plan-sgp.xiaomimimo.com/v1", "mimo-v2.5"),
       true, false, false},
      {"override beats the flag", overridden, true, false, true},
      {"flag alone", flag, true, true, true},
      {"nothing said", entry("openai", "https://x.example.com", "gpt-4o"), true, false, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CanConfigureVision(&c.e), c.canConfigure);
    EXPECT_EQ(EffectiveVision(&c.e), c.effective);
    EXPECT_EQ(VisionDeclared(&c.e), c.declared);
  }
  EXPECT_FALSE(CanConfigureVision(nullptr));
  EXPECT_FALSE(EffectiveVision(nullptr));
  // A blank model name is refused even though the entry's own flag is on.
  EXPECT_FALSE(HasVisionModel(&flag, " "));
}

TEST(Vision, FirstVisionModelRefResolvesEachConfiguredModel) {
  Config c;
  ProviderEntry text = entry("openai", "https://x.example.com");
  text.Name = "text";
  text.Models = {"a", "b"};
  ProviderEntry mixed = entry("openai", "https://y.example.com");
  mixed.Name = "mixed";
  mixed.Models = {"text-embedding-3", "plain", "seer"};
  mixed.VisionModels = std::vector<std::string>{"seer"};
  // A model override can give vision to a model of a provider without vision models.
  ProviderEntry over = entry("openai", "https://z.example.com");
  over.Name = "over";
  over.Models = {"eyes"};
  ProviderModelOverride o;
  o.Vision = true;
  over.ModelOverrides = {{"eyes", o}};
  // The first provider has no image model, and in "mixed" the embedding and plain models are
  // passed over, so the search stops at "seer" before reaching "over".
  c.Providers = {text, mixed, over};
  EXPECT_EQ(FirstVisionModelRef(&c), "mixed/seer");
  c.Providers = {text, over};
  EXPECT_EQ(FirstVisionModelRef(&c), "over/eyes");
  c.Providers = {text};
  EXPECT_EQ(FirstVisionModelRef(&c), "");
  EXPECT_EQ(FirstVisionModelRef(nullptr), "");
}

TEST(WebSearch, EndpointsAndDefaults) {
  struct Case {
    std::string name;
    ProviderEntry e;
    bool capable, effective;
  };
  // WebSearch has three states: on, off and unset. Rows without this helper leave it unset and so
  // test the default.
  auto ws = [](ProviderEntry e, bool on) {
    e.WebSearch = on;
    return e;
  };
  ProviderEntry goFlash = entry("anthropic", "https://opencode.ai/zen/go/", "deepseek-v4-flash");
  // The copy keeps the flash model in Model, but its list adds a second one, which is enough to
  // lose the capability.
  ProviderEntry goTwo = goFlash;
  goTwo.Models = {"deepseek-v4-flash", "deepseek-v4-pro"};
  // An explicit setting wins over detection for responses and anthropic entries, hence "explicit
  // on elsewhere" is effective without being capable. An openai entry stays off even when switched
  // on. The host must match exactly, over https, with no port, query or user info.
  const std::vector<Case> cases = {
      {"responses at deepseek's root", entry("responses", "https://api.deepseek.com/"), true, true},
      {"responses over plain http", entry("responses", "http://api.deepseek.com"), false, false},
      {"responses with a port", entry("responses", "https://api.deepseek.com:443"), false, false},
      {"responses with a query", entry("responses", "https://api.deepseek.com/?a=1"), false, false},
      {"responses with user info", entry("responses", "https://u@api.deepseek.com"), false, false},
      {"anthropic on deepseek's path", entry("anthropic", "https://API.DeepSeek.com/anthropic"), true, true},
      {"anthropic on deepseek's root", entry("anthropic", "https://api.deepseek.com"), false, false},
      {"alias kind is not the official endpoint", entry("dashscope-responses", "https://api.deepseek.com"), false,
       false},
      {"chat completions never", ws(entry("openai", "https://api.deepseek.com"), true), false, false},
      {"explicit off", ws(entry("responses", "https://api.deepseek.com"), false), true, false},
      {"explicit on elsewhere", ws(entry("anthropic", "https://x.example.com"), true), false, true},
      {"opencode go flash stays off by default", goFlash, true, false},
      {"opencode go flash switched on", ws(goFlash, true), true, true},
      {"opencode go with two models", goTwo, false, false},
      {"opencode go responses path", entry("responses", "https://opencode.ai/zen/go/v1", " DeepSeek-V4-Flash "), true,
       false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(HasServerWebSearchCapability(&c.e), c.capable);
    EXPECT_EQ(EffectiveWebSearch(&c.e), c.effective);
  }
  EXPECT_FALSE(EffectiveWebSearch(nullptr));
}

TEST(ContextWindow, EntryThenModelTable) {
  // The model is found in spite of its capitals and on a host that isn't its vendor's.
  ProviderEntry e = entry("openai", "https://x.example.com", "DeepSeek-V4-Pro");
  EXPECT_EQ(ResolvedContextWindow(&e), std::optional<int64_t>(1000000));
  applyModelCapabilities(&e);
  EXPECT_EQ(e.ContextWindow, 1000000);
  // A window already set is kept, even one far smaller than the model's.
  e.ContextWindow = 4096;
  applyModelCapabilities(&e);
  EXPECT_EQ(e.ContextWindow, 4096);
  // A recognised model may still have no window to report, and the same DeepSeek model that
  // resolved above gives none under the anthropic kind.
  ProviderEntry gpt = entry("openai", "https://api.openai.com", "gpt-5.6-sol");
  EXPECT_FALSE(ResolvedContextWindow(&gpt));
  ProviderEntry anth = entry("anthropic", "https://x.example.com", "deepseek-v4-pro");
  EXPECT_FALSE(ResolvedContextWindow(&anth));
  EXPECT_FALSE(ResolvedContextWindow(nullptr));
  applyModelCapabilities(nullptr);
}

TEST(CacheTTL, ByMinutesThenHost) {
  struct Case {
    std::string url;
    int64_t minutes;
    Duration want;
  };
  // A nonzero minute count wins over the host, so 60 gives one hour on both hosts.
  // "notanthropic.com" guards the domain check against matching a bare suffix, and an unreadable
  // URL falls back to 24 hours.
  const std::vector<Case> cases = {
      {"https://api.anthropic.com", 0, std::chrono::minutes(5)},
      {"https://eu.anthropic.com", 0, std::chrono::minutes(5)},
      {"https://dashscope.aliyuncs.com/compatible-mode/v1", 0, std::chrono::minutes(5)},
      {"https://coding.dashscope.aliyuncs.com/v1", 0, std::chrono::minutes(5)},
      {"https://dashscope-intl.aliyuncs.com/compatible-mode/v1", 0, std::chrono::minutes(5)},
      {"https://api.deepseek.com", 0, std::chrono::hours(24)},
      {"https://notanthropic.com", 0, std::chrono::hours(24)},
      {"::not a url", 0, std::chrono::hours(24)},
      {"https://api.anthropic.com", 60, std::chrono::hours(1)},
      {"https://api.deepseek.com", 60, std::chrono::hours(1)},
  };
  for (const Case& c : cases) {
    ProviderEntry e = entry("anthropic", c.url);
    e.CacheTTLMinutes = c.minutes;
    EXPECT_EQ(EffectiveCacheTTL(e), c.want) << c.url << " " << c.minutes;
  }
}

TEST(ThinkingParams, SwitchAndReport) {
  ProviderEntry e = entry("openai", "https://x.example.com");
  EXPECT_TRUE(SendsThinkingParams(&e));
  SetThinkingParams(&e, false);
  EXPECT_EQ(e.ReasoningProtocol, "none");
  EXPECT_FALSE(SendsThinkingParams(&e));
  e.ReasoningProtocol = " NONE ";
  EXPECT_FALSE(SendsThinkingParams(&e));
  // Switching on clears a stored "none" in any spelling, here " NONE ", and below leaves a real
  // protocol such as "deepseek" alone.
  SetThinkingParams(&e, true);
  EXPECT_EQ(e.ReasoningProtocol, "");
  e.ReasoningProtocol = "deepseek";
  SetThinkingParams(&e, true);
  EXPECT_EQ(e.ReasoningProtocol, "deepseek");
  ProviderEntry resp = entry("responses", "https://x.example.com");
  resp.ReasoningProtocol = "none";
  EXPECT_TRUE(SendsThinkingParams(&resp));  // this protocol has no thinking parameters to switch off
  EXPECT_TRUE(SendsThinkingParams(nullptr));
  // Has no assertion: the call passes by returning without touching the null entry.
  SetThinkingParams(nullptr, false);
}

}  // namespace
}  // namespace qm::config
