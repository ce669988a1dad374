// The running program's own file.
#pragma once

#include <string>

namespace qm::platform {

// /proc/self/exe resolved; "" when unknown.
std::string ExecutablePath();

}  // namespace qm::platform
