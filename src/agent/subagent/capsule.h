// Where a child's opening context came from, kept with its meta file and
// hashed so that a later continuation can compare it with what it would get.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "base/error.h"

namespace qm::agent::subagent {

struct InheritedContext {
  bool StandingInstructions = false;
  bool Memory = false;
  bool ParentConversation = false;
  bool Goal = false;
  bool PlannerOutput = false;
  std::optional<std::vector<std::string>> UpstreamFrom;  // null when none were asked for

  bool HasUpstream() const { return UpstreamFrom.has_value(); }
  bool operator==(const InheritedContext&) const = default;
};

struct ContextCapsule {
  std::string WorkspaceRoot;
  std::string SystemPromptSource;
  std::string SystemPromptHash;
  std::vector<std::string> ToolScope;
  std::string ToolSchemaHash;
  std::string Model;
  std::string Effort;
  std::string ParentSession;
  std::string ParentToolCallID;
  std::string ResumedFrom;
  InheritedContext Inherited;

  // The compact JSON form, fields in order, empty ones left out where allowed.
  std::string ToJSON() const;
  // Lowercase hex SHA-256 of ToJSON; empty when it cannot be encoded.
  std::string Hash() const;
  bool operator==(const ContextCapsule&) const = default;
};

// Reads the legacy "upstream" flag too.
Result<InheritedContext> InheritedContextFromJSON(const nlohmann::json& j);
Result<ContextCapsule> ContextCapsuleFromJSON(const nlohmann::json& j);

// The read-only research prompt of read_only_task children and parallel items.
extern const std::string_view kReadOnlyResearchPrompt;

// "profile:<name>" for a skill, "readonly-default", else "task-default".
std::string systemPromptSource(std::string_view kind, std::string_view name, std::string_view system_prompt);

}  // namespace qm::agent::subagent
