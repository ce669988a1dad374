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

namespace qm::config {

// The state of the TOML line scanner at the end of a line.
enum class TOMLStringState { Outside, MultiBasic, MultiLiteral };

TOMLStringState advanceTOMLStringState(TOMLStringState state, std::string_view line);
// The section a line opens ("plugins" for [[plugins]], "other" for a header
// that does not close), or "" when it opens none.
std::string tomlSectionHeader(std::string_view line);
// Whether the line assigns key (bare, "quoted" or 'quoted', without dots).
bool isTOMLKeyAssignment(std::string_view line, std::string_view key);

struct StripResult {
  std::string text;
  bool changed = false;
};
// Drops the assignment lines of keys inside the section; nothing else changes.
StripResult stripTOMLKeyLines(std::string_view text, std::string_view section, const std::vector<std::string>& keys);
// The retired tier keys of [[plugins]] tables.
StripResult stripLegacyMCPTierLines(std::string_view text);

using StripFunc = std::function<StripResult(std::string_view)>;
// Under the file's edit lock: read, strip, and write back atomically with the
// file's own permission bits only when a line was removed. A missing file is
// no change.
Result<bool> migrateRetiredConfigKeysFile(std::string_view path, const StripFunc& strip);

// The one-file merge that first removes retired tier lines from the file on
// disk; a failed migration is logged and the merge goes on.
Result<> mergeRuntimeTOMLFileSnapshot(Config& config, std::string_view path, Metadata* metadata);

}  // namespace qm::config
