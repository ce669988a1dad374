// The bash parser: text in, syntax tree (syntax.h) out. Standard library only.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "shellparse/syntax.h"

namespace qm::shellparse {

// How deeply constructs may nest ($( ( { "${ ...) before the parser gives up
// with an error instead of recursing further; chains of && || | count too.
inline constexpr int kMaxNesting = 200;

struct ParseError {
  Pos pos;
  int line = 0;  // 1-based
  int col = 0;   // 1-based, in bytes
  std::string message;

  // "line:col: message"
  std::string Text() const;
};

// Parses src as bash. On failure returns false with err filled in; file then
// holds whatever was built and must not be used.
bool ParseInto(std::string_view src, File& file, ParseError& err);

// The parsed file, or nothing with err (when given) filled in.
std::optional<File> ParseText(std::string_view src, ParseError* err = nullptr);

}  // namespace qm::shellparse
