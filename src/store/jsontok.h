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
};

class Tokenizer {
 public:
  explicit Tokenizer(std::string_view in, size_t pos = 0) : in_(in), pos_(pos) {}
  Token Next();
  size_t pos() const { return pos_; }
  std::string_view text(const Token& t) const { return in_.substr(t.begin, t.end - t.begin); }
  // Skips blanks; true when input remains.
  bool More();

 private:
  std::string_view in_;
  size_t pos_;
};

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
