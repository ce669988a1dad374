// The skill record as the controller's slash commands use it: its names, the
// slash name a user types, resolution of a typed name and the text a skill
// hands the model. Discovery and the skill tools build on these.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace qm::skill {

struct Skill {
  std::string Name;
  std::string Description;
  std::string Body;
  std::string Scope;  // "project", "custom", "global" or "builtin"
  std::string Path;
  std::string Plugin;
  std::string SlashPrefix;  // takes precedence over Plugin in the slash name
  std::vector<std::string> AllowedTools;
  std::string RunAs = "inline";  // "subagent" runs as an isolated child agent
  std::string Model;
  std::string Effort;
  bool ReadOnly = false;
  std::string Color;
  std::string Invocation = "auto";  // "manual" keeps the skill out of the index
  std::vector<std::string> Triggers;
  std::vector<std::string> NegativeTriggers;
  std::string AutoUse;  // "require", "prefer", "suggest", "off" or ""
  std::string Cost;     // "low", "medium", "high" or ""
  std::vector<std::string> Requires;
  std::vector<std::string> Profiles;
  std::vector<std::string> InvalidProfiles;
  bool runtimeBindingsPrepared = false;  // this copy carries the runtime's MCP bindings

  // "prefix:Name" with the slash prefix or the plugin as prefix, else Name.
  std::string SlashName() const;
};

// 1 to 64 ASCII letters, digits, ".", "_" or "-", a letter or digit first.
bool IsValidName(std::string_view name);

// The skill a typed slash name invokes: an exact slash name first, else a bare
// valid name whose matches are unambiguous (the first has no plugin, or all
// share one plugin).
std::optional<Skill> ResolveSlashSkill(const std::vector<Skill>& skills, std::string_view name);

// The first skill of each non-empty slash name, sorted by slash name.
std::vector<Skill> VisibleSlashSkills(const std::vector<Skill>& skills);

// The text a skill hands the model: title, summary, origin, body, arguments.
std::string Render(std::string_view args, const Skill& s);

}  // namespace qm::skill
