// Effort settings kept within what an endpoint understands: a typed level
// (the /effort argument, a session's switch, a sub-agent's effort) becomes
// the level to store, or a usage message listing what the entry accepts;
// and the effort fields of a provider entry are cleaned at every load.
#pragma once

#include <map>
#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// The level to store ("" means auto) or an error carrying the usage text.
Result<std::string> NormalizeEffort(const ProviderEntry* entry, std::string_view level);

// Canonical headers, effort, reasoning protocol, default and supported
// efforts, and model overrides. Never fails: what it cannot use it drops.
void normalizeProviderEffortFields(ProviderEntry* entry);
StringMap normalizedProviderHeaders(const StringMap& headers);
std::map<std::string, ProviderModelOverride> normalizedModelOverrides(
    const std::map<std::string, ProviderModelOverride>& overrides);

Result<std::string> normalizeBinaryThinkingEffort(std::string_view level);
Result<std::string> normalizeOpenAIReasoningEffort(const ProviderEntry* entry, std::string_view level);
Result<std::string> normalizeKimiK3ReasoningEffort(std::string_view level);
Result<std::string> normalizeDeepSeekReasoningEffort(const ProviderEntry* entry, std::string_view level);
Result<std::string> normalizeAnthropicEffort(std::string_view level);
Error effortNotConfigurableError(const ProviderEntry* entry);

}  // namespace qm::config
