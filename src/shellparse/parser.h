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
// Its positions count from TextBase of it, not from the start of src.
std::shared_ptr<const File> ParseShared(std::string_view src, ParseError* err = nullptr);

// Where src begins among the positions of a tree from ParseShared: 0 for a
// text parsed on its own, more for a statement shared out of a longer text.
inline size_t TextBase(const File& file) { return file.pos.Offset(); }

// With a memo active, a later ParseShared(text) answers with this statement
// of whole (a tree ParseShared gave) instead of parsing text again: text is
// the statement's source, beginning at its first byte. With without_redirs
// the statement's redirections are left out, which a text with them cut
// from its end parses to. Only a plain simple command whose source is text
// exactly (and whose redirections all follow its words) is shared.
void ShareStatement(std::string_view text, const std::shared_ptr<const File>& whole, const Stmt& stmt,
                    bool without_redirs = false);

}  // namespace qm::shellparse
