// Sub-agent profiles: skills that run as sub-agents, whose body is the
// child's system prompt and which may fix its tools, model and effort.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "skill/skill.h"
#include "tool/registry.h"

namespace qm::agent::subagent {

struct ProfileDefinition {
  std::string Name;
  std::string Body;
  std::vector<std::string> AllowedTools;  // empty allows everything
  std::string Model;
  std::string Effort;
  bool ReadOnly = false;
  std::string Invocation;
  bool NamedBuiltin = false;  // review, explore, research, security-review
};

// A name to its profile; nothing when no skill of that name runs as a sub-agent.
using ProfileLookup = std::function<std::optional<ProfileDefinition>(std::string_view name)>;

ProfileDefinition ProfileFromSkill(const skill::Skill& s);
Result<ProfileDefinition> ResolveProfileDefinition(const ProfileLookup& lookup, std::string_view name);

// What both the profile and the call allow; empty means every tool.
Result<std::vector<std::string>> IntersectToolLists(const tool::Registry* registry,
                                                    const std::vector<std::string>& profile_tools,
                                                    const std::vector<std::string>& call_tools);

// The first non-blank of configured, call, profile and default, for each.
std::pair<std::string, std::string> ResolveModelEffort(std::string_view configured_model,
                                                       std::string_view configured_effort, std::string_view call_model,
                                                       std::string_view call_effort, std::string_view profile_model,
                                                       std::string_view profile_effort, std::string_view default_model,
                                                       std::string_view default_effort);

// A review sub-agent that gave no verdict, even after being asked again.
struct ReviewUnavailableError {
  std::string Kind;
  int Nudges = 0;
  std::string Dump;  // "; transcript dumped to <path>" or empty
  std::string Error() const;
};

}  // namespace qm::agent::subagent
