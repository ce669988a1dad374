#include "config/catalog/catalog_presets.h"

#include <gtest/gtest.h>

#include <set>

#include "config/catalog/catalog_capability.h"
#include "config/catalog/catalog_effort.h"
#include "url/url.h"

namespace qm::config {
namespace {

using Names = std::vector<std::string>;

ProviderEntry presetEntry(std::string_view id) {
  auto p = CuratedProviderPreset(id);
  EXPECT_TRUE(p) << id;
  if (!p) return {};
  EXPECT_EQ(p->Entries.size(), 1u);
  return p->Entries.front();
}

TEST(CuratedPresets, TableShapeAndOrder) {
  const Names want = {"deepseek-anthropic",
                      "longcat-openai",
                      "longcat-anthropic",
                      "token-rhythm",
                      "kimi-cn",
                      "kimi-global",
                      "kimi-coding-plan",
                      "mimo-api",
                      "mimo-anthropic",
                      "mimo-token-plan-cn",
                      "mimo-token-plan-cn-anthropic",
                      "mimo-token-plan-sgp",
                      "mimo-token-plan-sgp-anthropic",
                      "mimo-token-plan-ams",
                      "mimo-token-plan-ams-anthropic",
                      "minimax-cn-api",
                      "minimax-global-api",
                      "minimax-cn-anthropic",
                      "minimax-global-anthropic",
                      "deepseek-responses",
                      "glm-cn",
                      "zai-global",
                      "glm-coding-plan-cn",
                      "glm-coding-plan-cn-anthropic",
                      "zai-coding-plan-global",
                      "zai-coding-plan-global-anthropic",
                      "opencode-go",
                      "opencode-go-anthropic",
                      "opencode-go-deepseek-anthropic",
                      "opencode-go-deepseek-responses",
                      "opencode-zen-anthropic",
                      "qwen-cn",
                      "qwen-global",
                      "qwen-coding-plan-cn",
                      "qwen-coding-plan-cn-anthropic",
                      "qwen-coding-plan-global",
                      "qwen-coding-plan-global-anthropic",
                      "stepfun",
                      "stepfun-anthropic",
                      "novita",
                      "gmi",
                      "vercel-ai-gateway",
                      "huggingface",
                      "nvidia",
                      "kilocode",
                      "ollama-cloud"};
  Names got;
  for (const ProviderPreset& p : curatedProviderPresets()) {
    got.push_back(p.ID);
    SCOPED_TRACE(p.ID);
    ASSERT_EQ(p.Entries.size(), 1u);
    const ProviderEntry& e = p.Entries.front();
    EXPECT_EQ(e.Name, p.ID);
    EXPECT_EQ(e.APIKeyEnv, p.KeyEnv);
    EXPECT_FALSE(p.Label.empty());
    EXPECT_FALSE(p.Description.empty());
    EXPECT_TRUE(e.PresetID.empty());  // the table's own entries carry no stamp
    EXPECT_EQ(e.PresetVersion, 0);
    auto u = url::Parse(e.BaseURL);
    ASSERT_TRUE(u);
    EXPECT_EQ(u->scheme, "https");
    ASSERT_FALSE(e.Models.empty());
    // The default model is one of the listed ones, and so is every vision model.
    EXPECT_NE(std::find(e.Models.begin(), e.Models.end(), e.Model), e.Models.end());
    for (const std::string& v : e.VisionModelList()) {
      EXPECT_NE(std::find(e.Models.begin(), e.Models.end(), v), e.Models.end()) << v;
    }
  }
  EXPECT_EQ(got, want);
}

TEST(CuratedPresets, EndpointsAndListSizes) {
  struct Row {
    std::string id, baseURL, keyEnv;
    int64_t window;
    size_t models, vision, overrides;
  };
  const std::vector<Row> rows = {
      {"deepseek-anthropic", "https://api.deepseek.com/anthropic", "DEEPSEEK_API_KEY", 1000000, 2, 0, 2},
      {"longcat-openai", "https://api.longcat.chat/openai/v1", "LONGCAT_API_KEY", 1048576, 1, 0, 0},
      {"longcat-anthropic", "https://api.longcat.chat/anthropic", "LONGCAT_API_KEY", 1048576, 1, 0, 0},
      {"token-rhythm", "https://api.tokenrhythm.com/v1", "TOKEN_RHYTHM_API_KEY", 1000000, 14, 3, 12},
      {"kimi-cn", "https://api.moonshot.cn/v1", "KIMI_API_KEY", 262144, 5, 5, 1},
      {"kimi-global", "https://api.moonshot.ai/v1", "MOONSHOT_API_KEY", 262144, 5, 5, 1},
      {"kimi-coding-plan", "https://api.kimi.com/coding/", "KIMI_CODING_API_KEY", 262144, 1, 1, 0},
      {"mimo-api", "https://api.xiaomimimo.com/v1", "MIMO_API_KEY", 1048576, 2, 1, 0},
      {"mimo-token-plan-ams-anthropic", "https://token-plan-ams.xiaomimimo.com/anthropic", "MIMO_TOKEN_PLAN_API_KEY",
       1048576, 2, 1, 0},
      {"minimax-cn-api", "https://api.minimaxi.com/v1", "MINIMAX_API_KEY", 1048576, 3, 1, 0},
      {"minimax-cn-anthropic", "https://api.minimaxi.com/anthropic", "MINIMAX_PLAN_API_KEY", 1048576, 3, 1, 0},
      {"minimax-global-anthropic", "https://api.minimax.io/anthropic", "MINIMAX_API_KEY", 1048576, 3, 1, 0},
      {"deepseek-responses", "https://api.deepseek.com", "DEEPSEEK_API_KEY", 1000000, 1, 0, 0},
      {"glm-cn", "https://open.bigmodel.cn/api/paas/v4", "GLM_API_KEY", 1000000, 12, 1, 0},
      {"zai-coding-plan-global", "https://api.z.ai/api/coding/paas/v4", "ZAI_CODING_API_KEY", 1000000, 4, 0, 0},
      {"glm-coding-plan-cn-anthropic", "https://open.bigmodel.cn/api/anthropic", "GLM_PLAN_API_KEY", 1000000, 6, 0, 0},
      {"opencode-go", "https://opencode.ai/zen/go/v1", "OPENCODE_GO_API_KEY", 128000, 9, 1, 5},
      {"opencode-go-anthropic", "https://opencode.ai/zen/go", "OPENCODE_GO_API_KEY", 262144, 6, 2, 0},
      {"opencode-go-deepseek-anthropic", "https://opencode.ai/zen/go", "OPENCODE_GO_API_KEY", 262144, 1, 0, 0},
      {"opencode-zen-anthropic", "https://opencode.ai/zen", "OPENCODE_API_KEY", 262144, 6, 3, 0},
      {"qwen-cn", "https://dashscope.aliyuncs.com/compatible-mode/v1", "QWEN_API_KEY", 1000000, 11, 4, 6},
      {"qwen-coding-plan-cn-anthropic", "https://coding.dashscope.aliyuncs.com/apps/anthropic", "QWEN_CODING_API_KEY",
       1000000, 10, 4, 6},
      {"stepfun-anthropic", "https://api.stepfun.com/step_plan", "STEPFUN_API_KEY", 0, 3, 0, 0},
      {"novita", "https://api.novita.ai/openai/v1", "NOVITA_API_KEY", 0, 8, 0, 0},
      {"gmi", "https://api.gmi-serving.com/v1", "GMI_API_KEY", 0, 6, 0, 0},
      {"vercel-ai-gateway", "https://ai-gateway.vercel.sh", "AI_GATEWAY_API_KEY", 1000000, 7, 5, 0},
      {"huggingface", "https://router.huggingface.co/v1", "HF_TOKEN", 0, 3, 0, 0},
      {"nvidia", "https://integrate.api.nvidia.com/v1", "NVIDIA_API_KEY", 0, 5, 0, 0},
      {"kilocode", "https://api.kilocode.ai/api/gateway", "KILOCODE_API_KEY", 0, 1, 0, 0},
      {"ollama-cloud", "https://ollama.com/v1", "OLLAMA_API_KEY", 0, 7, 0, 0},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.id);
    const ProviderEntry e = presetEntry(r.id);
    EXPECT_EQ(e.BaseURL, r.baseURL);
    EXPECT_EQ(e.APIKeyEnv, r.keyEnv);
    EXPECT_EQ(e.ContextWindow, r.window);
    EXPECT_EQ(e.Models.size(), r.models);
    EXPECT_EQ(e.VisionModelList().size(), r.vision);
    EXPECT_EQ(e.ModelOverrides.size(), r.overrides);
  }
}

TEST(CuratedPresets, LookupStampsAndCopies) {
  auto p = CuratedProviderPreset("  KIMI-Coding-Plan ");
  ASSERT_TRUE(p);
  EXPECT_EQ(p->ID, "kimi-coding-plan");
  EXPECT_EQ(p->Label, "Kimi Coding Plan");
  const ProviderEntry& e = p->Entries.front();
  EXPECT_EQ(e.PresetID, "kimi-coding-plan");
  EXPECT_EQ(e.PresetVersion, 1);
  EXPECT_EQ(e.Kind, "anthropic");
  EXPECT_EQ(e.BaseURL, "https://api.kimi.com/coding/");
  EXPECT_EQ(e.Thinking, "adaptive");
  EXPECT_EQ(e.Headers, (StringMap{{"User-Agent", "claude-code/0.1.0"}}));
  EXPECT_FALSE(CuratedProviderPreset("kimi"));
  EXPECT_FALSE(CuratedProviderPreset(""));

  // Changes to a copy never reach the table or the next copy.
  auto first = CuratedProviderPreset("token-rhythm");
  ASSERT_TRUE(first);
  ProviderEntry& tr = first->Entries.front();
  tr.Headers["X-Mine"] = "1";
  tr.ModelOverrides.at("glm-5.1").SupportedEfforts->push_back("max");
  tr.ModelOverrides.erase("kimi-k2.5");
  tr.Models.push_back("extra");
  auto minimax = CuratedProviderPreset("minimax-cn-api");
  ASSERT_TRUE(minimax);
  minimax->Entries.front().ExtraBody["reasoning_split"] = false;
  minimax->Entries.front().ExtraBody["more"] = nlohmann::json::array({1});

  const ProviderEntry again = presetEntry("token-rhythm");
  EXPECT_TRUE(again.Headers.empty());
  EXPECT_EQ(again.ModelOverrides.at("glm-5.1").SupportedEfforts, (std::optional<Names>{{"enabled", "disabled"}}));
  EXPECT_EQ(again.ModelOverrides.count("kimi-k2.5"), 1u);
  EXPECT_EQ(again.Models.size(), 14u);
  const ProviderEntry mm = presetEntry("minimax-cn-api");
  EXPECT_EQ(mm.ExtraBody, (std::map<std::string, nlohmann::json>{{"reasoning_split", true}}));
}

TEST(CuratedPresets, EntriesCarryTheirSettings) {
  const ProviderEntry resp = presetEntry("opencode-go-deepseek-responses");
  EXPECT_EQ(resp.Kind, "responses");
  EXPECT_EQ(resp.ResponsesMode, "stateless");
  EXPECT_EQ(resp.WebSearch, std::optional<bool>(true));
  EXPECT_EQ(resp.BaseURL, "https://opencode.ai/zen/go/v1");
  EXPECT_EQ(resp.ContextWindow, 128000);
  EXPECT_TRUE(HasServerWebSearchCapability(&resp));
  EXPECT_TRUE(EffectiveWebSearch(&resp));

  const ProviderEntry kimi = presetEntry("kimi-cn");
  EXPECT_EQ(kimi.ReasoningProtocol, "none");
  EXPECT_EQ(kimi.BalanceURL, "https://api.moonshot.cn/v1/users/me/balance");
  const ProviderModelOverride& k3 = kimi.ModelOverrides.at("kimi-k3");
  EXPECT_EQ(k3.ReasoningProtocol, "openai");
  EXPECT_EQ(k3.SupportedEfforts, (std::optional<Names>{{"low", "high", "max"}}));
  EXPECT_EQ(k3.DefaultEffort, "max");
  EXPECT_EQ(k3.ContextWindow, 1048576);
  EXPECT_EQ(kimi.VisionModels, kimi.Models);
  EXPECT_EQ(presetEntry("kimi-global").BaseURL, "https://api.moonshot.ai/v1");

  const ProviderEntry ds = presetEntry("deepseek-anthropic");
  EXPECT_EQ(ds.Thinking, "enabled");
  EXPECT_EQ(ds.BalanceURL, "https://api.deepseek.com/user/balance");
  EXPECT_EQ(ds.Prices.size(), 3u);
  EXPECT_EQ(ds.Prices.at("deepseek-v4-pro"), (Pricing{0.022, 0.66, 1.98, "$"}));
  EXPECT_EQ(ds.ModelOverrides.at("deepseek-v4-flash").SupportedEfforts,
            (std::optional<Names>{{"disabled", "low", "high", "max"}}));
  EXPECT_TRUE(EffectiveWebSearch(&ds));

  const ProviderEntry dsr = presetEntry("deepseek-responses");
  EXPECT_EQ(dsr.BaseURL, "https://api.deepseek.com");
  EXPECT_EQ(dsr.Price, std::optional<Pricing>(Pricing{0.007, 0.22, 0.66, "$"}));
  EXPECT_TRUE(dsr.Prices.empty());
  EXPECT_EQ(dsr.SupportedEfforts, (Names{"low", "high", "max"}));

  const ProviderEntry lc = presetEntry("longcat-anthropic");
  EXPECT_EQ(lc.ModelsURL, "https://api.longcat.chat/anthropic/v1/models");
  EXPECT_TRUE(lc.AuthHeader);
  EXPECT_EQ(lc.Prices.at("LongCat-2.0"), (Pricing{0.04, 2.0, 8.0, "¥"}));
  EXPECT_EQ(presetEntry("longcat-openai").ModelsURL, "https://api.longcat.chat/openai/v1/models");

  const ProviderEntry mimo = presetEntry("mimo-token-plan-sgp-anthropic");
  EXPECT_FALSE(mimo.NoProxy);
  EXPECT_EQ(mimo.Thinking, "adaptive");
  EXPECT_EQ(mimo.Prices.at("mimo-v2.5-pro"), (Pricing{0.025, 3.0, 6.0, "¥"}));
  EXPECT_TRUE(presetEntry("mimo-token-plan-cn").NoProxy);

  // Six equal but separate copies of the Qwen context set.
  const ProviderEntry qwen = presetEntry("qwen-coding-plan-global-anthropic");
  EXPECT_EQ(qwen.ModelOverrides.at("MiniMax-M2.5").ContextWindow, 196608);
  const ProviderEntry qwenCN = presetEntry("qwen-cn");
  ASSERT_EQ(qwen.ModelOverrides.size(), 6u);
  ASSERT_EQ(qwenCN.ModelOverrides.size(), 6u);
  for (const auto& [model, row] : qwen.ModelOverrides) {
    EXPECT_EQ(qwenCN.ModelOverrides.at(model).ContextWindow, row.ContextWindow) << model;
    EXPECT_FALSE(row.SupportedEfforts) << model;
  }

  const ProviderEntry go = presetEntry("opencode-go");
  EXPECT_EQ(go.ModelOverrides.at("kimi-k3").SupportedEfforts, (std::optional<Names>{{"high", "max"}}));
  EXPECT_EQ(presetEntry("vercel-ai-gateway").VisionModelList().size(), 5u);
  EXPECT_EQ(presetEntry("gmi").Headers, (StringMap{{"User-Agent", "Quillmot"}}));
  EXPECT_EQ(presetEntry("stepfun").ContextWindow, 0);
}

TEST(CuratedPresets, AdaptiveThinkingVouchesForAnthropicDepth) {
  // Every Anthropic-kind preset that declares adaptive thinking keeps the
  // graded ladder on its own (non-Anthropic) host; the others do not.
  for (const ProviderPreset& p : curatedProviderPresets()) {
    SCOPED_TRACE(p.ID);
    const ProviderEntry e = presetEntry(p.ID);
    if (e.Kind != "anthropic") continue;
    const bool adaptive = e.Thinking == "adaptive";
    const bool graded = std::any_of(e.SupportedEfforts.begin(), e.SupportedEfforts.end(),
                                    [](const std::string& l) { return l == "low" || l == "max"; });
    const bool onDeepSeek = e.BaseURL.find("deepseek.com") != std::string::npos;
    EXPECT_EQ(isAnthropicDepthEntry(&e), !onDeepSeek && (adaptive || graded));
  }
}

}  // namespace
}  // namespace qm::config
