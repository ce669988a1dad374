// What the user is shown of the installed plugin packages of a home folder
// ("/plugins", "/plugins show <name>"), read fresh from disk on every call.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "pluginpkg/package.h"
#include "pluginpkg/state.h"

namespace qm::pluginpkg {

// The installed names in ascending byte order.
Result<std::vector<std::string>> InstalledNames(std::string_view home);
// The "/plugins" text; one broken package shows as "invalid: ..." on its line.
Result<std::string> InstalledListText(std::string_view home);
// The "/plugins show <name>" text; an unknown name is a text, not an error.
Result<std::string> InstalledShowText(std::string_view home, std::string_view name);
// The row named exactly name, or nullopt.
Result<std::optional<InstalledPlugin>> FindInstalled(std::string_view home, std::string_view name);
// The trust warning of a package runtime; "" without one.
std::string RuntimeTrustText(const std::optional<RuntimeSpec>& runtime);

}  // namespace qm::pluginpkg
