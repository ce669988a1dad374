// Entry-by-name merges of the layered files (providers, plugins, the
// desktop's provider access) and the load-time repairs of provider entries.
#pragma once

#include <map>
#include <string>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Plugins by exact name: a later file's entry takes the earlier one's place.
// The user's own entries a project entry replaced go to shadowed.
Result<std::vector<PluginEntry>> mergeTOMLPlugins(const std::vector<std::string>& files,
                                                  std::vector<PluginEntry>* shadowed = nullptr);

struct ProviderMerge {
  std::vector<ProviderEntry> providers;
  std::map<std::string, std::string> sources;  // trimmed name -> "user" | "project"
  std::vector<ProviderEntry> shadowed;         // project entries hidden by user ones
  bool found = false;                          // some file holds providers
};
// Providers by trimmed name: a user entry always wins over a project entry.
Result<ProviderMerge> mergeTOMLProviders(const std::vector<std::string>& files);

struct ProviderAccessMerge {
  std::vector<std::string> names;
  bool found = false;  // false also when only project files define the key
};
Result<ProviderAccessMerge> mergeTOMLProviderAccess(const std::vector<std::string>& files);

void normalizeLegacyEffort(Config& config);
void backfillDeepSeekOfficialEndpointDefaults(ProviderEntry& entry);
void backfillDeepSeekOfficialPrices(Config& config);
void backfillDeepSeekPro(Config& config);

// An entry's models, else its model alone, else nothing.
std::vector<std::string> providerModelList(const ProviderEntry& entry);

}  // namespace qm::config
