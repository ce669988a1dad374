/*
 * Answers derived from stored entries: which sources count as authorized or project-scoped, the
 * tier to use, and the vision models.
 */
#include "config/config.h"
#include "text/strings.h"

namespace qm::config {

bool MCPConfigSource::UserAuthorized() const {
  return value == UserConfig || value == ProjectConfig || value == ProjectMCPJSON || value == PluginPackage ||
         value == LegacyUserConfig;
}

bool MCPConfigSource::ProjectScoped() const { return value == ProjectConfig || value == ProjectMCPJSON; }

// Whatever is not "eager", an empty tier included, becomes "background".
std::string resolvedMCPTier(std::string_view tier) {
  return text::ToLower(text::TrimSpace(tier)) == "eager" ? "eager" : "background";
}

std::string PluginEntry::ResolvedTier() const { return resolvedMCPTier(Tier); }

const std::vector<std::string>& ProviderEntry::VisionModelList() const {
  // Static, so the returned reference stays valid when the entry has no list.
  static const std::vector<std::string> none;
  return VisionModels ? *VisionModels : none;
}

}  // namespace qm::config
