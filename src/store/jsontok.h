// Private to qm_store: a JSON token reader that builds nothing, for finding
// where one value of a stream ends and for counting array items of raw text
// before any of it is decoded. Containers are walked without recursion.
#pragma once

#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::store::jsontok {

enum class Kind { BeginObject, EndObject, BeginArray, EndArray, Colon, Comma, String, Number, Literal, End, Bad };

struct Token {
  Kind kind = Kind::End;
  size_t begin = 0;
  size_t end = 0;
  // Strings: plain ASCII without escapes, so the text between the quotes is the value.
  bool plain = false;
};

// Inline: index and log readers call it for every token of megabytes of text.
class Tokenizer {
 public:
  explicit Tokenizer(std::string_view in, size_t pos = 0) : in_(in), pos_(pos) {}
  Token Next();
  size_t pos() const { return pos_; }
  std::string_view text(const Token& t) const { return in_.substr(t.begin, t.end - t.begin); }
  // Skips blanks; true when input remains.
  bool More() {
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
    return pos_ < in_.size();
  }

 private:
  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  Token Other(size_t b);
  std::string_view in_;
  size_t pos_;
};

inline Token Tokenizer::Next() {
  if (!More()) return {Kind::End, pos_, pos_};
  const size_t b = pos_;
  switch (in_[pos_]) {
    case '{': return {Kind::BeginObject, b, ++pos_};
    case '}': return {Kind::EndObject, b, ++pos_};
    case '[': return {Kind::BeginArray, b, ++pos_};
    case ']': return {Kind::EndArray, b, ++pos_};
    case ':': return {Kind::Colon, b, ++pos_};
    case ',': return {Kind::Comma, b, ++pos_};
    case '"': {
      bool plain = true;
      for (size_t p = pos_ + 1; p < in_.size(); ++p) {
        const unsigned char ch = static_cast<unsigned char>(in_[p]);
        if (ch == '"') {
          pos_ = p + 1;
          return {Kind::String, b, pos_, plain};
        }
        if (ch < 0x20) {
          pos_ = p;
          return {Kind::Bad, b, p};
        }
        if (ch == '\\') {
          plain = false;
          ++p;
        } else if (ch >= 0x80) {
          plain = false;
        }
      }
      pos_ = in_.size();
      return {Kind::End, b, pos_};
    }
    default: return Other(b);
  }
}

enum class Walk { Ok, Truncated, Malformed, Refused };
struct WalkResult {
  Walk status = Walk::Ok;
  Error err;  // Malformed: the syntax problem; Refused: the hook's error
};

inline constexpr size_t kMaxDepth = 10000;

// Walks the value that starts with first. on_array_item, when set, runs
// before each array element at any depth and may refuse it.
WalkResult WalkValue(Tokenizer& tz, Token first, const std::function<Result<>()>& on_array_item = nullptr);

}  // namespace qm::store::jsontok
