// Bash command parsing: the parser entry point and the static form of a
// command. The tree is in syntax.h, the other static questions in analysis.h.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "shellparse/analysis.h"
#include "shellparse/syntax.h"

namespace qm::shellparse {

// Parses a command text in bash mode (comments are not kept).
Result<File> ParseBash(std::string_view text);

// One of "parse error", "here document", "shell control syntax",
// "shell expansion", "shell assignment", "shell redirection".
using StaticRejectReason = std::string;

// Why ParseStaticCommand refused a text; found with As<StaticRejectError>.
struct StaticRejectError {
  StaticRejectReason Reason;
  std::string Detail;  // the parser's message, or "shell assignment without command"

  std::string Message() const { return Detail.empty() ? Reason : Detail; }
};

struct StaticCommand {
  std::vector<std::string> fields;
  std::vector<std::string> assignments;  // "NAME=value"
  bool stderr_to_stdout = false;         // a 2>&1 was given
};

// The fields of a plain command of literal words, or a StaticRejectError.
Result<StaticCommand> ParseStaticCommand(std::string_view text, bool allow_assignments, bool allow_stderr_to_stdout);

struct StaticFieldsResult {
  std::vector<std::string> fields;
  std::string reason;  // empty exactly when the command is static
};
StaticFieldsResult StaticFields(std::string_view text);

// Whether a non-blank text is not a plain static command.
bool ContainsShellSyntax(std::string_view text);

}  // namespace qm::shellparse
