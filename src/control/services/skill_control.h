// The skills a pane's routes list and change: the skill set the runtime was
// built with (enabled, slash, switched off) and, through the skill command
// services, every installed skill, the per-workspace switches and the skill
// files themselves.
//
//   SkillControl skills(services.Skills, services.SkillCommands);
//   if (Error err = skills.SetSkillEnabled("review", "project", false)) ...
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "control/services/services.h"
#include "skill/skill.h"

namespace qm::control {

class SkillControl {
 public:
  SkillControl(Required<SkillCatalog> catalog, Required<SkillCommandServices> commands);

  // The session's enabled skills (as the runtime was built), those offered
  // as slash commands, every installed one, and the installed ones switched
  // off in this workspace now.
  std::vector<skill::Skill> Skills() const;
  std::vector<skill::Skill> SlashSkills() const;
  std::vector<skill::Skill> AllSkills() const;
  std::vector<skill::Skill> DisabledSkills() const;
  // The stamp of the slash list's skill set; empty when the set cannot give one.
  std::string SlashStamp() const;
  bool SkillEnabled(std::string_view name) const;
  bool ImplicitSkillInvocationEnabled() const;
  SkillOverride SkillOverrideScope(std::string_view name) const;
  // scope: "global" or "project"; "unknown skill: <name>" for a name no installed skill has.
  Error SetSkillEnabled(std::string_view name, std::string_view scope, bool enabled) const;
  Error ClearSkillOverride(std::string_view name, std::string_view scope) const;
  // The skill files: scope is a skill scope ("project", "global", ...).
  Result<std::string> CreateSkill(std::string_view name, std::string_view scope, std::string_view content) const;
  Error UpdateSkill(std::string_view name, std::string_view scope, std::string_view content) const;
  Error DeleteSkill(std::string_view name, std::string_view scope) const;

 private:
  const Required<SkillCatalog> catalog_;
  const Required<SkillCommandServices> commands_;
};

}  // namespace qm::control
