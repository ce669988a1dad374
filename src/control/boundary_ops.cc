// The boundary pages' operations of the session interface, over the views
// and saves of boundary.cc.
#include "control/boundary.h"
#include "control/controller.h"

namespace qm::control {

// The return type needs its namespace because the method has the same name and hides the type
// inside the class. The other getters below do the same.
control::PermissionRules Controller::PermissionRules() const { return permissionRulesView(*this); }

// The save functions return a result; ErrorOf reduces it to the plain Error that the session
// interface uses.
Error Controller::SavePermissionRules(const PermissionLists& lists) {
  return ErrorOf(savePermissionRules(*this, lists));
}

control::SandboxSettings Controller::SandboxSettings() const { return sandboxSettingsView(*this); }

Error Controller::SaveSandboxSettings(const control::SandboxSettings& settings) {
  return ErrorOf(saveSandboxSettings(*this, settings));
}

control::ShellSettings Controller::ShellSettings() const { return shellSettingsView(*this); }

Error Controller::SaveShellSettings(std::string_view prefer, std::string_view path) {
  return ErrorOf(saveShellSettings(*this, prefer, path));
}

control::NetworkSettings Controller::NetworkSettings() const { return networkSettingsView(*this); }

// The password travels apart from the settings and is passed on with the clear flag as given; how
// the two combine is left to saveNetworkSettings.
Error Controller::SaveNetworkSettings(const control::NetworkSettings& settings, std::string_view password,
                                      bool clear_password) {
  return ErrorOf(saveNetworkSettings(*this, settings, password, clear_password));
}

std::vector<netclient::Probe> Controller::DiagnoseNetwork(const Context& ctx) { return diagnoseNetwork(*this, ctx); }

}  // namespace qm::control
