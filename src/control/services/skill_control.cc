/*
 * Forwards the skill routes' calls to two services and keeps no skill state of its own. The
 * catalog answers for the enabled, slash and disabled lists and the stamp; the command services
 * answer for every installed skill, the switches and the skill files. Results and errors pass
 * through unchanged, so checks on names and scopes belong to those services.
 */
#include "control/services/skill_control.h"

#include "skill/store.h"

namespace qm::control {

// Required refuses null, so the methods below use both services without checking them.
SkillControl::SkillControl(Required<SkillCatalog> catalog, Required<SkillCommandServices> commands)
    : catalog_(std::move(catalog)), commands_(std::move(commands)) {}

std::vector<skill::Skill> SkillControl::Skills() const { return catalog_->Enabled(); }
std::vector<skill::Skill> SkillControl::SlashSkills() const { return catalog_->Slash(); }
std::vector<skill::Skill> SkillControl::AllSkills() const { return commands_->AllSkills(); }
std::vector<skill::Skill> SkillControl::DisabledSkills() const { return catalog_->Disabled(); }

std::string SkillControl::SlashStamp() const {
  // The stamp is an optional extra interface of the catalog. The first get() gives the shared
  // pointer and the second the raw one that the cast needs; a catalog without the interface yields
  // null and so an empty stamp.
  const auto* stamped = dynamic_cast<const skill::SlashStamped*>(catalog_.get().get());
  return stamped ? stamped->SlashStamp() : std::string();
}

bool SkillControl::SkillEnabled(std::string_view name) const { return commands_->SkillEnabled(name); }
bool SkillControl::ImplicitSkillInvocationEnabled() const { return commands_->ImplicitInvocationEnabled(); }
SkillOverride SkillControl::SkillOverrideScope(std::string_view name) const {
  return commands_->SkillOverrideScope(name);
}
Error SkillControl::SetSkillEnabled(std::string_view name, std::string_view scope, bool enabled) const {
  return commands_->SetEnabled(name, scope, enabled);
}
Error SkillControl::ClearSkillOverride(std::string_view name, std::string_view scope) const {
  return commands_->ClearOverride(name, scope);
}
Result<std::string> SkillControl::CreateSkill(std::string_view name, std::string_view scope,
                                              std::string_view content) const {
  return commands_->Create(name, scope, content);
}
Error SkillControl::UpdateSkill(std::string_view name, std::string_view scope, std::string_view content) const {
  return commands_->Update(name, scope, content);
}
Error SkillControl::DeleteSkill(std::string_view name, std::string_view scope) const {
  return commands_->Delete(name, scope);
}

}  // namespace qm::control
