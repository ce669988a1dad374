// Tokens of Go source text, with Go's automatic semicolons at line ends.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::goparse {

enum class TokenKind { End, Ident, Keyword, Int, Float, Imag, Char, String, Op, Semicolon };

struct Token {
  TokenKind kind = TokenKind::End;
  std::string text;   // source text; "\n" for a semicolon inserted at a line end
  size_t offset = 0;  // byte offset in the source
};

// A comment's byte range, its markers included.
struct Comment {
  size_t offset = 0;
  size_t end = 0;
};

// All tokens, ending with one End token; comments are left out of them and,
// when comments is given, listed there in source order. A malformed literal
// or a stray character fails with "line:col: message".
Result<std::vector<Token>> Scan(std::string_view src, std::vector<Comment>* comments = nullptr);

// "line:col" (both from 1) of a byte offset.
std::string Position(std::string_view src, size_t offset);

}  // namespace qm::goparse
