// Removal of retired keys from configuration files on disk, as text: every
// other line (comments, layout, unknown keys) stays as it was.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/decode.h"
#include "config/toml_assignment.h"

namespace qm::config {

struct StripResult {
  std::string text;
  bool changed = false;
};
// Drops the assignments of keys inside the section, with their values'
// continuation lines; nothing else changes.
StripResult stripTOMLKeyLines(std::string_view text, std::string_view section, const std::vector<std::string>& keys);
// The retired keys of each start-up migration, and the tier keys of
// [[plugins]] tables that the runtime load removes.
StripResult stripLegacyMCPTierLines(std::string_view text);
StripResult stripLegacyAgentStepLimitLines(std::string_view text);
StripResult stripLegacyRedactToolOutputLines(std::string_view text);
StripResult stripLegacyMemoryCompilerLines(std::string_view text);
StripResult stripLegacyMultiThresholdCompactionLines(std::string_view text);

using StripFunc = std::function<StripResult(std::string_view)>;
// Under the file's edit lock: read, strip, and write back atomically with the
// file's own permission bits only when a line was removed and the result
// still parses (else the file stays and the error names it). A missing file
// is no change.
Result<bool> migrateRetiredConfigKeysFile(std::string_view path, const StripFunc& strip);

// The one-file merge that first removes retired tier lines from the file on
// disk; a failed migration is logged and the merge goes on.
Result<> mergeRuntimeTOMLFileSnapshot(Config& config, std::string_view path, Metadata* metadata);

}  // namespace qm::config
