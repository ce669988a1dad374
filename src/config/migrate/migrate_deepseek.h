// The upgrade of never-edited DeepSeek provider entries of the user file from
// the OpenAI-style protocol to DeepSeek's Anthropic-compatible endpoint, as
// text: only the two values change; comments, layout, line ends and the
// file's text encoding stay.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Whether the user file was rewritten; the project file is never touched.
Result<bool> MigrateLegacyDeepSeekProtocolUserConfig();

// Under the file's edit lock; a missing file is no change.
Result<bool> editLegacyDeepSeekProtocolFile(std::string_view path);

struct DeepSeekRewrite {
  std::string text;
  bool changed = false;
};
Result<DeepSeekRewrite> rewriteLegacyDeepSeekProtocol(std::string_view text);

// kind openai on the official host (no path or "/v1"), a key variable, and
// the models of one of the three DeepSeek entries.
bool CanUpgradeDeepSeekProviderProtocol(const ProviderEntry& entry);

// Whether the line opens a [[providers]] table (any quoting of the name).
bool isProviderArrayTableHeader(std::string_view line);
// The line with its string value replaced; the comment and spacing stay.
std::string replaceTOMLStringAssignment(std::string_view line, std::string_view value);

}  // namespace qm::config
