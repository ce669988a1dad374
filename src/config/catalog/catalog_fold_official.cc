/*
 * Upgrades entries on the official DeepSeek host in place, one at a time.
 * normalizeOfficialDeepSeekModels drives the order: vision catalog, model names for the known
 * provider names, vision catalog again, then thinking and efforts. Values the user has set are
 * mostly kept, as the steps fill blanks and extend lists. Model merging and the effort table come
 * from catalog_fold.
 */
#include "config/catalog/catalog_fold_official.h"

#include <algorithm>

#include "config/catalog/catalog_deepseek.h"
#include "config/catalog/catalog_fold.h"
#include "config/migrate_provider.h"
#include "config/model_selection.h"
#include "text/strings.h"

namespace qm::config {
namespace {

constexpr std::string_view kVisionModel = "deepseek-v4-flash-vision-exp";

const std::vector<std::string>& chatList() {
  static const std::vector<std::string> list = {std::string(kFlashModel), std::string(kProModel)};
  return list;
}

bool isResponsesKind(const ProviderEntry& e) { return text::EqualFold(text::TrimSpace(e.Kind), "responses"); }

}  // namespace

bool isOfficialDeepSeekAnthropicEndpoint(std::string_view baseURL) {
  const auto path = deepSeekOpenAIEndpointPath(baseURL);
  return path && *path == "/anthropic";
}

bool applyDeepSeekVisionCatalog(ProviderEntry& entry) {
  if (!isOfficialDeepSeekEntry(entry) || isResponsesKind(entry)) return false;
  // Only the exact list of flash then pro is extended. A reordered or custom list is left alone,
  // and a list extended once no longer matches, so a second run changes nothing.
  if (ModelList(entry) != chatList()) return false;
  entry.Models = chatList();
  entry.Models.emplace_back(kVisionModel);
  if (entry.VisionModelList().empty()) entry.VisionModels = std::vector<std::string>{std::string(kVisionModel)};
  return true;
}

void ensureProviderModels(ProviderEntry& entry, const std::vector<std::string>& catalog,
                          std::string_view preferredDefault) {
  if (!entry.Models.empty()) return;
  std::vector<std::string> own;
  if (!entry.Model.empty()) own.push_back(entry.Model);
  // The catalog goes first, so its front item becomes Model and the entry's own model follows.
  // Catalog {"a"} with own model "b" gives "a", "b"; with own model "a" a single item remains,
  // kept in Model alone without a list or default.
  const std::vector<std::string> merged = mergeModelLists(catalog, own);
  if (merged.empty()) return;
  entry.Model = merged.front();
  if (merged.size() < 2) {
    entry.Models.clear();
    entry.Default.clear();
    return;
  }
  entry.Models = merged;
  entry.Default = firstKnownModel(entry.Default, merged, preferredDefault);
}

void backfillDeepSeekAnthropicCapabilities(ProviderEntry& entry) {
  if (!text::EqualFold(text::TrimSpace(entry.Kind), "anthropic")) return;
  if (!isOfficialDeepSeekAnthropicEndpoint(entry.BaseURL)) return;
  if (text::TrimSpace(entry.Thinking).empty()) entry.Thinking = "enabled";
  const auto table = deepSeekV4EffortOverrides();
  const std::string model(text::TrimSpace(entry.Model));
  // With a model list the efforts go into per-model overrides; a single-model entry gets them at
  // entry level further down.
  if (model.empty() || !entry.Models.empty()) {
    for (const auto& [m, row] : table) {
      if (std::find(entry.Models.begin(), entry.Models.end(), m) == entry.Models.end()) continue;
      ProviderModelOverride o;
      if (auto it = entry.ModelOverrides.find(m); it != entry.ModelOverrides.end()) o = it->second;
      // An effort list that is set, even an empty one, counts as the user's choice and is kept.
      if (!o.SupportedEfforts) {
        o.SupportedEfforts = row.SupportedEfforts;
        if (text::TrimSpace(o.DefaultEffort).empty()) o.DefaultEffort = row.DefaultEffort;
      }
      entry.ModelOverrides[m] = std::move(o);
    }
    return;
  }
  auto it = table.find(model);
  if (it == table.end() || !entry.SupportedEfforts.empty()) return;
  entry.SupportedEfforts = *it->second.SupportedEfforts;
  if (text::TrimSpace(entry.DefaultEffort).empty()) entry.DefaultEffort = it->second.DefaultEffort;
}

bool normalizeOfficialDeepSeekModels(Config& config) {
  bool changed = false;
  for (ProviderEntry& p : config.Providers) {
    if (!isOfficialDeepSeekEntry(p)) continue;
    // The call stands left of the || so that it runs even when an earlier entry has already set
    // changed.
    changed = applyDeepSeekVisionCatalog(p) || changed;
    const std::string_view name = text::TrimSpace(p.Name);
    if (name == "deepseek") {
      if (isResponsesKind(p)) {
        ensureProviderModels(p, {std::string(kFlashModel)}, kFlashModel);
      } else {
        ensureProviderModels(p, chatList(), kFlashModel);
      }
    } else if (name == "deepseek-pro") {
      ensureProviderModels(p, {std::string(kProModel)}, kProModel);
    } else if (name == "deepseek-flash") {
      ensureProviderModels(p, {std::string(kFlashModel)}, kFlashModel);
    }
    // A list the step above just gave gets its vision model now, not one load later.
    changed = applyDeepSeekVisionCatalog(p) || changed;
    // Runs last because it needs the final Models and Model to decide where the efforts belong.
    backfillDeepSeekAnthropicCapabilities(p);
  }
  return changed;
}

}  // namespace qm::config
