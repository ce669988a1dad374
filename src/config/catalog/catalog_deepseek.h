// Built-in knowledge of DeepSeek's official endpoint: the three default
// provider entries, the V4 price tables and the persisted official currency
// of entries read from a file.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/catalog/catalog_hosts.h"
#include "config/config.h"

namespace qm::config {

// DeepSeek's official API host and endpoints.
inline constexpr std::string_view kDeepSeekAnthropicBaseURL = "https://api.deepseek.com/anthropic";
inline constexpr std::string_view kDeepSeekBalanceURL = "https://api.deepseek.com/user/balance";
inline constexpr int64_t kDeepSeekContextWindow = 1000000;
// The official chat models.
inline constexpr std::string_view kFlashModel = "deepseek-v4-flash";
inline constexpr std::string_view kProModel = "deepseek-v4-pro";
inline constexpr int64_t kCurrentConfigVersion = 6;

// "deepseek-flash", "deepseek-pro" and "deepseek-vision", newly built on every call.
std::vector<ProviderEntry> deepSeekDefaultProviders();

// The lower-cased host (no port) of the trimmed URL; "" when it does not parse.
std::string officialProviderHost(std::string_view baseURL);
bool isOfficialDeepSeekEntry(const ProviderEntry& entry);

// The three V4 prices in yuan for "CNY", else in dollars.
std::map<std::string, Pricing> DeepSeekV4PricesForCurrency(std::string_view currency);
std::optional<Pricing> deepSeekV4PriceForModel(std::string_view currency, std::string_view model);
// "CNY" for yuan signs and codes, "USD" for dollar ones, else "".
std::string normalizeDeepSeekPricingCurrency(std::string_view currency);
bool isKnownDeepSeekOfficialPricing(std::string_view model, const std::optional<Pricing>& pricing);

// For official DeepSeek entries: the currency their official prices were
// stored in, cleared again for the standard template of a current file.
void markPersistedDeepSeekOfficialPricing(Config& config);

}  // namespace qm::config
