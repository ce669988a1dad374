// The "/plugins" texts of the controller, read from the home folder's
// installed plugin packages on every call.
#pragma once

#include <memory>
#include <string_view>

#include "control/services/services.h"

namespace qm::boot {

std::shared_ptr<control::PluginTexts> newPluginTexts(std::string_view home);

}  // namespace qm::boot
