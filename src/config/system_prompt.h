// The agent's system prompt: inline text, a prompt file, or the built-in one.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::config {

// The failure of a configured prompt file; found with As<systemPromptFileError>.
struct systemPromptFileError {
  std::string configured;
  std::vector<std::string> candidates;
  std::vector<qm::Error> errors;
  bool allMissing = false;

  std::string Error() const;
};

qm::Error newSystemPromptFileError(std::string configured, std::vector<std::string> candidates,
                                   std::vector<qm::Error> errors);

// The largest project prompt file that is read.
inline constexpr uintmax_t kProjectSystemPromptFileLimit = 1 << 20;

// A project prompt file read through a root it cannot leave, as UTF-8.
Result<std::string> readProjectSystemPromptFile(std::string_view root, std::string_view path);
// Why a project's system_prompt_file cannot be used (outside the workspace,
// a link out, a device, too large); no error when it can or is missing.
qm::Error projectSystemPromptFileProblem(std::string_view root, std::string_view path);

}  // namespace qm::config
