// How a provider entry controls model reasoning: the reasoning protocol it
// speaks, the effort levels a user may pick (the /effort menu), the default
// level and the effort actually sent. Every function is pure and accepts an
// absent entry (null). Settings resolve in a fixed order: an explicit
// reasoning_protocol, then the built-in model table, then the endpoint host.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

struct EffortCapability {
  bool Configurable = false;
  // Begins with "auto" when configurable; empty otherwise.
  std::vector<std::string> Levels;
  std::string Default;

  bool operator==(const EffortCapability&) const = default;
};

// One row of the built-in model table.
struct modelReasoningCapability {
  std::string Protocol;
  std::vector<std::string> Levels;  // the full ladder, without "auto"
  std::string Default;
  std::map<std::string, std::string> Aliases;  // off-ladder level -> ladder level
  std::string VendorHost;                      // where the full ladder applies
  int64_t ContextWindow = 0;
};

std::string ReasoningProtocolForEntry(const ProviderEntry* entry);
EffortCapability EffortCapabilityForEntry(const ProviderEntry* entry);
// The effort to send; "" lets the adapter choose.
std::string EffectiveEffort(const ProviderEntry* entry);
bool effortInContract(const ProviderEntry* entry, std::string_view level);

// The table row of the entry's model (kind "openai" only).
std::optional<modelReasoningCapability> resolvedModelReasoningCapability(const ProviderEntry* entry);
// That row as it applies at the entry's host: off the vendor's host the
// ladder shrinks to the standard levels and the others alias to the top one.
std::optional<modelReasoningCapability> resolvedModelEffortLadder(const ProviderEntry* entry);
// The ladder of a named protocol; nullopt for "", "none" and unknown names.
std::optional<EffortCapability> effortCapabilityForProtocol(const ProviderEntry* entry, std::string_view protocol);
EffortCapability effortCapabilityFromModel(const modelReasoningCapability& row);

// One of "anthropic", "deepseek", "glm", "kimi-k3", "openai", "none"; else "".
std::string normalizeReasoningProtocol(std::string_view text);
struct StoredProtocol {
  std::string protocol;
  bool valid = false;
};
// "" and "auto" are valid and empty; an unknown name is not valid.
StoredProtocol StoredReasoningProtocol(std::string_view text);
std::string normalizeEffortLevel(std::string_view text);
// Normalised, without blanks, "auto" and repeats; first occurrence order.
std::vector<std::string> normalizedEffortLevels(const std::vector<std::string>& levels);

bool isAnthropicDepthEntry(const ProviderEntry* entry);
bool isNativeAnthropicBaseURL(std::string_view baseURL);
bool curatedAdaptiveThinkingPreset(const ProviderEntry* entry);
bool isTokenRhythmGLMEntry(const ProviderEntry* entry);
bool isMimoEntry(const ProviderEntry* entry);

}  // namespace qm::config
