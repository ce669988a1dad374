// Capabilities inferred from a provider entry when the user did not state
// them: chat models, image input, provider-side web search, context window,
// prompt-cache lifetime and whether thinking parameters are sent.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "config/config.h"

namespace qm::config {

bool IsLikelyChatModel(std::string_view model);
// models (else model alone) filtered to chat models, in order, as written.
std::vector<std::string> ChatModelList(const ProviderEntry& entry);
bool IsLikelyVisionModel(std::string_view model);
// Trimmed, without blanks and repeats, chat and vision models only.
std::vector<std::string> InferVisionModels(const std::vector<std::string>& models);

bool CanConfigureVision(const ProviderEntry* entry);
bool EffectiveVision(const ProviderEntry* entry);
bool VisionDeclared(const ProviderEntry* entry);
bool HasVisionModel(const ProviderEntry* entry, std::string_view model);
// "provider/model" of the first configured model that takes images; "" when none.
std::string FirstVisionModelRef(const Config* config);

bool IsOfficialDeepSeekWebSearchEndpoint(const ProviderEntry* entry);
bool IsOpenCodeGoDeepSeekWebSearchEndpoint(const ProviderEntry* entry);
bool HasServerWebSearchCapability(const ProviderEntry* entry);
bool EffectiveWebSearch(const ProviderEntry* entry);

std::optional<int64_t> ResolvedContextWindow(const ProviderEntry* entry);
// Stores the resolved window when the entry has none.
void applyModelCapabilities(ProviderEntry* entry);

Duration EffectiveCacheTTL(const ProviderEntry& entry);

bool SendsThinkingParams(const ProviderEntry* entry);
void SetThinkingParams(ProviderEntry* entry, bool on);

}  // namespace qm::config
