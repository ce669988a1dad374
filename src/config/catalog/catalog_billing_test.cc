/*
 * Pins the precedence rules of the billing lookups and the effects of the load passes. Entries are
 * built with little more than a name and a base URL, then given one currency source after another
 * to show which one wins. Several cases read a value before and after a pass, because the passes
 * modify the Config they get. The last case fixes the built-in price tables and how strictly their
 * ids and currencies are matched.
 */
#include "config/catalog/catalog_billing.h"

#include <gtest/gtest.h>

#include "config/catalog/catalog_deepseek.h"

namespace qm::config {
namespace {

ProviderEntry provider(std::string name, std::string baseURL) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "openai";
  e.BaseURL = std::move(baseURL);
  return e;
}

TEST(DisplayCurrency, PreferenceLoadAndSet) {
  struct Case {
    std::string billing, desktop, pref, migrated;
  };
  // Columns are billing, desktop, preference, migrated. In the "EUR" row the last two differ: the
  // preference falls back to the desktop's usd, while migration clears the field.
  const std::vector<Case> cases = {
      {"rmb", "", "CNY", "CNY"}, {" usd ", "", "USD", "USD"}, {"EUR", "usd", "USD", ""},
      {"", "usd", "USD", "USD"}, {"", "cnh", "CNY", "CNY"},   {"", "", "", ""},
      {"", "yen", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.billing + "|" + c.desktop);
    Config cfg;
    cfg.Billing.DisplayCurrency = c.billing;
    cfg.Desktop.Currency = c.desktop;
    // Read before the migration, which overwrites the billing field this depends on.
    EXPECT_EQ(DisplayCurrencyPref(&cfg), c.pref);
    migrateBillingDisplayCurrency(cfg);
    EXPECT_EQ(cfg.Billing.DisplayCurrency, c.migrated);
  }
  EXPECT_EQ(DisplayCurrencyPref(nullptr), "");

  Config cfg;
  cfg.Billing.DisplayCurrency = "USD";
  // Both fields start filled, so the test would notice if " auto " cleared just one of them.
  cfg.Desktop.Currency = "USD";
  ASSERT_TRUE(SetDisplayCurrency(&cfg, " auto "));
  EXPECT_EQ(cfg.Billing.DisplayCurrency, "");
  EXPECT_EQ(cfg.Desktop.Currency, "");
  ASSERT_TRUE(SetDesktopCurrency(&cfg, "cnh"));
  EXPECT_EQ(cfg.Billing.DisplayCurrency, "CNY");
  EXPECT_EQ(cfg.Desktop.Currency, "CNY");
  auto bad = SetDisplayCurrency(&cfg, "eur");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "display currency \"eur\": must be auto|CNY|USD");
  // A rejected value leaves the earlier setting in place.
  EXPECT_EQ(cfg.Billing.DisplayCurrency, "CNY");
  EXPECT_EQ(SetDisplayCurrency(nullptr, "usd").error().Message(), "nil config");
}

TEST(ProviderBilling, CurrencyModeAndRateCard) {
  ProviderEntry e = provider("p", "https://x.example.com");
  EXPECT_EQ(ProviderBillingCurrency(&e), "");
  // Map order visits "a" first; its currency is empty, so "b" supplies CNY.
  e.Prices = {{"b", Pricing{0, 1, 2, "rmb"}}, {"a", Pricing{0, 1, 2, ""}}};
  EXPECT_EQ(ProviderBillingCurrency(&e), "CNY");
  // The single price outranks the per-model ones, and the "$" symbol is understood as USD.
  e.Price = Pricing{0, 1, 2, "$"};
  EXPECT_EQ(ProviderBillingCurrency(&e), "USD");
  // The written currency outranks both kinds of price and, unlike a display currency, may be
  // something other than CNY or USD.
  e.BillingCurrency = " eur ";
  EXPECT_EQ(ProviderBillingCurrency(&e), "EUR");
  EXPECT_EQ(ProviderBillingCurrency(nullptr), "");

  for (const auto& [mode, want] :
       std::vector<std::pair<std::string, std::string>>{{" Token_Plan ", "subscription_equivalent"},
                                                        {"SUBSCRIPTION", "subscription_equivalent"},
                                                        {"subscription_equivalent", "subscription_equivalent"},
                                                        {"monthly", "payg"},
                                                        {"", "payg"}}) {
    e.BillingMode = mode;
    EXPECT_EQ(ProviderBillingMode(&e), want) << mode;
  }

  ProviderEntry r = provider("p", "https://x.example.com");
  r.BillingCurrency = "CNY";
  // "m" has no currency and takes the entry's CNY; "n" keeps its own USD despite it.
  r.Prices = {{"m", Pricing{0.1, 1, 2, ""}}, {"n", Pricing{0.2, 3, 4, "usd"}}};
  EXPECT_EQ(RateCardForModel(r, " m "), (RateCard{"CNY", 0.1, 1, 2}));
  EXPECT_EQ(RateCardForModel(r, "n"), (RateCard{"USD", 0.2, 3, 4}));
  // No price for this id: the currency is still reported, with zero rates.
  EXPECT_EQ(RateCardForModel(r, "other"), (RateCard{"CNY", 0, 0, 0}));
}

TEST(ProviderBilling, FreezeCurrenciesAndModes) {
  Config c;
  ProviderEntry plan = provider("mimo-token-plan", "https://token-plan-cn.xiaomimimo.com/v1");
  ProviderEntry planCNY = plan;
  planCNY.BillingCurrency = "cny";
  // The name says nothing about a plan, so the upper-case preset id alone has to be recognised.
  ProviderEntry preset = provider("mine", "https://token-plan-sgp.xiaomimimo.com/v1");
  preset.PresetID = "MIMO-TOKEN-PLAN-SGP";
  ProviderEntry official = provider("ds", "https://api.deepseek.com");
  ProviderEntry priced = provider("priced", "https://x.example.com");
  priced.Price = Pricing{0, 1, 2, "yuan"};
  // An existing mode must survive with its spelling, even though the currency is filled in from
  // the price.
  priced.BillingMode = "Token_Plan";
  c.Providers = {plan, planCNY, preset, official, priced};
  freezeProviderBillingCurrencies(c);
  // No price and not a DeepSeek endpoint, so there is nothing to derive a currency from.
  EXPECT_EQ(c.Providers[0].BillingCurrency, "");
  EXPECT_EQ(c.Providers[0].BillingMode, "subscription_equivalent");
  EXPECT_EQ(c.Providers[1].BillingCurrency, "CNY");
  EXPECT_EQ(c.Providers[1].BillingMode, "");  // a written currency keeps the mode as written
  EXPECT_EQ(ProviderBillingMode(&c.Providers[1]), "payg");
  EXPECT_EQ(c.Providers[2].BillingMode, "subscription_equivalent");
  EXPECT_EQ(c.Providers[3].BillingCurrency, "USD");
  EXPECT_EQ(c.Providers[3].BillingMode, "payg");
  EXPECT_EQ(c.Providers[4].BillingCurrency, "CNY");
  EXPECT_EQ(c.Providers[4].BillingMode, "Token_Plan");
}

TEST(ProviderBilling, DeepSeekOfficialCurrencyAndDefaults) {
  Config c;
  EXPECT_EQ(DeepSeekOfficialPricingCurrency(&c), "USD");
  EXPECT_EQ(DeepSeekOfficialPricingLanguage(&c), "en");
  // Placed first and billing in yuan, to show that entries on other hosts do not influence the
  // DeepSeek currency.
  ProviderEntry other = provider("relay", "https://x.example.com");
  other.BillingCurrency = "CNY";
  ProviderEntry bare = provider("ds1", "https://api.deepseek.com/anthropic");
  ProviderEntry yuan = provider("ds2", "https://api.deepseek.com");
  yuan.Prices = {{"deepseek-v4-pro", Pricing{0.15, 4.5, 13.5, "¥"}}};
  c.Providers = {other, bare, yuan};
  // "relay" is not official and "ds1" has no currency yet, so the "¥" in the prices of "ds2"
  // decides.
  EXPECT_EQ(DeepSeekOfficialPricingCurrency(&c), "CNY");
  EXPECT_EQ(DeepSeekOfficialPricingLanguage(&c), "zh");
  // No provider here prices the flash model, so this value can come from the built-in yuan table
  // alone.
  EXPECT_EQ(deepSeekV4PricesForConfig(&c).at("deepseek-v4-flash"), (Pricing{0.05, 1.5, 4.5, "¥"}));

  ApplyDeepSeekOfficialDefaultPricing(c);
  EXPECT_EQ(c.Providers[0].BillingCurrency, "CNY");
  EXPECT_EQ(c.Providers[1].BillingCurrency, "USD");
  EXPECT_EQ(c.Providers[2].BillingCurrency, "CNY");
  EXPECT_EQ(c.Providers[2].Prices.at("deepseek-v4-pro"), (Pricing{0.15, 4.5, 13.5, "¥"}));
  EXPECT_EQ(DeepSeekOfficialPricingCurrency(&c), "USD");  // the first official entry now has one
}

TEST(ProviderBilling, OfficialCatalogOfAReference) {
  Config c;
  // The padded URL checks that the address is trimmed before it is classified.
  ProviderEntry ds = provider("ds", " https://api.deepseek.com/anthropic ");
  ds.Models = {"deepseek-v4-pro"};
  ProviderEntry lc = provider("lc", "https://api.longcat.chat/openai/v1");
  lc.Model = "LongCat-2.0";
  ProviderEntry mimo = provider("mimo", "https://token-plan-ams.xiaomimimo.com/v1");
  mimo.Model = "mimo-v2.5";
  c.Providers = {ds, lc, mimo};
  // The references take three forms: provider with model, bare model id, and bare provider name.
  EXPECT_EQ(OfficialCatalogProvider(c, "ds/deepseek-v4-pro"), "deepseek");
  EXPECT_EQ(OfficialCatalogProvider(c, "LongCat-2.0"), "longcat");
  EXPECT_EQ(OfficialCatalogProvider(c, "mimo"), "mimo");
  EXPECT_EQ(OfficialCatalogProvider(c, "nothing"), "");
}

TEST(BuiltInPrices, MiMoLongCatAndDeepSeekTables) {
  // The unknown id is dropped, while the padded one is found trimmed and kept under its padded
  // key.
  const auto mimo = mimoDomesticPrices({" mimo-v2-pro ", "gpt-4o", "mimo-v2.5"});
  ASSERT_EQ(mimo.size(), 2u);
  EXPECT_EQ(mimo.at(" mimo-v2-pro "), (Pricing{0.025, 3.0, 6.0, "¥"}));
  EXPECT_EQ(mimo.at("mimo-v2.5"), (Pricing{0.02, 1.0, 2.0, "¥"}));
  // Ids are matched with their letter case: the lower-case form finds nothing.
  EXPECT_EQ(longCat20Prices({"LongCat-2.0 ", "longcat-2.0"}),
            (std::map<std::string, Pricing>{{"LongCat-2.0 ", Pricing{0.04, 2.0, 8.0, "¥"}}}));

  // The full-width sign and "rmb" both select the yuan table; "EUR" ends up with the dollar one.
  EXPECT_EQ(DeepSeekV4PricesForCurrency("￥").at("deepseek-v4-pro").Currency, "¥");
  EXPECT_EQ(DeepSeekV4PricesForCurrency("rmb").at("deepseek-v4-pro").Currency, "¥");
  EXPECT_EQ(DeepSeekV4PricesForCurrency("EUR").at("deepseek-v4-pro").Currency, "$");
  EXPECT_TRUE(isKnownDeepSeekOfficialPricing("deepseek-v4-pro", Pricing{0.15, 4.5, 13.5, "¥"}));
  // The currency is compared as written, so equal amounts marked "CNY" instead of "¥" are not a
  // known price.
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("deepseek-v4-pro", Pricing{0.15, 4.5, 13.5, "CNY"}));
  EXPECT_FALSE(isKnownDeepSeekOfficialPricing("deepseek-chat", Pricing{0.15, 4.5, 13.5, "¥"}));
}

}  // namespace
}  // namespace qm::config
