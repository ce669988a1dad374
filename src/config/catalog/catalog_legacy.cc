/*
 * Upgrades provider entries in a loaded Config, in place, and reports whether something changed.
 * The preset steps compare an entry's id, kind, normalized URL and model settings with what the
 * old preset held, and touch it only on an exact match, so an entry edited in those fields is left
 * alone. Kimi and OpenCode Go share the helpers that add kimi-k3; Qwen takes its values from the
 * curated preset. normalizeLegacyProviderFields runs the field steps and then the DeepSeek
 * foldings, whose order matters.
 */
#include "config/catalog/catalog_legacy.h"

#include <algorithm>
#include <vector>

#include "config/catalog/catalog_effort.h"
#include "config/catalog/catalog_fold.h"
#include "config/catalog/catalog_hosts.h"
#include "config/catalog/catalog_presets.h"
#include "config/migrate_provider.h"
#include "text/strings.h"

namespace qm::config {
namespace {

using text::Trimmed;

// Adds no slash of its own, so the path must start with one. It must not end with one either,
// because the result is compared with a URL whose trailing slashes were cut.
std::string endpoint(std::string_view host, std::string_view path) {
  return "https://" + std::string(host) + std::string(path);
}

// Only a window of exactly 131072 is raised to 1048576; a different number is taken as the user's
// choice.
constexpr int64_t kLegacyLongCatWindow = 131072;
constexpr int64_t kCurrentLongCatWindow = 1048576;
constexpr int64_t kKimiK3Window = 1048576;
constexpr std::string_view kKimiK3 = "kimi-k3";

// The id and kind are views of string literals, while the url is owned because endpoint() builds
// it at run time.
struct LegacyPreset {
  std::string_view id;
  std::string_view kind;
  std::string url;
};

const std::vector<LegacyPreset>& longCatPresets() {
  static const std::vector<LegacyPreset> t = {
      {"longcat-openai", "openai", endpoint(kLongCatAPIHost, "/openai/v1")},
      {"longcat-anthropic", "anthropic", endpoint(kLongCatAPIHost, "/anthropic")},
  };
  return t;
}

const std::vector<LegacyPreset>& kimiPresets() {
  static const std::vector<LegacyPreset> t = {
      {"kimi-cn", "openai", endpoint(kMoonshotCNAPIHost, "/v1")},
      {"kimi-global", "openai", endpoint(kMoonshotAPIHost, "/v1")},
  };
  return t;
}

const LegacyPreset& openCodeGoPreset() {
  static const LegacyPreset p = {"opencode-go", "openai", endpoint(kOpenCodeHost, "/zen/go/v1")};
  return p;
}

// The order is part of the match: matchesLegacyEndpoint compares whole vectors, so a reordered
// list counts as edited and is not upgraded.
const std::vector<std::string>& legacyKimiModels() {
  static const std::vector<std::string> l = {"kimi-k2.7-code", "kimi-k2.7-code-highspeed", "kimi-k2.6", "kimi-k2.5"};
  return l;
}

std::vector<std::string> currentKimiModels() {
  std::vector<std::string> l = {std::string(kKimiK3)};
  l.insert(l.end(), legacyKimiModels().begin(), legacyKimiModels().end());
  return l;
}

const std::vector<std::string>& legacyOpenCodeGoModels() {
  static const std::vector<std::string> l = {"glm-5.2",         "glm-5.1",           "kimi-k2.7-code", "kimi-k2.6",
                                             "deepseek-v4-pro", "deepseek-v4-flash", "mimo-v2.5-pro",  "mimo-v2.5"};
  return l;
}

// Spelled out in full because kimi-k3 goes in third place, not at the front as in the Kimi list.
std::vector<std::string> currentOpenCodeGoModels() {
  return {"glm-5.2",         "glm-5.1",           "kimi-k3",       "kimi-k2.7-code", "kimi-k2.6",
          "deepseek-v4-pro", "deepseek-v4-flash", "mimo-v2.5-pro", "mimo-v2.5"};
}

// The efforts passed in must include "max", or mergeMissingKimiK3Override would not fill the
// default from this template.
ProviderModelOverride kimiK3Template(std::vector<std::string> efforts) {
  ProviderModelOverride o;
  o.ReasoningProtocol = "openai";
  o.SupportedEfforts = std::move(efforts);
  o.DefaultEffort = "max";
  o.ContextWindow = kKimiK3Window;
  return o;
}

// The preset id of a Kimi or OpenCode Go entry: its preset_id, else its name.
std::string presetIDOrName(const ProviderEntry& e) {
  std::string id = Trimmed(e.PresetID);
  return id.empty() ? Trimmed(e.Name) : id;
}

// The strict list comparison also makes the upgrade happen once: after kimi-k3 is added, the entry
// no longer equals the old list.
bool matchesLegacyEndpoint(const ProviderEntry& e, const LegacyPreset& p, const std::vector<std::string>& legacy) {
  return text::EqualFold(text::TrimSpace(e.Kind), p.kind) && normalizedBaseURLForMigration(e.BaseURL) == p.url &&
         e.Models == legacy && text::TrimSpace(e.Model).empty();
}

// An unset list becomes just kimi-k3. A list equal to the whole old model list gets kimi-k3 in
// front, and anything else, even a set but empty list, stays. A null legacy skips the second rule.
void migrateKimiK3VisionModels(ProviderEntry& e, const std::vector<std::string>* legacy) {
  if (!e.VisionModels) {
    e.VisionModels = std::vector<std::string>{std::string(kKimiK3)};
    return;
  }
  if (legacy != nullptr && *e.VisionModels == *legacy)
    e.VisionModels = mergeModelLists({std::string(kKimiK3)}, *legacy);
}

void mergeMissingKimiK3Override(ProviderEntry& e, const ProviderModelOverride& tmpl) {
  std::string key(kKimiK3);
  // Looks for the key in any case and with spaces, so an existing "Kimi-K3" override is completed
  // under its own spelling instead of gaining a twin.
  for (const auto& kv : e.ModelOverrides) {
    if (text::EqualFold(text::TrimSpace(kv.first), kKimiK3)) {
      key = kv.first;
      break;
    }
  }
  ProviderModelOverride o;
  if (auto it = e.ModelOverrides.find(key); it != e.ModelOverrides.end()) o = it->second;
  if (text::TrimSpace(o.ReasoningProtocol).empty()) o.ReasoningProtocol = tmpl.ReasoningProtocol;
  if (!o.SupportedEfforts) o.SupportedEfforts = tmpl.SupportedEfforts;
  if (text::TrimSpace(o.DefaultEffort).empty()) {
    // The template's default is used only if the final list offers it: a user's list of "low"
    // alone keeps a blank default rather than getting "max".
    const std::vector<std::string> levels =
        normalizedEffortLevels(o.SupportedEfforts.value_or(std::vector<std::string>{}));
    if (std::find(levels.begin(), levels.end(), tmpl.DefaultEffort) != levels.end())
      o.DefaultEffort = tmpl.DefaultEffort;
  }
  if (o.ContextWindow < 1) o.ContextWindow = tmpl.ContextWindow;
  e.ModelOverrides[key] = std::move(o);
}

// Fills only context windows. The key search follows the kimi-k3 one, and an override is written
// back only when its window was 0, so other windows and settings stay as they were.
void mergeMissingQwenContextOverrides(ProviderEntry& e, const ProviderEntry& tmpl) {
  for (const auto& [tk, to] : tmpl.ModelOverrides) {
    std::string key = tk;
    for (const auto& kv : e.ModelOverrides) {
      if (text::EqualFold(text::TrimSpace(kv.first), text::TrimSpace(tk))) {
        key = kv.first;
        break;
      }
    }
    ProviderModelOverride o;
    if (auto it = e.ModelOverrides.find(key); it != e.ModelOverrides.end()) o = it->second;
    if (o.ContextWindow == 0) {
      o.ContextWindow = to.ContextWindow;
      e.ModelOverrides[key] = std::move(o);
    }
  }
}

}  // namespace

std::string legacyOfficialProviderModel(std::string_view name) {
  const std::string_view n = text::TrimSpace(name);
  // The name is trimmed but must match in exact case; an unknown name gives "", which the caller
  // reads as nothing to do.
  for (std::string_view mimo : {"mimo", "mimo-api", "mimo-pro", "xiaomi-mimo", "xiaomi_mimo", "mimo-token-plan"}) {
    if (n == mimo) return "mimo-v2.5-pro";
  }
  if (n == "mimo-flash") return "mimo-v2.5";
  if (n == "deepseek-pro") return "deepseek-v4-pro";
  if (n == "deepseek-flash") return "deepseek-v4-flash";
  return "";
}

std::string qwenPresetIDForMigration(const ProviderEntry& entry) {
  const std::string id = presetIDOrName(entry);
  for (std::string_view q : {"qwen-cn", "qwen-global", "qwen-coding-plan-cn", "qwen-coding-plan-global",
                             "qwen-coding-plan-cn-anthropic", "qwen-coding-plan-global-anthropic"}) {
    if (id == q) return id;
  }
  return "";
}

bool isOpenAIProviderKind(const ProviderEntry* entry) {
  return entry != nullptr && text::EqualFold(text::TrimSpace(entry->Kind), "openai");
}

bool normalizeLegacyLongCatContextWindows(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    if (e.ContextWindow != kLegacyLongCatWindow) continue;
    // Only the preset id counts here, with no fallback to the name as for the Kimi and Qwen
    // entries.
    const std::string id = Trimmed(e.PresetID);
    for (const LegacyPreset& p : longCatPresets()) {
      if (id != p.id) continue;
      if (text::EqualFold(text::TrimSpace(e.Kind), p.kind) && normalizedBaseURLForMigration(e.BaseURL) == p.url &&
          e.Models == std::vector<std::string>{"LongCat-2.0"} && e.Model.empty() && e.Default == "LongCat-2.0") {
        e.ContextWindow = kCurrentLongCatWindow;
        changed = true;
      }
    }
  }
  return changed;
}

bool normalizeLegacyQwenContextWindows(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    // Zero means no window was set; a window the user chose ends the upgrade before the preset is
    // even looked up.
    if (e.ContextWindow != 0) continue;
    const std::string id = qwenPresetIDForMigration(e);
    if (id.empty()) continue;
    const std::optional<ProviderPreset> preset = CuratedProviderPreset(id);
    // With more than one entry in the preset it would be unclear which one to compare with, so
    // such a preset is skipped.
    if (!preset || preset->Entries.size() != 1) continue;
    const ProviderEntry& tmpl = preset->Entries.front();
    if (!text::EqualFold(text::TrimSpace(e.Kind), text::TrimSpace(tmpl.Kind)) ||
        normalizedBaseURLForMigration(e.BaseURL) != normalizedBaseURLForMigration(tmpl.BaseURL) ||
        e.Models != tmpl.Models || !text::TrimSpace(e.Model).empty()) {
      continue;
    }
    e.ContextWindow = tmpl.ContextWindow;
    mergeMissingQwenContextOverrides(e, tmpl);
    changed = true;
  }
  return changed;
}

bool normalizeLegacyKimiK3Catalog(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    const std::string id = presetIDOrName(e);
    for (const LegacyPreset& p : kimiPresets()) {
      if (id != p.id || !matchesLegacyEndpoint(e, p, legacyKimiModels())) continue;
      // Replace the list only after the match above, since the match needs the old one. The next
      // two calls then add kimi-k3 to the vision models and overrides without overwriting what the
      // user set.
      e.Models = currentKimiModels();
      migrateKimiK3VisionModels(e, &legacyKimiModels());
      mergeMissingKimiK3Override(e, kimiK3Template({"low", "high", "max"}));
      changed = true;
    }
  }
  return changed;
}

bool normalizeLegacyOpenCodeGoKimiK3Catalog(Config& config) {
  const LegacyPreset& p = openCodeGoPreset();
  for (ProviderEntry& e : config.Providers) {
    if (presetIDOrName(e) != p.id || !matchesLegacyEndpoint(e, p, legacyOpenCodeGoModels())) continue;
    e.Models = currentOpenCodeGoModels();
    // There is no old vision list to recognise here, so a vision list that is already set is left
    // alone.
    migrateKimiK3VisionModels(e, nullptr);
    mergeMissingKimiK3Override(e, kimiK3Template({"high", "max"}));
    return true;
  }
  return false;
}

bool normalizeLegacyProviderModels(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    // Guards the user's choice: the model implied by the name is only for entries without any
    // model.
    if (providerHasAnyModel(e)) continue;
    std::string model = legacyOfficialProviderModel(e.Name);
    if (model.empty()) continue;
    e.Model = std::move(model);
    changed = true;
  }
  return changed;
}

bool normalizeLegacyResponsesMode(Config& config) {
  bool changed = false;
  for (ProviderEntry& e : config.Providers) {
    // Tests whether the old flag is present, not its value, so an explicit false is converted as
    // well.
    if (!e.ResponsesStateful) continue;
    const std::string mode = text::ToLower(text::TrimSpace(e.ResponsesMode));
    // A valid newer mode wins over the flag. With mode "auto" and the flag false, the mode becomes
    // "stateless"; with " Stateful " the text stays as written.
    if (mode != "stateful" && mode != "stateless") e.ResponsesMode = *e.ResponsesStateful ? "stateful" : "stateless";
    // Dropped even when the mode was kept, so the next run finds no flag and reports no change.
    e.ResponsesStateful.reset();
    changed = true;
  }
  return changed;
}

bool normalizeLegacyProviderFields(Config& config) {
  bool changed = normalizeLegacyProviderModels(config);
  // The call stands left of || on purpose: with changed first, short-circuiting would skip the
  // remaining steps as soon as one had changed something.
  changed = normalizeLegacyResponsesMode(config) || changed;
  // Tries the single "deepseek" provider first; the peer folding then handles a pair that is still
  // there, such as when a foreign entry holds that name.
  changed = canonicalizeOfficialDeepSeekSource(config) || changed;
  changed = foldLegacyDeepSeekPeers(config) || changed;
  return changed;
}

}  // namespace qm::config
