// Turning a model reference ("provider/model", a provider, or a bare model)
// into a ready copy of a provider entry.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// The first entry of that exact name, or null; changes through it change the config.
ProviderEntry* Provider(Config& config, std::string_view name);
const ProviderEntry* Provider(const Config& config, std::string_view name);

// models, else model alone, else nothing.
std::vector<std::string> ModelList(const ProviderEntry& entry);
// default, else the first of ModelList, else "".
std::string DefaultModel(const ProviderEntry& entry);
bool HasModel(const ProviderEntry& entry, std::string_view model);
std::optional<Pricing> PriceForModel(const ProviderEntry& entry, std::string_view model);

// A copy with Model, Price and the model's override applied; the config is untouched.
std::optional<ProviderEntry> ResolveModel(const Config& config, std::string_view ref);

}  // namespace qm::config
