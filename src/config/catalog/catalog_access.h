// The desktop's provider access list ([desktop] provider_access): older
// lists name DeepSeek's official endpoint through the legacy entries
// "deepseek-flash" and "deepseek-pro". At load the list is rewritten to the
// providers that now exist, and the configured model references follow.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// The trimmed, non-blank names of the list.
std::set<std::string> desktopProviderAccessMap(const std::vector<std::string>& list);
std::set<std::string> desktopProviderAccessMap(const std::optional<std::vector<std::string>>& list);
// "deepseek" for "deepseek-flash" and "deepseek-pro" (trimmed); else the trimmed name.
std::string canonicalDesktopOfficialProviderName(std::string_view name);
// The name an access entry should carry; null config: the canonical name.
std::string desktopProviderAccessNameForConfig(const Config* config, std::string_view name);
// default_model, planner_model, subagent_model and every subagent_models value.
void retargetDesktopOfficialRefs(Config& config, const std::set<std::string>& access);
// The load step; a missing or empty list is left alone.
void normalizeDesktopOfficialProviderAccess(Config& config);

}  // namespace qm::config
