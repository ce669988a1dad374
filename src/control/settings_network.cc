// The network settings operations of the session interface, over the
// boundary page's views and saves.
#include "control/boundary.h"
#include "control/controller.h"

namespace qm::control {

control::NetworkSettings Controller::NetworkSettings() const { return networkSettingsView(*this); }

Error Controller::SaveNetworkSettings(const control::NetworkSettings& settings, std::string_view password,
                                      bool clear_password) {
  auto saved = saveNetworkSettings(*this, settings, password, clear_password);
  return saved ? Error() : saved.error();
}

std::vector<netclient::Probe> Controller::DiagnoseNetwork(const Context& ctx) { return diagnoseNetwork(*this, ctx); }

}  // namespace qm::control
