// The public price tables of a few vendors, in both currencies they publish,
// and the time-of-day window in which some of those prices double. They tell
// an official table apart from a custom one, give a model's price in the other
// currency without an exchange rate, and name the vendor of an endpoint.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/clock.h"
#include "url/vendor_hosts.h"

namespace qm::billing {

// Prices per one million tokens.
struct RateCard {
  double CacheHit = 0;
  double Input = 0;
  double Output = 0;
  std::string Currency;  // as configured; normalised where used

  bool operator==(const RateCard&) const = default;
};

// Local hours of a fixed-offset zone during which peak prices apply.
struct PeakWindow {
  int64_t OffsetSeconds = 0;               // east of UTC
  std::vector<std::pair<int, int>> Hours;  // [start, end) local hours
  std::string WeekendOffPeak;              // "YYYY-MM-DD": from then on weekends are off-peak

  bool IsPeak(Time t) const;
  bool operator==(const PeakWindow&) const = default;
};

struct CatalogEntry {
  std::string Provider;  // "deepseek", "longcat", "mimo"
  std::string Model;     // compared exactly
  std::string Currency;  // "CNY" or "USD"
  double CacheHit = 0;   // off-peak prices (or all-day ones without Peak)
  double Input = 0;
  double Output = 0;
  std::string EffectiveFrom;
  std::string EffectiveTo;
  std::string DocURL;       // the vendor page that states the prices
  std::string BillingMode;  // "payg" or "subscription_equivalent"
  std::string Notes;
  std::string Fingerprint;  // of Currency and the off-peak prices
  std::optional<RateCard> Peak;
  std::optional<PeakWindow> Window;
  std::string CheckedOn;

  // The prices in effect at t, in the entry's currency.
  RateCard RatesAt(Time t) const;
  bool operator==(const CatalogEntry&) const = default;
};

// UTC+8, 09-12 and 14-18, weekends off-peak from 2026-08-23.
const PeakWindow& OfficialPeakWindow();

// A fresh copy of every row in order, fingerprints filled.
std::vector<CatalogEntry> OfficialCatalog();

// The row of a model in a currency and billing mode (empty mode: "payg");
// without a row of that mode, the last "payg" row of the model and currency.
std::optional<CatalogEntry> LookupCatalog(std::string_view provider, std::string_view model, std::string_view currency,
                                          std::string_view billing_mode);

// The first row whose off-peak or peak prices equal the card's, in the card's
// currency; billing modes are not compared.
std::optional<CatalogEntry> MatchesCatalog(std::string_view provider, std::string_view model, const RateCard& card);

// "deepseek", "longcat" or "mimo" for an absolute URL on a vendor's public API
// host; empty otherwise (also for a host written without a scheme).
std::string OfficialProviderForEndpoint(std::string_view endpoint);

// 16 hex digits identifying a price table: SHA-256 of "CNY|0.05|1.5|4.5"
// (normalised currency, prices as %.12g).
std::string PricingFingerprint(std::string_view currency, double cache_hit, double input, double output);

// The vendors' public API hosts, from the one vendor table.
using provider::kDeepSeekAPIHost;
using provider::kLongCatAPIHost;
using provider::kMiMoAPIHost;
using provider::kMiMoTokenPlanHostAMS;
using provider::kMiMoTokenPlanHostCN;
using provider::kMiMoTokenPlanHostSGP;

// The vendors' pricing pages.
inline constexpr std::string_view kDeepSeekPricingURL = "https://api-docs.deepseek.com/quick_start/pricing";
inline constexpr std::string_view kLongCatPricingURLZh = "https://longcat.chat/platform/docs/zh/pricing";
inline constexpr std::string_view kLongCatPricingURLEn = "https://longcat.chat/platform/docs/pricing";
inline constexpr std::string_view kMiMoPaygPricingURL = "https://platform.xiaomimimo.com/#/docs/pricing";
inline constexpr std::string_view kMiMoTokenPlanURL = "https://platform.xiaomimimo.com/#/docs/token-plan";

}  // namespace qm::billing
