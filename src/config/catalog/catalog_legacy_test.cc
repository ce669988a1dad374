#include <gtest/gtest.h>

#include "config/catalog/catalog_legacy.h"
#include "config/catalog/catalog_presets.h"

namespace qm::config {
namespace {

ProviderEntry longCat() {
  ProviderEntry e;
  e.Name = "longcat";
  e.PresetID = "longcat-openai";
  e.Kind = "openai";
  e.BaseURL = "https://api.longcat.chat/openai/v1/";
  e.Models = {"LongCat-2.0"};
  e.Default = "LongCat-2.0";
  e.ContextWindow = 131072;
  return e;
}

ProviderEntry kimi(std::string name) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = e.Name == "kimi-cn" ? "https://api.moonshot.cn/v1" : "https://api.moonshot.ai/v1";
  e.Models = {"kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"};
  return e;
}

ProviderEntry openCodeGo() {
  ProviderEntry e;
  e.Name = "opencode-go";
  e.PresetID = "opencode-go";
  e.Kind = "OpenAI";
  e.BaseURL = "https://opencode.ai/zen/go/v1";
  e.Models = {"glm-5.2",         "glm-5.1",           "kimi-k2.7-code", "kimi-k2.6",
              "deepseek-v4-pro", "deepseek-v4-flash", "mimo-v2.5-pro",  "mimo-v2.5"};
  return e;
}

int64_t runLongCat(ProviderEntry e) {
  Config c;
  c.Providers = {std::move(e)};
  normalizeLegacyLongCatContextWindows(c);
  return c.Providers[0].ContextWindow;
}

TEST(LegacyLongCat, UpgradesOnlyTheExactOldPreset) {
  EXPECT_EQ(runLongCat(longCat()), 1048576);
  ProviderEntry anthropic = longCat();
  anthropic.PresetID = " longcat-anthropic ";
  anthropic.Kind = "Anthropic";
  anthropic.BaseURL = "https://api.longcat.chat/anthropic";
  EXPECT_EQ(runLongCat(anthropic), 1048576);

  std::vector<std::pair<std::string, std::function<void(ProviderEntry&)>>> blocked = {
      {"model set", [](ProviderEntry& e) { e.Model = "LongCat-2.0"; }},
      {"other window", [](ProviderEntry& e) { e.ContextWindow = 131073; }},
      {"kind of the other preset", [](ProviderEntry& e) { e.Kind = "anthropic"; }},
      {"extra model", [](ProviderEntry& e) { e.Models.push_back("LongCat-Lite"); }},
      {"default differs", [](ProviderEntry& e) { e.Default = "longcat-2.0"; }},
      {"other preset", [](ProviderEntry& e) { e.PresetID = "longcat"; }},
      {"other host", [](ProviderEntry& e) { e.BaseURL = "https://proxy.example.com/openai/v1"; }},
  };
  for (auto& [what, edit] : blocked) {
    ProviderEntry e = longCat();
    edit(e);
    EXPECT_EQ(runLongCat(e), e.ContextWindow) << what;
  }
}

TEST(LegacyQwen, FillsContextWindowFromTheMatchingPreset) {
  auto preset = CuratedProviderPreset("qwen-cn");
  ASSERT_TRUE(preset.has_value());
  ASSERT_EQ(preset->Entries.size(), 1u);
  const ProviderEntry tmpl = preset->Entries[0];
  ASSERT_GT(tmpl.ContextWindow, 0);

  ProviderEntry e = tmpl;
  e.PresetID.clear();  // recognised by its name
  e.ContextWindow = 0;
  e.Model.clear();
  e.BaseURL += "/";
  e.ModelOverrides.clear();
  e.ModelOverrides["custom"].ReasoningProtocol = "openai";
  Config c;
  c.Providers = {e};
  ASSERT_TRUE(normalizeLegacyQwenContextWindows(c));
  EXPECT_EQ(c.Providers[0].ContextWindow, tmpl.ContextWindow);
  for (const auto& [k, o] : tmpl.ModelOverrides) {
    if (o.ContextWindow == 0) continue;
    ASSERT_TRUE(c.Providers[0].ModelOverrides.contains(k)) << k;
    EXPECT_EQ(c.Providers[0].ModelOverrides.at(k).ContextWindow, o.ContextWindow) << k;
    EXPECT_EQ(c.Providers[0].ModelOverrides.at(k).ReasoningProtocol, "") << k;
  }
  EXPECT_EQ(c.Providers[0].ModelOverrides.at("custom").ReasoningProtocol, "openai");
  EXPECT_FALSE(normalizeLegacyQwenContextWindows(c));

  // Another model list is left with 0.
  Config other;
  e.Models = {"qwen-other"};
  other.Providers = {e};
  EXPECT_FALSE(normalizeLegacyQwenContextWindows(other));
  EXPECT_EQ(other.Providers[0].ContextWindow, 0);
}

TEST(LegacyKimi, UpgradesTheOldListAndFillsTheK3Override) {
  Config c;
  c.Providers = {kimi("kimi-cn"), kimi("kimi-global")};
  c.Providers[1].VisionModels = c.Providers[1].Models;
  ASSERT_TRUE(normalizeLegacyKimiK3Catalog(c));
  for (const ProviderEntry& e : c.Providers) {
    EXPECT_EQ(e.Models, (std::vector<std::string>{"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6",
                                                  "kimi-k2.5"}));
    const ProviderModelOverride& o = e.ModelOverrides.at("kimi-k3");
    EXPECT_EQ(o.ReasoningProtocol, "openai");
    EXPECT_EQ(o.SupportedEfforts, (std::vector<std::string>{"low", "high", "max"}));
    EXPECT_EQ(o.DefaultEffort, "max");
    EXPECT_EQ(o.ContextWindow, 1048576);
  }
  EXPECT_EQ(c.Providers[0].VisionModels, std::vector<std::string>{"kimi-k3"});
  EXPECT_EQ(
      c.Providers[1].VisionModels,
      (std::vector<std::string>{"kimi-k3", "kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"}));
  EXPECT_FALSE(normalizeLegacyKimiK3Catalog(c));
}

TEST(LegacyKimi, LeavesEntriesTheUserChanged) {
  std::vector<std::pair<std::string, std::function<void(ProviderEntry&)>>> blocked = {
      {"other preset id", [](ProviderEntry& e) { e.PresetID = "moonshot"; }},
      {"order", [](ProviderEntry& e) { std::swap(e.Models[0], e.Models[1]); }},
      {"extra item", [](ProviderEntry& e) { e.Models.push_back("kimi-k2"); }},
      {"model set", [](ProviderEntry& e) { e.Model = "kimi-k2.6"; }},
      {"kind", [](ProviderEntry& e) { e.Kind = "anthropic"; }},
      {"endpoint", [](ProviderEntry& e) { e.BaseURL = "https://api.moonshot.ai/v1"; }},
  };
  for (auto& [what, edit] : blocked) {
    Config c;
    c.Providers = {kimi("kimi-cn")};
    edit(c.Providers[0]);
    EXPECT_FALSE(normalizeLegacyKimiK3Catalog(c)) << what;
  }
  // The preset id decides over the name.
  Config byID;
  byID.Providers = {kimi("kimi-cn")};
  byID.Providers[0].Name = "my-kimi";
  byID.Providers[0].PresetID = "kimi-cn";
  EXPECT_TRUE(normalizeLegacyKimiK3Catalog(byID));
}

TEST(LegacyKimi, ExistingOverrideKeepsItsKeyAndValues) {
  Config c;
  c.Providers = {kimi("kimi-cn")};
  c.Providers[0].VisionModels = std::vector<std::string>{"kimi-k2.6"};
  c.Providers[0].ModelOverrides[" Kimi-K3 "].SupportedEfforts = std::vector<std::string>{"HIGH"};
  ASSERT_TRUE(normalizeLegacyKimiK3Catalog(c));
  const ProviderEntry& e = c.Providers[0];
  EXPECT_EQ(e.VisionModels, std::vector<std::string>{"kimi-k2.6"});
  ASSERT_EQ(e.ModelOverrides.size(), 1u);
  const ProviderModelOverride& o = e.ModelOverrides.at(" Kimi-K3 ");
  EXPECT_EQ(o.SupportedEfforts, std::vector<std::string>{"HIGH"});
  EXPECT_EQ(o.DefaultEffort, "");  // "max" is not among its efforts
  EXPECT_EQ(o.ReasoningProtocol, "openai");
  EXPECT_EQ(o.ContextWindow, 1048576);

  Config withMax;
  withMax.Providers = {kimi("kimi-cn")};
  withMax.Providers[0].ModelOverrides["kimi-k3"].SupportedEfforts = std::vector<std::string>{" MAX "};
  ASSERT_TRUE(normalizeLegacyKimiK3Catalog(withMax));
  EXPECT_EQ(withMax.Providers[0].ModelOverrides.at("kimi-k3").DefaultEffort, "max");
}

TEST(LegacyOpenCodeGo, OneEntryPerLoad) {
  Config c;
  c.Providers = {openCodeGo(), openCodeGo()};
  c.Providers[1].Name = "opencode-go-2";
  ASSERT_TRUE(normalizeLegacyOpenCodeGoKimiK3Catalog(c));
  const std::vector<std::string> current = {"glm-5.2",           "glm-5.1",       "kimi-k3",
                                            "kimi-k2.7-code",    "kimi-k2.6",     "deepseek-v4-pro",
                                            "deepseek-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"};
  EXPECT_EQ(c.Providers[0].Models, current);
  EXPECT_EQ(c.Providers[0].VisionModels, std::vector<std::string>{"kimi-k3"});
  EXPECT_EQ(c.Providers[0].ModelOverrides.at("kimi-k3").SupportedEfforts, (std::vector<std::string>{"high", "max"}));
  EXPECT_EQ(c.Providers[0].ModelOverrides.at("kimi-k3").DefaultEffort, "max");
  EXPECT_EQ(c.Providers[1].Models, openCodeGo().Models);
  // The next load, with the first saved upgraded, takes the second.
  ASSERT_TRUE(normalizeLegacyOpenCodeGoKimiK3Catalog(c));
  EXPECT_EQ(c.Providers[1].Models, current);
  EXPECT_FALSE(normalizeLegacyOpenCodeGoKimiK3Catalog(c));

  // Vision models set by the user are kept when there is no legacy list to compare.
  Config v;
  v.Providers = {openCodeGo()};
  v.Providers[0].VisionModels = std::vector<std::string>{"mimo-v2.5"};
  ASSERT_TRUE(normalizeLegacyOpenCodeGoKimiK3Catalog(v));
  EXPECT_EQ(v.Providers[0].VisionModels, std::vector<std::string>{"mimo-v2.5"});
}

TEST(LegacyFields, ModelNamesAndResponsesFlag) {
  Config c;
  auto add = [&](std::string name, std::string model = "") {
    ProviderEntry e;
    e.Name = std::move(name);
    e.Model = std::move(model);
    c.Providers.push_back(e);
  };
  add(" deepseek-flash ");
  add("deepseek-pro", "custom");
  add("mimo-flash");
  add("xiaomi_mimo");
  add("Mimo");
  ASSERT_TRUE(normalizeLegacyProviderModels(c));
  EXPECT_EQ(c.Providers[0].Model, "deepseek-v4-flash");
  EXPECT_EQ(c.Providers[1].Model, "custom");
  EXPECT_EQ(c.Providers[2].Model, "mimo-v2.5");
  EXPECT_EQ(c.Providers[3].Model, "mimo-v2.5-pro");
  EXPECT_EQ(c.Providers[4].Model, "");
  EXPECT_FALSE(normalizeLegacyProviderModels(c));

  struct Case {
    std::optional<bool> flag;
    std::string mode, want;
  };
  for (const Case& tc : std::vector<Case>{{false, "STATELESS", "STATELESS"},
                                          {false, "", "stateless"},
                                          {true, " ", "stateful"},
                                          {true, "bogus", "stateful"},
                                          {true, "Stateless", "Stateless"},
                                          {std::nullopt, "bogus", "bogus"}}) {
    Config r;
    ProviderEntry e;
    e.ResponsesStateful = tc.flag;
    e.ResponsesMode = tc.mode;
    r.Providers = {e};
    EXPECT_EQ(normalizeLegacyResponsesMode(r), tc.flag.has_value());
    EXPECT_EQ(r.Providers[0].ResponsesMode, tc.want) << tc.mode;
    EXPECT_FALSE(r.Providers[0].ResponsesStateful.has_value());
  }
}

TEST(LegacyFields, DeepSeekFlashWithoutModelGetsOneBeforeFolding) {
  Config c = Default();
  c.Providers.resize(2);
  c.Providers[0].Model.clear();
  ASSERT_TRUE(normalizeLegacyProviderFields(c));
  ASSERT_EQ(c.Providers.size(), 1u);
  EXPECT_EQ(c.Providers[0].Name, "deepseek");
  EXPECT_EQ(c.Providers[0].Models, (std::vector<std::string>{"deepseek-v4-flash", "deepseek-v4-pro"}));
}

TEST(ProviderKind, IsOpenAI) {
  ProviderEntry e;
  EXPECT_FALSE(isOpenAIProviderKind(nullptr));
  EXPECT_FALSE(isOpenAIProviderKind(&e));
  e.Kind = " OpenAI ";
  EXPECT_TRUE(isOpenAIProviderKind(&e));
  e.Kind = "openai-compatible";
  EXPECT_FALSE(isOpenAIProviderKind(&e));
}

}  // namespace
}  // namespace qm::config
