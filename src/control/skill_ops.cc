// The controller's skill operations: lists from the skill set the runtime
// was built with, switches and skill files through the skills services.
#include "control/controller.h"

namespace qm::control {

// Skills and DisabledSkills ask the skill set itself, while SlashSkills goes through the
// controller's own slashSkillList, so a change to the slash list belongs there.
std::vector<skill::Skill> Controller::Skills() const { return services_.Skills->Enabled(); }
std::vector<skill::Skill> Controller::SlashSkills() const { return slashSkillList(); }
// Unlike its neighbours, this list comes from the skill commands service, which also answers
// whether a single skill is enabled and where its override lies.
std::vector<skill::Skill> Controller::AllSkills() const { return services_.SkillCommands->AllSkills(); }
std::vector<skill::Skill> Controller::DisabledSkills() const { return services_.Skills->Disabled(); }
bool Controller::SkillEnabled(std::string_view name) const { return services_.SkillCommands->SkillEnabled(name); }
bool Controller::ImplicitSkillInvocationEnabled() const {
  return services_.SkillCommands->ImplicitInvocationEnabled();
}
SkillOverride Controller::SkillOverrideScope(std::string_view name) const {
  return services_.SkillCommands->SkillOverrideScope(name);
}
// Name and scope are passed on as given, with no check here, and the service's Error is returned
// unchanged; an empty Error means success.
Error Controller::SetSkillEnabled(std::string_view name, std::string_view scope, bool enabled) {
  return services_.SkillCommands->SetEnabled(name, scope, enabled);
}
Error Controller::ClearSkillOverride(std::string_view name, std::string_view scope) {
  return services_.SkillCommands->ClearOverride(name, scope);
}
// The one write here that yields a value: the Result carries either the service's string or its
// error.
Result<std::string> Controller::CreateSkill(std::string_view name, std::string_view scope, std::string_view content) {
  return services_.SkillCommands->Create(name, scope, content);
}
Error Controller::UpdateSkill(std::string_view name, std::string_view scope, std::string_view content) {
  return services_.SkillCommands->Update(name, scope, content);
}
Error Controller::DeleteSkill(std::string_view name, std::string_view scope) {
  return services_.SkillCommands->Delete(name, scope);
}

}  // namespace qm::control
