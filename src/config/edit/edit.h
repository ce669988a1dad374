// Locked read-change-save edits of configuration files: one file loaded
// strictly and saved under its edit lock, and the text-level write of the
// permission allow list checked by decoding the result.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

using ConfigChange = std::function<Result<>(Config&)>;

// Locks the file, loads it strictly (with the credentials file when
// loadEnv), applies change and saves; a load or change error writes nothing.
Result<> editConfigFile(std::string_view path, bool loadEnv, const ConfigChange& change);

// Writes allow of [permissions] in place, leaving the rest of the file as it
// is; refuses a text that would not decode to exactly these rules. The
// caller holds the file's edit lock.
Result<> WritePermissionsAllow(std::string_view path, const std::vector<std::string>& rules);

}  // namespace qm::config
