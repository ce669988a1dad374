/*
 * Settles which currency and billing mode apply to a provider, which currency is displayed, and
 * what the built-in yuan prices are. The lookups take the first usable value from a chain of
 * fields and leave the configuration untouched, while the load passes write such derived values
 * back into it. ProviderBillingCurrency is the shared base of the rate cards, the DeepSeek pricing
 * currency and two of the passes, so a change to its precedence reaches them all.
 */
#include "config/catalog/catalog_billing.h"

#include "billing/catalog.h"
#include "billing/money.h"
#include "config/catalog/catalog_deepseek.h"
#include "config/model_selection.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

// Arguments go cache hit, input, output; the currency is fixed to yuan for every built-in table in
// this file.
Pricing price(double cacheHit, double input, double output) { return Pricing{cacheHit, input, output, "¥"}; }

// The models' prices for the ids (trimmed) of a table, kept under the id as listed.
std::map<std::string, Pricing> pricesFrom(const std::map<std::string, Pricing>& table,
                                          const std::vector<std::string>& models) {
  std::map<std::string, Pricing> out;
  for (const std::string& m : models) {
    if (auto it = table.find(std::string(text::TrimSpace(m))); it != table.end()) out[m] = it->second;
  }
  return out;
}

// The name or the preset id is enough, in any letter case; the base URL is not consulted.
bool isMimoTokenPlan(const ProviderEntry& e) {
  return text::ToLower(text::TrimSpace(e.Name)).find("token-plan") != std::string::npos ||
         text::ToLower(text::TrimSpace(e.PresetID)).find("token-plan") != std::string::npos;
}

}  // namespace

std::string normalizeDisplayCurrency(std::string_view value) {
  const std::string v = text::ToUpper(text::TrimSpace(value));
  if (v == "CNY" || v == "CNH" || v == "RMB") return "CNY";
  if (v == "USD") return "USD";
  return "";
}

std::string DisplayCurrencyPref(const Config* c) {
  if (c == nullptr) return "";
  // An unrecognised value counts as unset here, so "EUR" with a desktop currency of "usd" yields
  // USD.
  if (std::string v = normalizeDisplayCurrency(c->Billing.DisplayCurrency); !v.empty()) return v;
  return normalizeDisplayCurrency(c->Desktop.Currency);
}

std::string ExplicitDisplayCurrency(const Config* c) { return DisplayCurrencyPref(c); }
std::string ResolveDisplayCurrency(const Config* c) { return DisplayCurrencyPref(c); }

Result<> SetDisplayCurrency(Config* c, std::string_view value) {
  if (c == nullptr) return Failf("nil config");
  // Matched here rather than through normalizeDisplayCurrency, whose "" covers both automatic and
  // unknown values; this setter has to reject the unknown ones.
  const std::string v = text::ToUpper(text::TrimSpace(value));
  std::string to;
  if (v.empty() || v == "AUTO") {
    to = "";
  } else if (v == "CNY" || v == "CNH" || v == "RMB") {
    to = "CNY";
  } else if (v == "USD") {
    to = "USD";
  } else {
    return Failf("display currency {}: must be auto|CNY|USD", text::Q(value));
  }
  // Both fields change together, after validation. Clearing just the first would let
  // DisplayCurrencyPref fall back to an old desktop currency.
  c->Billing.DisplayCurrency = to;
  c->Desktop.Currency = to;
  return Ok();
}

Result<> SetDesktopCurrency(Config* c, std::string_view value) { return SetDisplayCurrency(c, value); }

// Precedence is the entry's own currency, then its single price, then the per-model prices; a
// value that normalizes to "" passes the turn on.
std::string ProviderBillingCurrency(const ProviderEntry* e) {
  if (e == nullptr) return "";
  if (std::string c = billing::NormalizeCurrency(e->BillingCurrency); !c.empty()) return c;
  if (e->Price) {
    if (std::string c = billing::NormalizeCurrency(e->Price->Currency); !c.empty()) return c;
  }
  // With prices in mixed currencies the first model id in sorted order wins.
  for (const auto& [model, p] : e->Prices) {
    if (std::string c = billing::NormalizeCurrency(p.Currency); !c.empty()) return c;
  }
  return "";
}

std::string ProviderBillingMode(const ProviderEntry* e) {
  if (e == nullptr) return "payg";
  // Unknown modes fall back to pay-as-you-go: "monthly" gives "payg", " Token_Plan " gives
  // "subscription_equivalent".
  const std::string m = text::ToLower(text::TrimSpace(e->BillingMode));
  if (m == "token_plan" || m == "subscription" || m == "subscription_equivalent") return "subscription_equivalent";
  return "payg";
}

RateCard RateCardForModel(const ProviderEntry& e, std::string_view model) {
  const std::optional<Pricing> p = PriceForModel(e, model);
  // An unpriced model still reports the provider's currency, with zero rates, so zeros can mean
  // that no price is known.
  if (!p) return RateCard{ProviderBillingCurrency(&e), 0, 0, 0};
  std::string currency = billing::NormalizeCurrency(p->Currency);
  // A price without a currency borrows the provider's, while one with its own keeps it even if the
  // provider bills differently.
  if (currency.empty()) currency = ProviderBillingCurrency(&e);
  return RateCard{std::move(currency), p->CacheHit, p->Input, p->Output};
}

std::string OfficialCatalogProvider(const Config& c, std::string_view ref) {
  auto entry = ResolveModel(c, ref);
  if (!entry) return "";
  return billing::OfficialProviderForEndpoint(text::TrimSpace(entry->BaseURL));
}

std::string DeepSeekOfficialPricingCurrency(const Config* c) {
  if (c != nullptr) {
    for (const ProviderEntry& e : c->Providers) {
      if (!isOfficialDeepSeekEntry(e)) continue;
      // An official entry without a currency is passed over, so a later one can decide. Anything
      // but CNY counts as USD, EUR included.
      if (std::string cur = ProviderBillingCurrency(&e); !cur.empty()) return cur == "CNY" ? "CNY" : "USD";
    }
  }
  return "USD";
}

std::map<std::string, Pricing> deepSeekV4PricesForConfig(const Config* c) {
  return DeepSeekV4PricesForCurrency(DeepSeekOfficialPricingCurrency(c));
}

std::string DeepSeekOfficialPricingLanguage(const Config* c) {
  return DeepSeekOfficialPricingCurrency(c) == "CNY" ? "zh" : "en";
}

std::map<std::string, Pricing> mimoDomesticPrices(const std::vector<std::string>& models) {
  static const std::map<std::string, Pricing> table = {
      {"mimo-v2.5", price(0.02, 1.0, 2.0)},      {"mimo-v2-omni", price(0.02, 1.0, 2.0)},
      {"mimo-v2-flash", price(0.07, 0.7, 2.1)},  {"mimo-v2-pro", price(0.025, 3.0, 6.0)},
      {"mimo-v2.5-pro", price(0.025, 3.0, 6.0)},
  };
  return pricesFrom(table, models);
}

std::map<std::string, Pricing> longCat20Prices(const std::vector<std::string>& models) {
  static const std::map<std::string, Pricing> table = {{"LongCat-2.0", price(0.04, 2.0, 8.0)}};
  return pricesFrom(table, models);
}

void freezeProviderBillingCurrencies(Config& c) {
  for (ProviderEntry& e : c.Providers) {
    // A written currency is just normalized, and the entry's mode stays as written, even when
    // empty.
    if (!text::TrimSpace(e.BillingCurrency).empty()) {
      e.BillingCurrency = billing::NormalizeCurrency(e.BillingCurrency);
      continue;
    }
    e.BillingCurrency = ProviderBillingCurrency(&e);
    // Applied after the prices have been consulted, so yuan prices win over this default. Other
    // providers without a currency stay at "".
    if (e.BillingCurrency.empty() && isOfficialDeepSeekEntry(e)) e.BillingCurrency = "USD";
    if (text::TrimSpace(e.BillingMode).empty()) {
      e.BillingMode = isMimoTokenPlan(e) ? "subscription_equivalent" : "payg";
    }
  }
}

void migrateBillingDisplayCurrency(Config& c) {
  if (!text::TrimSpace(c.Billing.DisplayCurrency).empty()) {
    // A written but unrecognised value becomes "" without consulting the desktop field: "EUR" with
    // "usd" stores "", though DisplayCurrencyPref still answers USD.
    c.Billing.DisplayCurrency = normalizeDisplayCurrency(c.Billing.DisplayCurrency);
    return;
  }
  if (std::string d = normalizeDisplayCurrency(c.Desktop.Currency); !d.empty()) c.Billing.DisplayCurrency = d;
}

void ApplyDeepSeekOfficialDefaultPricing(Config& c) {
  // Price records are values, so no entry can share one with the built-in
  // tables and the refresh of known official prices changes nothing; what
  // remains is the default currency.
  for (ProviderEntry& e : c.Providers) {
    if (!isOfficialDeepSeekEntry(e) || !text::TrimSpace(e.BillingCurrency).empty()) continue;
    std::string currency = ProviderBillingCurrency(&e);
    // Once filled, this entry takes part in DeepSeekOfficialPricingCurrency. If it precedes a yuan
    // entry, that answer changes from CNY to USD, so the order relative to this pass matters.
    e.BillingCurrency = currency.empty() ? "USD" : currency;
  }
}

}  // namespace qm::config
