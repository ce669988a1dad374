/*
 * Maps free-form preset names to one of two canonical presets and picks the matching verification
 * level, with Normalize as the common path for trimming, lowercasing and aliases.
 */
#include "agentpreset/agentpreset.h"

#include "text/strings.h"

namespace qm::agentpreset {
namespace {

std::string Fold(std::string_view s) { return text::ToLower(text::TrimSpace(s)); }

}  // namespace

std::string AgentPreset::String() const { return Normalize(value_).Value(); }

std::string_view String(VerificationLevel level) {
  switch (level) {
    case VerificationLevel::kTargeted: return "targeted";
    case VerificationLevel::kFull: return "full";
    default: return "none";
  }
}

AgentPreset Normalize(std::string_view s) {
  std::string v = Fold(s);
  if (v == "deliver" || v == kVedidadu || v == "quality" || v == "performance") {
    return AgentPreset(std::string(kVedidadu));
  }
  // Unknown and empty names end up here, so Normalize cannot fail.
  return AgentPreset(std::string(kBalanced));
}

// Stricter than Normalize: "quality" is an accepted alias there but is not valid here.
bool IsValid(std::string_view s) {
  std::string v = Fold(s);
  return v == kBalanced || v == kVedidadu;
}

AgentPreset FromLegacyTokenMode(std::string_view token_mode) { return Normalize(token_mode); }

std::pair<AgentPreset, VerificationLevel> PolicyOf(std::string_view preset) {
  AgentPreset p = Normalize(preset);
  return {p, p.Value() == kVedidadu ? VerificationLevel::kFull : VerificationLevel::kTargeted};
}

}  // namespace qm::agentpreset
