// The desktop status bar's items, which the accessors normalise against and
// the shell's setter checks.
#pragma once

#include <string>
#include <vector>

namespace qm::config {

// The items a user may put on the status bar, in order; also its default.
const std::vector<std::string>& DefaultStatusBarItems();

}  // namespace qm::config
