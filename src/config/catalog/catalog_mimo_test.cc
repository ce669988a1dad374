#include <gtest/gtest.h>

#include "config/catalog/catalog_billing.h"
#include "config/catalog/catalog_mimo.h"
#include "config/model_selection.h"

namespace qm::config {
namespace {

TEST(LegacyMimoNames, ProviderNamesAndReferences) {
  EXPECT_EQ(legacyMimoProviderName(" mimo-api "), "mimo-api");
  EXPECT_EQ(legacyMimoProviderName("MiMo"), "");
  EXPECT_EQ(legacyMimoProviderName("mimo-v2"), "");
  struct Case {
    std::string ref, need;
  };
  for (const Case& c : std::vector<Case>{{"mimo-v2.5", "mimo-flash"},
                                         {" mimo-v2-omni ", "mimo-api"},
                                         {"mimo-v2.5-pro", "mimo-pro"},
                                         {"xiaomi_mimo/mimo-v2.5", "xiaomi_mimo"},
                                         {"mimo-token-plan", "mimo-token-plan"},
                                         {"mimo-v2.5/anything", ""},
                                         {"Mimo-Flash", ""},
                                         {"", ""}}) {
    EXPECT_EQ(legacyMimoProviderNameForRef(c.ref), c.need) << c.ref;
  }
}

TEST(LegacyMimoProviders, BareModelReferenceAddsFlashWithTheTokenPlanCatalog) {
  Config c;
  c.DefaultModel = "mimo-v2.5";
  ASSERT_TRUE(normalizeLegacyMimoCustomProviders(c));
  ASSERT_EQ(c.Providers.size(), 1u);
  const ProviderEntry& e = c.Providers[0];
  EXPECT_EQ(e.Name, "mimo-flash");
  EXPECT_EQ(e.Kind, "openai");
  EXPECT_EQ(e.BaseURL, "https://token-plan-cn.xiaomimimo.com/v1");
  EXPECT_EQ(e.APIKeyEnv, "MIMO_API_KEY");
  EXPECT_TRUE(e.NoProxy);
  EXPECT_EQ(e.Models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(e.Model, "mimo-v2.5-pro");
  EXPECT_EQ(e.Default, "mimo-v2.5");
  EXPECT_EQ(e.VisionModels, std::vector<std::string>{"mimo-v2.5"});
  EXPECT_EQ(e.ContextWindow, 1000000);
  EXPECT_EQ(e.Prices, mimoDomesticPrices({"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(e.Prices.size(), 2u);
  // The reference now resolves, and nothing more happens on the next load.
  EXPECT_TRUE(ResolveModel(c, "mimo-v2.5").has_value());
  EXPECT_FALSE(normalizeLegacyMimoCustomProviders(c));
}

TEST(LegacyMimoProviders, ReferencesFromEverySettingWithoutRepeats) {
  Config c;
  c.Bot.Model = "xiaomi_mimo/mimo-v2.5";
  c.Agent.SubagentModels["review"] = "mimo-pro";
  c.Bot.Connections.push_back(BotConnectionConfig{});
  c.Bot.Connections[0].Model = "mimo-pro/mimo-v2.5-pro";
  c.Desktop.ProviderAccess = std::vector<std::string>{"mimo-token-plan", "mimo-v2.5/x"};
  ASSERT_TRUE(normalizeLegacyMimoCustomProviders(c));
  std::vector<std::string> names;
  for (const ProviderEntry& p : c.Providers) names.push_back(p.Name);
  EXPECT_EQ(names, (std::vector<std::string>{"xiaomi_mimo", "mimo-pro", "mimo-token-plan"}));
  // Already listing models, the API template is not given the catalog again.
  EXPECT_EQ(c.Providers[0].BaseURL, "https://api.xiaomimimo.com/v1");
  EXPECT_EQ(c.Providers[0].Models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(c.Providers[0].Default, "mimo-v2.5-pro");
  EXPECT_EQ(c.Providers[0].ContextWindow, 1048576);
  // The single-model pro template gets the token-plan catalog.
  EXPECT_EQ(c.Providers[1].Models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5"}));
  EXPECT_EQ(c.Providers[1].Default, "mimo-v2.5-pro");
  EXPECT_EQ(c.Providers[1].Price, (Pricing{0.025, 3, 6, "¥"}));
}

TEST(LegacyMimoCatalogs, ExistingEntriesOnOfficialHostsOnly) {
  ProviderEntry api;
  api.Name = "mimo-api";
  api.Kind = "openai";
  api.BaseURL = "https://api.xiaomimimo.com/v1";
  api.Model = "mimo-v2-omni";
  api.Prices["mimo-v2.5"] = Pricing{9, 9, 9, "¥"};
  ProviderEntry elsewhere = api;
  elsewhere.Name = "mimo";
  elsewhere.BaseURL = "https://proxy.example.com/v1";
  ProviderEntry listed = api;
  listed.Name = "xiaomi-mimo";
  listed.Models = {"mimo-v2.5"};
  Config c;
  c.Providers = {api, elsewhere, listed};
  ASSERT_TRUE(normalizeLegacyMimoProviderCatalogs(c));
  const ProviderEntry& e = c.Providers[0];
  EXPECT_EQ(e.Models, (std::vector<std::string>{"mimo-v2.5-pro", "mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(e.Model, "mimo-v2.5-pro");
  EXPECT_EQ(e.Default, "mimo-v2-omni");
  EXPECT_EQ(e.VisionModels, (std::vector<std::string>{"mimo-v2.5", "mimo-v2-omni"}));
  EXPECT_EQ(e.ContextWindow, 1048576);
  EXPECT_TRUE(e.NoProxy);
  EXPECT_EQ(e.Prices.at("mimo-v2.5"), (Pricing{9, 9, 9, "¥"}));
  EXPECT_EQ(e.Prices.size(), 3u);
  EXPECT_EQ(c.Providers[1].Models, std::vector<std::string>{});
  EXPECT_EQ(c.Providers[2].Models, std::vector<std::string>{"mimo-v2.5"});
  EXPECT_FALSE(normalizeLegacyMimoProviderCatalogs(c));
  EXPECT_FALSE(applyLegacyMimoCatalog(c.Providers[1], {}, {}, "x"));
}

}  // namespace
}  // namespace qm::config
