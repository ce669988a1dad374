// What the user is shown of the installed plugin packages of a home folder,
// read fresh from disk on every call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/state.h"

namespace qm::pluginpkg {

// The installed names in ascending byte order.
Result<std::vector<std::string>> InstalledNames(std::string_view home);

}  // namespace qm::pluginpkg
