// Folding of DeepSeek's official endpoint into one provider. Older files
// carry it as two entries, "deepseek-flash" and "deepseek-pro", one model
// each; the current form is a single "deepseek" provider listing both V4
// models with per-model settings. Nothing here fails: a configuration is
// either folded whole or left as it was. Also the model-list helpers the
// other load-time upgrades share.
#pragma once

#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// The items of both lists, trimmed, without blanks and repeats.
std::vector<std::string> mergeModelLists(const std::vector<std::string>& first, const std::vector<std::string>& second);
// preferred (trimmed) when listed, else fallback when listed, else the first item, else "".
std::string firstKnownModel(std::string_view preferred, const std::vector<std::string>& list,
                            std::string_view fallback);
// Trimmed of spaces, then of trailing "/".
std::string normalizedBaseURLForMigration(std::string_view text);

// The canonical provider's V4 efforts per model.
std::map<std::string, ProviderModelOverride> deepSeekV4EffortOverrides();

// An "openai" entry on the official host at "" or "/v1", or an "anthropic"
// one at the Anthropic-compatible path.
bool isCanonicalizableLegacyDeepSeekProvider(const ProviderEntry& entry);
// Indexes into config.Providers of the first canonicalizable "deepseek-flash"
// and then "deepseek-pro".
std::vector<size_t> officialLegacyDeepSeekProviders(const Config& config);

// Null counts as absent: two absent entries are equal, one is not.
bool legacyDeepSeekProviderWideFieldsEqual(const ProviderEntry* a, const ProviderEntry* b);
bool legacyDeepSeekModelFieldsCompatible(const ProviderEntry* a, const ProviderEntry* b);
bool legacyDeepSeekModelFieldsCompatibleIgnoringDefault(const ProviderEntry* a, const ProviderEntry* b);

// Whether the legacy entries fold without losing anything; null: true.
bool canCanonicalizeLegacyDeepSeekProviders(const Config* config);

// Adds the canonical "deepseek" provider when none exists and folding is
// allowed; an official "deepseek" without a context window gets one.
void ensureDeepSeekOfficialProvider(Config& config);
// The legacy entries replaced by the canonical provider.
bool canonicalizeOfficialDeepSeekSource(Config& config);
// When canonical folding is blocked: the two legacy entries merged into the first.
bool foldLegacyDeepSeekPeers(Config& config);

// "deepseek-flash[/m]" and "deepseek-pro[/m]" as "deepseek/..." when the set
// holds "deepseek"; any other reference trimmed.
std::string retargetDesktopOfficialRef(std::string_view reference, const std::set<std::string>& access);
// The reference to resolve once legacy entries were folded away.
std::string refForFoldedDeepSeek(const Config& config, std::string_view reference);

// Rewrites a non-empty desktop access list: folded names become "deepseek"
// (or target), names trimmed, blanks and repeats dropped.
void foldDesktopProviderAccess(Config& config, const std::set<std::string>& folded);
void foldProviderAccessInto(Config& config, const std::set<std::string>& folded, std::string_view target);

}  // namespace qm::config
