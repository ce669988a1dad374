// How hard the agent works to prove its result: "balanced" or "vedidadu".
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>

namespace qm::agentpreset {

inline constexpr std::string_view kBalanced = "balanced";
inline constexpr std::string_view kVedidadu = "vedidadu";

class AgentPreset {
 public:
  AgentPreset() = default;
  explicit AgentPreset(std::string value) : value_(std::move(value)) {}

  const std::string& Value() const { return value_; }
  // Normalize of the value.
  std::string String() const;
  bool operator==(const AgentPreset&) const = default;

 private:
  std::string value_;
};

enum class VerificationLevel : uint8_t { kNone = 0, kTargeted = 1, kFull = 2 };

// "none", "targeted" or "full".
std::string_view String(VerificationLevel level);

// Trimmed and lower-cased; "deliver", "vedidadu", "quality" and "performance"
// give "vedidadu", everything else "balanced".
AgentPreset Normalize(std::string_view text);
// Only "balanced" or "vedidadu" after trimming and lower-casing.
bool IsValid(std::string_view text);
AgentPreset FromLegacyTokenMode(std::string_view token_mode);
// Full verification for "vedidadu", targeted for "balanced".
std::pair<AgentPreset, VerificationLevel> PolicyOf(std::string_view preset);

}  // namespace qm::agentpreset
