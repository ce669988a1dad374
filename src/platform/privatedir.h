// Folders only this user may use: made with mode 0700 when missing, and
// refused when what stands there is a link, not a folder, or another user's.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::platform {

// Creates path (and missing parents, mode 0700) and makes sure it is this
// user's own folder with mode 0700; a folder of ours with looser bits is
// tightened.
Result<> EnsurePrivateDir(const std::string& path);

}  // namespace qm::platform
