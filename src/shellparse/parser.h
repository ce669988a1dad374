// The bash parser: text in, syntax tree (syntax.h) out. Standard library only.
#pragma once

#include <memory>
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

// While one lives on a thread, ParseShared on that thread parses each distinct
// text once: one permission decision asks a dozen questions about the same
// command and its segments. A memo made inside another adds nothing.
class ParseMemo {
 public:
  ParseMemo();
  ~ParseMemo();
  ParseMemo(const ParseMemo&) = delete;
  ParseMemo& operator=(const ParseMemo&) = delete;

 private:
  bool outermost_;
};

// The parsed file, shared with the thread's memo when one is active; null
// with err (when given) filled in on failure. The tree must not be changed.
std::shared_ptr<const File> ParseShared(std::string_view src, ParseError* err = nullptr);

}  // namespace qm::shellparse
