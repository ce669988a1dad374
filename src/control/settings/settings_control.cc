// The settings pages' operations over the views and saves of boundary.cc,
// and the report and repair of a user configuration file that does not parse.
#include "control/settings/settings_control.h"

#include "config/edit_load.h"
#include "config/last_known_good.h"
#include "config/well_known.h"
#include "json/writer.h"

namespace qm::control {

std::string ConfigProblemJSON(const ConfigProblem& p) {
  json::Writer w;
  w.BeginObject().KeyString("path", p.Path);
  if (p.Line != 0) w.KeyInt("line", p.Line);
  w.KeyStringOmitEmpty("key", p.Key)
      .KeyStringOmitEmpty("excerpt", p.Excerpt)
      .KeyStringOmitEmpty("repair", p.Repair)
      .KeyStringOmitEmpty("recovered", p.Recovered)
      .KeyStringOmitEmpty("detail", p.Detail);
  w.EndObject();
  auto out = std::move(w).Finish();
  return out ? *out : std::string("{}");
}

std::optional<ConfigProblem> ConfigProblemOf(const config::UnparsedFile* u) {
  if (!u) return std::nullopt;
  return ConfigProblem{u->Path, u->Line, u->Key, u->Excerpt, u->Repair, u->Recovered, u->Error()};
}

std::optional<ConfigProblem> ConfigProblemFromError(const Error& err) {
  return ConfigProblemOf(As<config::UnparsedFile>(err));
}

control::PermissionRules SettingsControl::PermissionRules() const { return permissionRulesView(*this); }

Error SettingsControl::SavePermissionRules(const PermissionLists& lists) const {
  return ErrorOf(savePermissionRules(*this, lists));
}

control::SandboxSettings SettingsControl::SandboxSettings() const { return sandboxSettingsView(*this); }

Error SettingsControl::SaveSandboxSettings(const control::SandboxSettings& settings) const {
  return ErrorOf(saveSandboxSettings(*this, settings));
}

control::ShellSettings SettingsControl::ShellSettings() const { return shellSettingsView(*this); }

Error SettingsControl::SaveShellSettings(std::string_view prefer, std::string_view path) const {
  return ErrorOf(saveShellSettings(*this, prefer, path));
}

control::NetworkSettings SettingsControl::NetworkSettings() const { return networkSettingsView(*this); }

Error SettingsControl::SaveNetworkSettings(const control::NetworkSettings& settings, std::string_view password,
                                           bool clear_password) const {
  return ErrorOf(saveNetworkSettings(*this, settings, password, clear_password));
}

std::vector<netclient::Probe> SettingsControl::DiagnoseNetwork(const Context& ctx) const {
  return diagnoseNetwork(*this, ctx);
}

std::optional<ConfigProblem> SettingsControl::ConfigProblem() const {
  const std::string path = config::userConfigPath();
  if (path.empty()) return std::nullopt;
  const config::Config cfg = config::loadForEdit(path, true);
  return ConfigProblemOf(config::Unparsed(cfg));
}

Result<std::string> SettingsControl::RepairConfigFile() const {
  return config::RepairUnparsedConfig(config::userConfigPath());
}

}  // namespace qm::control
