// Billing on the configuration side: the currency a provider bills in,
// pay-as-you-go versus subscription value, the display currency, the
// built-in MiMo and LongCat prices (the DeepSeek V4 tables are in
// catalog_deepseek.h), and the billing passes every load runs.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// "CNY", "USD" or "" (automatic), from [billing] display_currency, else [desktop] currency.
std::string DisplayCurrencyPref(const Config* config);
std::string ExplicitDisplayCurrency(const Config* config);
std::string ResolveDisplayCurrency(const Config* config);
// "auto"/"" clears both fields, CNY/CNH/RMB and USD set both; anything else fails.
Result<> SetDisplayCurrency(Config* config, std::string_view value);
Result<> SetDesktopCurrency(Config* config, std::string_view value);
// Trimmed, upper-cased; "CNY", "CNH", "RMB" -> "CNY", "USD" -> "USD", else "".
std::string normalizeDisplayCurrency(std::string_view value);

std::string ProviderBillingCurrency(const ProviderEntry* entry);
// "payg" or "subscription_equivalent".
std::string ProviderBillingMode(const ProviderEntry* entry);

struct RateCard {
  std::string Currency;
  double CacheHit = 0;
  double Input = 0;
  double Output = 0;

  bool operator==(const RateCard&) const = default;
};
RateCard RateCardForModel(const ProviderEntry& entry, std::string_view model);

// The official price catalog ("deepseek", "longcat", "mimo" or "") of the
// entry a model reference resolves to.
std::string OfficialCatalogProvider(const Config& config, std::string_view ref);

// "CNY" or "USD": the billing currency of the first official DeepSeek entry that has one.
std::string DeepSeekOfficialPricingCurrency(const Config* config);
std::map<std::string, Pricing> deepSeekV4PricesForConfig(const Config* config);
// "zh" for a yuan pricing currency, else "en".
std::string DeepSeekOfficialPricingLanguage(const Config* config);

// Built-in prices for the listed ids (kept as listed) that, trimmed, are known.
std::map<std::string, Pricing> mimoDomesticPrices(const std::vector<std::string>& models);
std::map<std::string, Pricing> longCat20Prices(const std::vector<std::string>& models);

// Load-time passes.
void freezeProviderBillingCurrencies(Config& config);
void migrateBillingDisplayCurrency(Config& config);
void ApplyDeepSeekOfficialDefaultPricing(Config& config);

}  // namespace qm::config
