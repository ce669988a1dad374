// The configuration as a whole: its load warnings handed to the caller, and
// the record of a configuration that just built a runtime.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::boot {

using LoadWarningsFunc = std::function<bool(const std::vector<std::string>&)>;
// False without warnings or without a receiver; else the receiver's answer.
bool handleConfigLoadWarnings(const config::Config* cfg, const LoadWarningsFunc& receiver);

// Records the user configuration as last-known-good for a version; tests
// replace it.
using HealthyConfigRecorder = std::function<Error(std::string_view version)>;
HealthyConfigRecorder& recordHealthyConfig();
// The default: the last-known-good copy with its metadata and the pruned
// snapshots, under the repair mutation locks; nothing without a user file.
Error RecordHealthyConfig(std::string_view version);

// The first call of the process with a non-blank version records in the
// background; every later call does nothing.
void noteHealthyConfig(std::string_view version);

}  // namespace qm::boot
