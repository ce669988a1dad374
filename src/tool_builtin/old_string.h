// Matching an edit's old_string against a file: the exact match after
// line-ending adaptation, the whole-line fuzzy match that forgives trailing
// blanks, tabs and pasted read_file prefixes, and the failure texts that
// tell the model how to retry.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"
#include "tool_builtin/edit_source.h"

namespace qm::tool::builtin {

struct oldStringEditResult {
  std::string content;
  int64_t replacements = 0;
  int64_t matches = 0;  // with no replacement: 0 not found, 2 or more not unique
  bool fuzzy = false;
  editReplacementReceipt receipt;
};

oldStringEditResult applyOldStringEdit(std::string_view content, std::string_view oldString, std::string_view newString,
                                       bool replaceAll);
Error oldStringNotFoundError(std::string_view p, std::string_view oldString, std::string_view content);
Error oldStringNotUniqueError(std::string_view p, std::string_view oldString, std::string_view content, int64_t matches,
                              bool offerReplaceAll);

}  // namespace qm::tool::builtin
