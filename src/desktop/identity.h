// At start-up, before the window exists: the process takes the program's
// app identity and the program's own shortcuts are repaired. Failures are
// written to the crash log and never stop the start.
#pragma once

#include <functional>
#include <ostream>
#include <string>
#include <string_view>

#include "appidentity/appidentity.h"
#include "base/error.h"

namespace qm::desktop {

// The install root of the running executable.
using InstallRootResolver = std::function<Result<std::string>(std::string_view exe)>;

void applyAppIdentity(std::ostream& writer, appidentity::Shell& shell, const InstallRootResolver& resolve);

}  // namespace qm::desktop
