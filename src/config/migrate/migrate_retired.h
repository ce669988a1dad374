// The start-up removals of retired settings from the user file and the
// workspace's quillmot.toml, as text (every other line stays).
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::config {

// Each answers whether a file changed; an error names the file:
// "migrate deprecated agent step limits in <path>: ...".
Result<bool> MigrateLegacyAgentStepLimitsForRoot(std::string_view root);
Result<bool> MigrateLegacyRedactToolOutputForRoot(std::string_view root);
Result<bool> MigrateLegacyMemoryCompilerForRoot(std::string_view root);
Result<bool> MigrateLegacyMultiThresholdCompactionForRoot(std::string_view root);

}  // namespace qm::config
