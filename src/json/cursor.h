// A strict reader of JSON text, one token at a time, for decoders of one
// known record shape that build no tree. What it accepts it checks as Decode
// does (the same string, number and blank rules, the same unescaping), so a
// decoder that reads a whole value through it reads exactly what Decode would
// have. A false return means only "not in the form asked for here": the text
// may still be valid JSON of another shape, and the caller then hands it to
// the general decoder, which gives the answer or the error.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace qm::json {

class Cursor {
 public:
  explicit Cursor(std::string_view in, size_t pos = 0) : in_(in), pos_(pos) {}

  size_t pos() const { return pos_; }
  // Skips blanks; the next byte, or 0 at the end.
  char Peek() {
    SkipBlanks();
    return pos_ < in_.size() ? in_[pos_] : '\0';
  }
  // Skips blanks, then takes c when it is next.
  bool Take(char c) {
    if (Peek() != c) return false;
    ++pos_;
    return true;
  }
  // Only blanks remain.
  bool AtEnd() { return Peek() == '\0' && pos_ == in_.size(); }

  // A string literal whose body is printable ASCII without escapes, as keys
  // written by this program are; out views the body.
  bool PlainString(std::string_view& out);
  // Any string literal, unescaped into out as Decode does (invalid UTF-8 and
  // unpaired surrogates become U+FFFD). With as_written, also whether the
  // literal is exactly what the encoder writes for out (HTML escaping on).
  bool String(std::string& out, bool* as_written = nullptr);
  // An integer without fraction or exponent that fits in 64 signed bits.
  bool Int(int64_t& out);
  bool Bool(bool& out);
  bool Null();
  // Steps over one string, number or literal (not a container).
  bool SkipScalar();

  std::string_view input() const { return in_; }
  // How many runs of blanks were stepped over so far: text the encoder
  // wrote has none between its tokens.
  size_t blank_runs() const { return blank_runs_; }

 private:
  void SkipBlanks() {
    if (pos_ >= in_.size() || !IsBlank(in_[pos_])) return;
    ++blank_runs_;
    while (pos_ < in_.size() && IsBlank(in_[pos_])) ++pos_;
  }
  static bool IsBlank(char c) { return c == ' ' || c == '\n' || c == '\t' || c == '\r'; }
  // Checks the literal at pos_ (past blanks); body is between the quotes;
  // plain: printable ASCII without escapes; as_written as for String.
  bool StringBody(std::string_view& body, bool& plain, bool* as_written = nullptr);
  bool NumberText(std::string_view& text);
  bool Word(std::string_view w);

  std::string_view in_;
  size_t pos_;
  size_t blank_runs_ = 0;
};

}  // namespace qm::json
