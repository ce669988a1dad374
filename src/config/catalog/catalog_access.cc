/*
 * Rewrites the desktop access list at load so that legacy DeepSeek names give way to "deepseek"
 * where the configured providers permit it. normalizeDesktopOfficialProviderAccess drives the
 * work: it maps the entries through desktopProviderAccessNameForConfig, stores the result, lets
 * the DeepSeek and MiMo helpers adjust the providers, then hands the name set to
 * retargetDesktopOfficialRefs. The Config is edited in place, so foldability and provider presence
 * are read before a provider can be added.
 */
#include "config/catalog/catalog_access.h"

#include <algorithm>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold.h"
#include "config/catalog/catalog_mimo.h"
#include "config/model_selection.h"
#include "text/strings.h"

namespace qm::config {
namespace {

constexpr std::string_view kCanonical = "deepseek";

// Keeps a name at its first position, so the rewritten list retains the user's order, which a set
// would lose.
void addOnce(std::vector<std::string>& list, std::string name) {
  if (std::find(list.begin(), list.end(), name) == list.end()) list.push_back(std::move(name));
}

}  // namespace

std::set<std::string> desktopProviderAccessMap(const std::vector<std::string>& list) {
  std::set<std::string> out;
  for (const std::string& raw : list) {
    const std::string_view name = text::TrimSpace(raw);
    if (!name.empty()) out.emplace(name);
  }
  return out;
}

std::set<std::string> desktopProviderAccessMap(const std::optional<std::vector<std::string>>& list) {
  return list ? desktopProviderAccessMap(*list) : std::set<std::string>{};
}

std::string canonicalDesktopOfficialProviderName(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  if (n == "deepseek-flash" || n == "deepseek-pro") return std::string(kCanonical);
  return std::string(n);
}

std::string desktopProviderAccessNameForConfig(const Config* config, std::string_view raw) {
  const std::string name(text::TrimSpace(raw));
  if (name.empty()) return "";
  const std::string canonical = canonicalDesktopOfficialProviderName(name);
  if (canonical == name) return name;
  if (config == nullptr) return canonical;
  const ProviderEntry* p = Provider(*config, name);
  // A provider that merely shares a legacy name, such as "deepseek-flash" on another gateway,
  // keeps it; the canonical name would point the entry at a different provider.
  if (p != nullptr && !isCanonicalizableLegacyDeepSeekProvider(*p)) return name;
  return canonical;
}

void retargetDesktopOfficialRefs(Config& config, const std::set<std::string>& access) {
  config.DefaultModel = retargetDesktopOfficialRef(config.DefaultModel, access);
  config.Agent.PlannerModel = retargetDesktopOfficialRef(config.Agent.PlannerModel, access);
  config.Agent.SubagentModel = retargetDesktopOfficialRef(config.Agent.SubagentModel, access);
  for (auto& kv : config.Agent.SubagentModels) kv.second = retargetDesktopOfficialRef(kv.second, access);
}

void normalizeDesktopOfficialProviderAccess(Config& config) {
  if (!config.Desktop.ProviderAccess || config.Desktop.ProviderAccess->empty()) return;
  const bool foldable = canCanonicalizeLegacyDeepSeekProviders(&config);
  const bool hasCanonical = Provider(config, kCanonical) != nullptr;
  std::vector<std::string> legacyNames;
  for (size_t i : officialLegacyDeepSeekProviders(config)) legacyNames.push_back(config.Providers[i].Name);

  std::vector<std::string> out;
  for (const std::string& raw : *config.Desktop.ProviderAccess) {
    const std::string name(text::TrimSpace(raw));
    // With no "deepseek" provider and legacy entries that cannot fold, "deepseek" stands for those
    // entries: ["deepseek", "deepseek-pro"] becomes ["deepseek-flash", "deepseek-pro"], the repeat
    // being dropped.
    if (name == kCanonical && !foldable && !hasCanonical && !legacyNames.empty()) {
      for (const std::string& l : legacyNames) addOnce(out, l);
    } else if ((name == "deepseek-flash" || name == "deepseek-pro") && !foldable) {
      addOnce(out, name);
    } else if (std::string mapped = desktopProviderAccessNameForConfig(&config, name); !mapped.empty()) {
      // Blank entries map to "" and so drop out of the list here.
      addOnce(out, std::move(mapped));
    }
  }
  config.Desktop.ProviderAccess = out;
  if (std::find(out.begin(), out.end(), kCanonical) != out.end()) ensureDeepSeekOfficialProvider(config);
  normalizeLegacyMimoProviderCatalogs(config);

  std::set<std::string> access = desktopProviderAccessMap(out);
  const ProviderEntry* canonical = Provider(config, kCanonical);
  // The stored list may keep "deepseek" while this set loses it. Unless folding was possible and
  // the provider of that name is official, references must stay on their legacy names.
  if (!(foldable && canonical != nullptr && isOfficialDeepSeekEntry(*canonical))) access.erase(std::string(kCanonical));
  retargetDesktopOfficialRefs(config, access);
}

}  // namespace qm::config
