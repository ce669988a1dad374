// An HTML tokenizer that follows the tokenization stage of the HTML standard,
// without a tree builder: the caller sees every tag as written (no implied,
// moved or dropped tags). The only feedback a tree builder would give, the
// switch to raw text after script, style, title and the like, is made here
// from the tag name, as a streaming parser does.
//
//   htmltoken::Tokenizer z(html);
//   for (const Token* t = &z.Next(); t->type != TokenType::kError; t = &z.Next()) ...
//
// Line breaks are normalised to line feeds. Text, tag names and attributes
// come out with their character references decoded, except the content of
// script, style, xmp, iframe, noembed, noframes, noscript and plaintext,
// which the standard leaves undecoded (Token::raw is set). Foreign content
// (svg, math) is not tracked, so CDATA sections read as bogus comments.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace qm::htmltoken {

enum class TokenType {
  kError,  // end of input
  kText,
  kStartTag,
  kEndTag,
  kSelfClosingTag,
  kComment,
  kDoctype,
};

struct Attribute {
  std::string key;  // lower case
  std::string val;
};

struct Token {
  TokenType type = TokenType::kError;
  // The text, the tag name in lower case, the comment or the doctype's name.
  std::string data;
  // Of a start or self-closing tag, in source order, duplicates dropped.
  std::vector<Attribute> attr;
  // Text whose character references are left as written.
  bool raw = false;
};

// Attributes past this many on one tag are dropped.
inline constexpr size_t kMaxAttributes = 512;

class Tokenizer {
 public:
  // The input must outlive the tokenizer.
  explicit Tokenizer(std::string_view html);
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The next token; kError for ever once the input is used up. The reference
  // stays valid until the next call.
  const Token& Next();

 private:
  enum class State;
  bool Step();
  void EmitText();
  bool FinishTag();
  bool FinishOther(TokenType type);
  void StartAttribute();
  void EndAttributeName();
  bool AppropriateEndTag(size_t at, size_t& name_end) const;
  void CharRef(std::string& out, bool in_attribute);
  void RawLessThan();
  // The byte k ahead (a carriage return reads as a line feed), -1 past the end.
  int Peek(size_t k = 0) const {
    if (pos_ + k >= in_.size()) return -1;
    const auto c = static_cast<unsigned char>(in_[pos_ + k]);
    return c == '\r' ? '\n' : c;
  }
  // Steps over one character, CRLF counting as one.
  void Advance() { pos_ += in_[pos_] == '\r' && pos_ + 1 < in_.size() && in_[pos_ + 1] == '\n' ? 2 : 1; }

  std::string_view in_;
  size_t pos_ = 0;
  State state_;
  Token out_;
  Token tag_;
  bool tag_pending_ = false;
  bool end_tag_ = false;
  bool self_closing_ = false;
  bool attr_dropped_ = false;  // the attribute being read is a duplicate or past the limit
  std::string attr_name_;
  std::string attr_val_;
  std::string text_;
  bool text_raw_ = false;
  std::string last_start_;
  bool done_ = false;
};

// The text with its character references decoded as in the text of an
// element (named, decimal and hexadecimal), everything else kept.
std::string DecodeReferences(std::string_view s);

}  // namespace qm::htmltoken
