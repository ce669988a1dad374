// The name under which the system groups the program's windows and
// notifications (on Windows the app user model id; on Linux the program
// name and the windows' class). Set once, before the first window exists.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::platform {

Error SetProgramIdentity(std::string_view id);

}  // namespace qm::platform
