// Upgrades of provider entries that older releases filled from presets whose
// model lists, context windows and protocol settings have since changed, and
// of older field forms. An entry is upgraded only while it still looks
// exactly as the old preset wrote it. Each step reports whether it changed
// something; none fails.
#pragma once

#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::config {

// The model an older release meant for a provider name without a model; "" for other names.
std::string legacyOfficialProviderModel(std::string_view name);
// The trimmed preset_id, else the trimmed name, when it is one of the Qwen presets; else "".
std::string qwenPresetIDForMigration(const ProviderEntry& entry);
// The trimmed kind is "openai" in any case; null: false.
bool isOpenAIProviderKind(const ProviderEntry* entry);

bool normalizeLegacyLongCatContextWindows(Config& config);
bool normalizeLegacyQwenContextWindows(Config& config);
bool normalizeLegacyKimiK3Catalog(Config& config);
// Upgrades at most one entry per call.
bool normalizeLegacyOpenCodeGoKimiK3Catalog(Config& config);

bool normalizeLegacyProviderModels(Config& config);
bool normalizeLegacyResponsesMode(Config& config);
// Legacy model names, the responses flag, then both DeepSeek foldings.
bool normalizeLegacyProviderFields(Config& config);

}  // namespace qm::config
