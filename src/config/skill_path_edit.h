// Edits of [skills].paths by the installers: add a root (and un-exclude it)
// or remove the first entry that names the same folder.
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Trims the path ("skill path: empty path" when blank), drops it from the
// excluded paths and appends it unless an entry of the same canonical form
// is there already.
Result<> AddSkillPath(Config& cfg, std::string_view path);

// Removes the first entry whose canonical form equals the path's; whether
// one was removed.
Result<bool> RemoveSkillPath(Config& cfg, std::string_view path);

}  // namespace qm::config
