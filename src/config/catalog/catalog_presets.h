// The curated provider presets: a ready-made [[providers]] entry for each
// vendor endpoint the program knows well. The table is built once and never
// changes; CuratedProviderPreset hands out copies that belong to the caller.
#pragma once

#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "config/config.h"

namespace qm::config {

struct ProviderPreset {
  std::string ID;  // lower case, unique
  std::string Label;
  std::string Description;
  std::string KeyEnv;
  std::vector<ProviderEntry> Entries;  // one entry named ID, with APIKeyEnv = KeyEnv
};

// A copy of the preset with that id (trimmed, any case), every entry stamped
// with preset_id and preset_version 1; nullopt when there is none.
std::optional<ProviderPreset> CuratedProviderPreset(std::string_view id);
// The table itself, in order, for readers that only look.
const std::vector<ProviderPreset>& curatedProviderPresets();

// Deep copies. Entries hold their lists, maps and cells by value, so a copy
// shares nothing with its source; extra_body values are JSON values, which
// also copy whole.
ProviderPreset cloneProviderPreset(const ProviderPreset& preset);
ProviderEntry cloneProviderEntry(const ProviderEntry& entry);
std::map<std::string, nlohmann::json> cloneAnyMap(const std::map<std::string, nlohmann::json>& values);
nlohmann::json cloneAnyValue(const nlohmann::json& value);

}  // namespace qm::config
