/*
 * Holds a fixed price table, built once on first use, and answers questions about it by scanning
 * the rows in order. Both lookups trim and lower-case the provider, trim the model and normalise
 * the currency before comparing, then return a copy of the row. A row with peak prices also
 * carries a window, and RatesAt asks that window which set applies at a given time.
 * PricingFingerprint works without the table and fills each row's fingerprint while the table is
 * built.
 */
#include "billing/catalog.h"

#include <array>
#include <bit>

#include "billing/calendar.h"
#include "billing/money.h"
#include "hash/hash.h"
#include "text/printf.h"
#include "text/strings.h"
#include "url/url.h"

namespace qm::billing {
namespace {

constexpr std::string_view kCheckedOn = "2026-08-22";

CatalogEntry Row(std::string_view provider, std::string_view model, std::string_view currency, double hit, double input,
                 double output, std::string_view mode, std::string_view notes, std::optional<RateCard> peak,
                 std::string_view doc) {
  CatalogEntry e;
  e.Provider = provider;
  e.Model = model;
  e.Currency = currency;
  e.CacheHit = hit;
  e.Input = input;
  e.Output = output;
  e.DocURL = doc;
  e.BillingMode = mode;
  e.Notes = notes;
  // The peak prices stay out of it, and so does the billing mode: the two mimo-v2.5-pro rows share
  // one fingerprint.
  e.Fingerprint = PricingFingerprint(currency, hit, input, output);
  e.Peak = std::move(peak);
  if (e.Peak) e.Window = OfficialPeakWindow();
  e.CheckedOn = kCheckedOn;
  return e;
}

// The currency stays empty here; RatesAt fills in the entry's own.
std::optional<RateCard> PeakOf(double hit, double input, double output) { return RateCard{hit, input, output, ""}; }

const std::vector<CatalogEntry>& Table() {
  static const std::vector<CatalogEntry> rows = [] {
    const std::optional<RateCard> none;
    // Order matters: MatchesCatalog returns the first row with equal prices, so the payg rows of
    // mimo stand before the subscription rows with the same numbers.
    return std::vector<CatalogEntry>{
        Row("deepseek", "deepseek-v4-flash", "CNY", 0.05, 1.5, 4.5, "payg", "", PeakOf(0.1, 3, 9), kDeepSeekPricingURL),
        Row("deepseek", "deepseek-v4-pro", "CNY", 0.15, 4.5, 13.5, "payg", "", PeakOf(0.3, 9, 27), kDeepSeekPricingURL),
        Row("deepseek", "deepseek-v4-flash", "USD", 0.007, 0.22, 0.66, "payg", "", PeakOf(0.014, 0.44, 1.32),
            kDeepSeekPricingURL),
        Row("deepseek", "deepseek-v4-pro", "USD", 0.022, 0.66, 1.98, "payg", "", PeakOf(0.044, 1.32, 3.96),
            kDeepSeekPricingURL),
        Row("deepseek", "deepseek-v4-flash-vision-exp", "CNY", 0.05, 1.5, 4.5, "payg", "", PeakOf(0.1, 3, 9),
            kDeepSeekPricingURL),
        Row("deepseek", "deepseek-v4-flash-vision-exp", "USD", 0.007, 0.22, 0.66, "payg", "", PeakOf(0.014, 0.44, 1.32),
            kDeepSeekPricingURL),
        Row("longcat", "LongCat-2.0", "CNY", 0.04, 2, 8, "payg", "launch_discount_no_end_date", none,
            kLongCatPricingURLZh),
        Row("longcat", "LongCat-2.0", "USD", 0.006, 0.3, 1.2, "payg", "launch_discount_no_end_date", none,
            kLongCatPricingURLEn),
        Row("mimo", "mimo-v2.5-pro", "CNY", 0.025, 3, 6, "payg", "", none, kMiMoPaygPricingURL),
        Row("mimo", "mimo-v2.5", "CNY", 0.02, 1, 2, "payg", "", none, kMiMoPaygPricingURL),
        Row("mimo", "mimo-v2-flash", "CNY", 0.07, 0.7, 2.1, "payg", "not_on_vendor_page", none, kMiMoPaygPricingURL),
        Row("mimo", "mimo-v2.5-pro", "CNY", 0.025, 3, 6, "subscription_equivalent", "payg_equivalent_not_plan_bill",
            none, kMiMoTokenPlanURL),
        Row("mimo", "mimo-v2.5", "CNY", 0.02, 1, 2, "subscription_equivalent", "payg_equivalent_not_plan_bill", none,
            kMiMoTokenPlanURL),
    };
  }();
  return rows;
}

// Exact comparison, with no tolerance: the same decimal literal gives the same double, but a
// computed 0.1 + 0.2 would not equal 0.3. The caller compares currencies.
bool SamePrices(double hit, double input, double output, const RateCard& card) {
  return hit == card.CacheHit && input == card.Input && output == card.Output;
}

}  // namespace

const PeakWindow& OfficialPeakWindow() {
  static const PeakWindow w{28800, {{9, 12}, {14, 18}}, "2026-08-23"};
  return w;
}

bool PeakWindow::IsPeak(Time t) const {
  if (Hours.empty()) return false;
  const CivilTime local = CivilIn(t, OffsetSeconds);
  // Weekday and date are those of the window's zone. Zero-padded dates sort as text in date order,
  // so Saturday 2026-08-22 is below 2026-08-23 and goes on to the hour check.
  if (!WeekendOffPeak.empty() && (local.Weekday == 6 || local.Weekday == 0) && DateText(local) >= WeekendOffPeak) {
    return false;
  }
  for (const auto& [start, end] : Hours) {
    // Only the hour counts: 17:59 has hour 17 and is inside 14-18, 18:00 is not. A span across
    // midnight needs two pairs, since start must be below end.
    if (start <= local.Hour && local.Hour < end) return true;
  }
  return false;
}

RateCard CatalogEntry::RatesAt(Time t) const {
  if (Peak && Window && Window->IsPeak(t)) return RateCard{Peak->CacheHit, Peak->Input, Peak->Output, Currency};
  return RateCard{CacheHit, Input, Output, Currency};
}

std::vector<CatalogEntry> OfficialCatalog() { return Table(); }

std::optional<CatalogEntry> LookupCatalog(std::string_view provider, std::string_view model, std::string_view currency,
                                          std::string_view billing_mode) {
  const std::string p = text::ToLower(text::TrimSpace(provider));
  const std::string_view m = text::TrimSpace(model);
  const std::string c = NormalizeCurrency(currency);
  std::string_view mode = text::TrimSpace(billing_mode);
  if (mode.empty()) mode = "payg";
  const CatalogEntry* payg = nullptr;
  for (const CatalogEntry& row : Table()) {
    if (row.Provider != p || row.Model != m || NormalizeCurrency(row.Currency) != c) continue;
    if (row.BillingMode == mode) return row;
    // Held back rather than returned, since a row of the asked mode may come later, as the mimo
    // subscription rows do.
    if (row.BillingMode == "payg") payg = &row;
  }
  if (payg) return *payg;
  return std::nullopt;
}

std::optional<CatalogEntry> MatchesCatalog(std::string_view provider, std::string_view model, const RateCard& card) {
  const std::string p = text::ToLower(text::TrimSpace(provider));
  const std::string_view m = text::TrimSpace(model);
  const std::string c = NormalizeCurrency(card.Currency);
  for (const CatalogEntry& row : Table()) {
    if (row.Provider != p || row.Model != m || NormalizeCurrency(row.Currency) != c) continue;
    // A card holding peak prices is recognised too; the row returned still has the off-peak prices
    // in its main fields.
    if (SamePrices(row.CacheHit, row.Input, row.Output, card) ||
        (row.Peak && SamePrices(row.Peak->CacheHit, row.Peak->Input, row.Peak->Output, card))) {
      return row;
    }
  }
  return std::nullopt;
}

std::string OfficialProviderForEndpoint(std::string_view endpoint) {
  const std::string host = url::HostOf(endpoint);
  if (host.empty()) return "";
  if (host == kDeepSeekAPIHost) return "deepseek";
  if (host == kLongCatAPIHost) return "longcat";
  if (host == kMiMoAPIHost || host == kMiMoTokenPlanHostCN || host == kMiMoTokenPlanHostSGP ||
      host == kMiMoTokenPlanHostAMS) {
    return "mimo";
  }
  return "";
}

std::string PricingFingerprint(std::string_view currency, double cache_hit, double input, double output) {
  // Every usage event of a model asks again with the same card, and the
  // digest is most of the cost of a quote: each thread keeps its last few
  // answers, keyed by the exact inputs.
  struct remembered {
    std::string currency;
    // Kept as bits: 0.0 == -0.0 as doubles, yet %.12g prints 0 and -0, which hash differently.
    std::array<uint64_t, 3> rates{};
    std::string fingerprint;
  };
  thread_local std::array<remembered, 4> recent;
  thread_local size_t nextSlot = 0;
  const std::array<uint64_t, 3> rates = {std::bit_cast<uint64_t>(cache_hit), std::bit_cast<uint64_t>(input),
                                         std::bit_cast<uint64_t>(output)};
  for (const remembered& r : recent) {
    // An unused slot has an empty fingerprint; without that test an empty currency with three zero
    // rates would match it and return no digits.
    if (!r.fingerprint.empty() && r.rates == rates && r.currency == currency) return r.fingerprint;
  }
  // Twelve significant digits hide rounding noise: 0.1 + 0.2 prints as 0.3 and gets the
  // fingerprint of 0.3.
  const std::string key = text::Sprintf("%s|%.12g|%.12g|%.12g", NormalizeCurrency(currency), cache_hit, input, output);
  const hash::Sha256Digest sum = hash::Sha256(key);
  std::string fingerprint = hash::HexEncode(std::span<const uint8_t>(sum.data(), 8));
  // Slots are replaced in turn: the fifth miss overwrites the first, and a hit does not renew its
  // slot.
  remembered& slot = recent[nextSlot++ % recent.size()];
  slot.currency = std::string(currency);
  slot.rates = rates;
  slot.fingerprint = fingerprint;
  return fingerprint;
}

}  // namespace qm::billing
