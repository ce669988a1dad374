// Older releases reached Xiaomi MiMo through providers with fixed names
// ("mimo", "mimo-flash", ...). References to such a provider keep working:
// a missing one is added from a built-in template, and a legacy entry on an
// official MiMo host without a model list gets the current catalog.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// The trimmed name when it is a legacy MiMo provider name (exact case); else "".
std::string legacyMimoProviderName(std::string_view name);
// The legacy provider a model reference needs; "" when none.
std::string legacyMimoProviderNameForRef(std::string_view reference);
// The entry added for a needed legacy name.
ProviderEntry legacyMimoCustomProvider(std::string_view name);

// Adds the legacy providers the configuration's model references need.
bool normalizeLegacyMimoCustomProviders(Config& config);
bool normalizeLegacyMimoCustomProvidersForRefs(Config& config, const std::vector<std::string>& references);
// Legacy MiMo entries without models get the catalog of their host.
bool normalizeLegacyMimoProviderCatalogs(Config& config);
bool applyLegacyMimoCatalog(ProviderEntry& entry, const std::vector<std::string>& catalog,
                            const std::vector<std::string>& visionModels, std::string_view preferredDefault);

}  // namespace qm::config
