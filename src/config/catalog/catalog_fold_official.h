// Entries on DeepSeek's official API host brought up to the current V4
// catalog at load: the experimental vision model beside the two chat models,
// canonical model names for the official provider names, and thinking with
// the V4 effort ladders at the Anthropic-compatible endpoint.
#pragma once

#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// Reports only vision-catalog changes; the other upgrades are not counted.
bool normalizeOfficialDeepSeekModels(Config& config);
bool applyDeepSeekVisionCatalog(ProviderEntry& entry);
// For an entry without models: the catalog merged with its model.
void ensureProviderModels(ProviderEntry& entry, const std::vector<std::string>& catalog,
                          std::string_view preferredDefault);
void backfillDeepSeekAnthropicCapabilities(ProviderEntry& entry);
// https on the official host without port, user, query or fragment, path "/anthropic".
bool isOfficialDeepSeekAnthropicEndpoint(std::string_view baseURL);

}  // namespace qm::config
