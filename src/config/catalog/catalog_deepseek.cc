/*
 * Builds the default DeepSeek entries and recognises official prices in entries that were loaded
 * from elsewhere. One price table serves both lookups and recognition, so a changed rate there
 * also changes which stored prices count as official. Marking a config combines the host check,
 * the price check and the currency normaliser, and writes its result into each official entry. The
 * default entries carry their own copies of the dollar rates, which have to be kept equal to the
 * table.
 */
#include "config/catalog/catalog_deepseek.h"

#include "config/model_selection.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::config {
namespace {

// Sets what the three defaults share. Web search and vision models stay unset for the caller to
// add on the returned entry.
ProviderEntry DeepSeekEntry(std::string name, std::string model, std::vector<std::string> efforts,
                            std::string defaultEffort, Pricing price) {
  ProviderEntry e;
  e.Name = std::move(name);
  e.Kind = "anthropic";
  e.BaseURL = std::string(kDeepSeekAnthropicBaseURL);
  e.Model = std::move(model);
  e.APIKeyEnv = "DEEPSEEK_API_KEY";
  e.BalanceURL = std::string(kDeepSeekBalanceURL);
  e.ContextWindow = kDeepSeekContextWindow;
  e.BillingCurrency = "USD";
  e.BillingMode = "payg";
  e.Thinking = "enabled";
  e.SupportedEfforts = std::move(efforts);
  e.DefaultEffort = std::move(defaultEffort);
  e.Price = std::move(price);
  return e;
}

struct V4Price {
  std::string_view model;
  Pricing cny;
  Pricing usd;
};

// Built on the first call and shared afterwards, so the reference stays valid for the life of the
// program.
const std::vector<V4Price>& V4Table() {
  static const std::vector<V4Price> t = {
      {"deepseek-v4-flash", {0.05, 1.5, 4.5, "¥"}, {0.007, 0.22, 0.66, "$"}},
      {"deepseek-v4-pro", {0.15, 4.5, 13.5, "¥"}, {0.022, 0.66, 1.98, "$"}},
      {"deepseek-v4-flash-vision-exp", {0.05, 1.5, 4.5, "¥"}, {0.007, 0.22, 0.66, "$"}},
  };
  return t;
}

// Compares host, key variable, balance URL and window. Name, models and prices are not looked at,
// so an entry with edited prices can still be a standard template.
bool IsStandardTemplate(const ProviderEntry& e) {
  return isOfficialDeepSeekEntry(e) && e.APIKeyEnv == "DEEPSEEK_API_KEY" &&
         text::TrimSpace(e.BalanceURL) == kDeepSeekBalanceURL && e.ContextWindow == kDeepSeekContextWindow;
}

}  // namespace

std::vector<ProviderEntry> deepSeekDefaultProviders() {
  std::vector<ProviderEntry> out;
  out.push_back(DeepSeekEntry("deepseek-flash", "deepseek-v4-flash", {"disabled", "low", "high", "max"}, "low",
                              Pricing{0.007, 0.22, 0.66, "$"}));
  out.back().WebSearch = true;
  out.push_back(DeepSeekEntry("deepseek-pro", "deepseek-v4-pro", {"disabled", "high", "max"}, "high",
                              Pricing{0.022, 0.66, 1.98, "$"}));
  out.back().WebSearch = true;
  out.push_back(DeepSeekEntry("deepseek-vision", "deepseek-v4-flash-vision-exp", {"disabled", "low", "high", "max"},
                              "high", Pricing{0.007, 0.22, 0.66, "$"}));
  out.back().VisionModels = std::vector<std::string>{"deepseek-v4-flash-vision-exp"};
  return out;
}

std::string officialProviderHost(std::string_view baseURL) { return url::HostOf(baseURL); }

bool isOfficialDeepSeekEntry(const ProviderEntry& e) { return officialProviderHost(e.BaseURL) == kDeepSeekAPIHost; }

std::string normalizeDeepSeekPricingCurrency(std::string_view currency) {
  // Upper-casing lets "cny" and "us$" match; both widths of the yuan sign are listed because they
  // are different characters.
  const std::string c = text::ToUpper(text::TrimSpace(currency));
  if (c == "¥" || c == "￥" || c == "CNY" || c == "CNH" || c == "RMB") return "CNY";
  if (c == "$" || c == "US$" || c == "USD") return "USD";
  return "";
}

std::map<std::string, Pricing> DeepSeekV4PricesForCurrency(std::string_view currency) {
  // An unknown or empty currency isn't an error here: it gets the dollar prices.
  const bool cny = normalizeDeepSeekPricingCurrency(currency) == "CNY";
  std::map<std::string, Pricing> out;
  for (const V4Price& p : V4Table()) out[std::string(p.model)] = cny ? p.cny : p.usd;
  return out;
}

std::optional<Pricing> deepSeekV4PriceForModel(std::string_view currency, std::string_view model) {
  const auto table = DeepSeekV4PricesForCurrency(currency);
  // The model is trimmed but its case counts, so "DeepSeek-V4-Pro" finds nothing.
  auto it = table.find(std::string(text::TrimSpace(model)));
  if (it == table.end()) return std::nullopt;
  return it->second;
}

bool isKnownDeepSeekOfficialPricing(std::string_view model, const std::optional<Pricing>& pricing) {
  const std::string_view m = text::TrimSpace(model);
  if (m.empty() || !pricing) return false;
  for (const V4Price& p : V4Table()) {
    if (p.model != m) continue;
    // The price must equal one whole row, so a single altered rate makes it a custom price.
    return *pricing == p.cny || *pricing == p.usd;
  }
  return false;
}

void markPersistedDeepSeekOfficialPricing(Config& config) {
  for (ProviderEntry& e : config.Providers) {
    if (!isOfficialDeepSeekEntry(e)) continue;
    const std::vector<std::string> models = ModelList(e);
    std::string currency;
    if (models.size() == 1 && e.Price && isKnownDeepSeekOfficialPricing(models[0], e.Price)) {
      currency = normalizeDeepSeekPricingCurrency(e.Price->Currency);
    } else if (!models.empty() && !e.Price) {
      // Without an entry-wide price, each model needs its own official price and they must agree
      // on a currency. Flash in yuan with pro in dollars leaves the result empty.
      std::string common;
      bool ok = true;
      for (const std::string& m : models) {
        auto it = e.Prices.find(std::string(text::TrimSpace(m)));
        std::optional<Pricing> price;
        if (it != e.Prices.end()) price = it->second;
        // A model without a stored price arrives as an empty optional and fails here, which also
        // protects the dereference below.
        if (!isKnownDeepSeekOfficialPricing(m, price)) {
          ok = false;
          break;
        }
        const std::string word = normalizeDeepSeekPricingCurrency(price->Currency);
        if (!common.empty() && word != common) {
          ok = false;
          break;
        }
        common = word;
      }
      if (ok) currency = common;
    }
    // Written even when empty, so a mark from an earlier run doesn't survive a price change.
    e.persistedOfficialCurrency = currency;
    // With the current version at 6, a standard template priced in dollars keeps "USD" in a
    // version 5 config and loses it in a version 6 one.
    if (config.ConfigVersion >= kCurrentConfigVersion && IsStandardTemplate(e)) e.persistedOfficialCurrency.clear();
  }
}

}  // namespace qm::config
