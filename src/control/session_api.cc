#include "control/session_api.h"

#include "json/writer.h"

namespace qm::control {

std::string ToolResultDataJSON(const ToolResultData& d) {
  json::Writer w;
  w.BeginObject().KeyString("args", d.Args).KeyString("output", d.Output);
  if (d.Execution) {
    w.Key("execution");
    provider::WriteJSON(w, *d.Execution);
  }
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

}  // namespace qm::control

namespace qm::control {

const std::vector<WaitingOperation>& WaitingSessionOperations() {
  static const std::vector<WaitingOperation> kWaiting = {
      {"Run", "ready form of synchronous turns"},
      {"RunTurn", "ready form of synchronous turns"},
      {"SubmitInvocationDisplay", "skill invocations from the composer"},
      {"SubmitVedidaduRecovery", "vedidadu recovery submissions"},
      {"AllSkills", "skills services"},
      {"ClearSkillOverride", "skills services"},
      {"CreateSkill", "skills services"},
      {"DeleteSkill", "skills services"},
      {"DisabledSkills", "skills services"},
      {"ImplicitSkillInvocationEnabled", "skills services"},
      {"SetSkillEnabled", "skills services"},
      {"SkillEnabled", "skills services"},
      {"SkillOverrideScope", "skills services"},
      {"Skills", "skills services"},
      {"SlashSkills", "skills services"},
      {"UpdateSkill", "skills services"},
      {"ContextMaintenanceSnapshot", "context maintenance view"},
      {"DryRunHook", "settings API (hook routes over the hook settings service)"},
      {"HookRunner", "settings API (hook routes over the hook settings service)"},
      {"HookSettingsPath", "settings API (hook routes over the hook settings service)"},
      {"InspectHooks", "settings API (hook routes over the hook settings service)"},
      {"SaveHooks", "settings API (hook routes over the hook settings service)"},
  };
  return kWaiting;
}

}  // namespace qm::control
