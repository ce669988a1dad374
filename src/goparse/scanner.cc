/*
 * Turns Go source text into a flat list of tokens in one forward pass over the bytes. Run skips
 * blanks and comments, then lets the byte at pos_ pick a branch, which moves pos_ past the token
 * and emits the text from start to pos_. semi_ carries over from token to token whether a
 * statement may end here, so a newline or the end of input knows if it must become a semicolon.
 * Branches inside Run return their errors at once, while the helpers leave the first message in
 * err_, which Run checks after calling them. A Scanner serves one Run, as the tokens are moved out
 * and pos_ is not reset.
 */
#include "goparse/scanner.h"

#include <array>

namespace qm::goparse {

namespace {

// Every entry starts with a letter from 'b' to 'v', and Run's pre-check on the first letter relies
// on it.
constexpr std::array<std::string_view, 25> kKeywords = {
    "break", "case",   "chan",   "const",  "continue", "default", "defer",     "else", "fallthrough",
    "for",   "func",   "go",     "goto",   "if",       "import",  "interface", "map",  "package",
    "range", "return", "select", "struct", "switch",   "type",    "var"};

// Longest first, so the first match is the longest.
constexpr std::array<std::string_view, 47> kOperators = {
    "<<=", ">>=", "&^=", "...", "&&", "||", "<-", "++", "--", "==", "!=", "<=", "<<", ">=", ">>", ":=",
    "+=",  "-=",  "*=",  "/=",  "%=", "&=", "|=", "^=", "&^", "+",  "-",  "*",  "/",  "%",  "&",  "|",
    "^",   "<",   ">",   "=",   "!",  "(",  ")",  "[",  "]",  "{",  "}",  ",",  ".",  ":",  "~"};

// Bytes from 0x80 up count as letters, so a UTF-8 name stays in one identifier without being
// decoded: "é" is the two bytes C3 A9, and both pass.
bool IsLetter(unsigned char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' || c >= 0x80; }
bool IsDigit(unsigned char c) { return c >= '0' && c <= '9'; }
bool IsHex(unsigned char c) { return IsDigit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

class Scanner {
 public:
  Scanner(std::string_view src, std::vector<Comment>* comments) : src_(src), comments_(comments) {}

  Result<std::vector<Token>> Run() {
    tokens_.reserve(src_.size() / 4 + 16);
    // Editors on Windows like to start files with a byte-order mark.
    if (src_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
    while (true) {
      skipBlank();
      // This test must come before the end-of-input test: an unterminated comment moves pos_ to
      // the end, and the loop would otherwise stop as if the scan had succeeded.
      if (!err_.empty()) return Fail(Error::New(err_));
      if (pos_ >= src_.size()) break;
      const size_t start = pos_;
      const unsigned char c = static_cast<unsigned char>(src_[pos_]);
      if (c == '\n') {
        pos_++;
        // emitSemi clears semi_, so blank lines after a statement add no further semicolons.
        if (semi_) emitSemi(start);
        continue;
      }
      if (IsLetter(c)) {
        while (pos_ < src_.size() &&
               (IsLetter(static_cast<unsigned char>(src_[pos_])) || IsDigit(static_cast<unsigned char>(src_[pos_]))))
          pos_++;
        std::string word(src_.substr(start, pos_ - start));
        bool keyword = false;
        if (word[0] >= 'b' && word[0] <= 'v') {
          for (auto k : kKeywords) keyword = keyword || (k.size() == word.size() && k == word);
        }
        // Any identifier can end a statement, but of the keywords only these four can. A newline
        // after "x" or "return" gives a semicolon, one after "else" does not.
        semi_ = !keyword || word == "break" || word == "continue" || word == "fallthrough" || word == "return";
        emit(keyword ? TokenKind::Keyword : TokenKind::Ident, start);
        continue;
      }
      // A dot starts a number only when a digit follows: ".5" goes to scanNumber, while "." and
      // "..." fall through to the operators.
      if (IsDigit(c) || (c == '.' && pos_ + 1 < src_.size() && IsDigit(static_cast<unsigned char>(src_[pos_ + 1])))) {
        scanNumber(start);
      } else if (c == '"') {
        scanQuoted(start, '"', TokenKind::String);
      } else if (c == '\'') {
        scanQuoted(start, '\'', TokenKind::Char);
      } else if (c == '`') {
        // A raw string has no escapes and may span lines, so the next backquote ends it. Newlines
        // inside never reach the semicolon logic above.
        const size_t close = src_.find('`', pos_ + 1);
        if (close == std::string_view::npos) return fail(start, "raw string literal not terminated");
        pos_ = close + 1;
        semi_ = true;
        emit(TokenKind::String, start);
      } else if (c == ';') {
        pos_++;
        // Clearing semi_ keeps "x;" at a line end from yielding a second semicolon.
        semi_ = false;
        tokens_.push_back(Token{TokenKind::Semicolon, ";", start});
      } else {
        std::string_view op;
        for (auto o : kOperators) {
          if (o[0] == src_[pos_] && src_.substr(pos_).starts_with(o)) {
            op = o;
            break;
          }
        }
        // No entry matched the text at pos_, so the byte starts no token at all.
        if (op.empty()) return fail(start, "invalid character");
        pos_ += op.size();
        // Closing brackets and the two postfix operators can end a statement; after any other
        // operator the statement runs on to the next line.
        semi_ = op == ")" || op == "]" || op == "}" || op == "++" || op == "--";
        emit(TokenKind::Op, start);
      }
      // scanNumber and scanQuoted may already have pushed a token when they set err_; it is
      // dropped with the rest, because only the error is returned.
      if (!err_.empty()) return Fail(Error::New(err_));
    }
    // Source without a final newline still gets the semicolon for its last statement, placed at
    // the end offset.
    if (semi_) emitSemi(src_.size());
    tokens_.push_back(Token{TokenKind::End, "", src_.size()});
    return std::move(tokens_);
  }

 private:
  std::unexpected<Error> fail(size_t at, std::string_view msg) {
    return Fail(Error::New(Position(src_, at) + ": " + std::string(msg)));
  }
  void setError(size_t at, std::string_view msg) {
    // Only the first message is kept, so a later problem in the same literal can't hide the
    // earlier one.
    if (err_.empty()) err_ = Position(src_, at) + ": " + std::string(msg);
  }

  // pos_ must already stand just past the token, since the text is cut from start up to it.
  void emit(TokenKind kind, size_t start) {
    tokens_.push_back(Token{kind, std::string(src_.substr(start, pos_ - start)), start});
  }
  void emitSemi(size_t at) {
    tokens_.push_back(Token{TokenKind::Semicolon, "\n", at});
    semi_ = false;
  }

  // Spaces and comments; a comment that spans a line end counts as one.
  void skipBlank() {
    while (pos_ < src_.size()) {
      const char c = src_[pos_];
      // A newline is not treated as blank here; it is left for Run, which decides whether it
      // becomes a semicolon.
      if (c == ' ' || c == '\t' || c == '\r') {
        pos_++;
      } else if (src_.substr(pos_).starts_with("//")) {
        const size_t nl = src_.find('\n', pos_);
        const size_t start = pos_;
        // Stops on the newline rather than past it, so "x // note" still ends its statement.
        pos_ = nl == std::string_view::npos ? src_.size() : nl;
        if (comments_ != nullptr) comments_->push_back(Comment{start, pos_});
      } else if (src_.substr(pos_).starts_with("/*")) {
        const size_t close = src_.find("*/", pos_ + 2);
        if (close == std::string_view::npos) {
          setError(pos_, "comment not terminated");
          pos_ = src_.size();
          return;
        }
        const bool spans = src_.substr(pos_, close - pos_).find('\n') != std::string_view::npos;
        const size_t start = pos_;
        pos_ = close + 2;
        if (comments_ != nullptr) comments_->push_back(Comment{start, pos_});
        // The semicolon gets the offset of the comment's start. semi_ is then false, so a newline
        // right after the comment adds nothing.
        if (spans && semi_) emitSemi(start);
      } else {
        return;
      }
    }
  }

  void digits(bool hex) {
    while (pos_ < src_.size()) {
      const auto c = static_cast<unsigned char>(src_[pos_]);
      if (c == '_' || (hex ? IsHex(c) : IsDigit(c))) {
        pos_++;
      } else {
        break;
      }
    }
  }

  void scanNumber(size_t start) {
    TokenKind kind = TokenKind::Int;
    bool hex = false;
    if (src_[pos_] == '0' && pos_ + 1 < src_.size()) {
      // Setting bit 0x20 folds an ASCII capital to lower case, so 0X, 0O and 0B take the same path
      // as 0x, 0o and 0b.
      const char p = static_cast<char>(src_[pos_ + 1] | 0x20);
      if (p == 'x' || p == 'o' || p == 'b') {
        hex = p == 'x';
        pos_ += 2;
      }
    }
    // For ".5" this reads nothing, and the fraction step below takes the dot and the 5.
    digits(hex);
    if (pos_ < src_.size() && src_[pos_] == '.') {
      kind = TokenKind::Float;
      pos_++;
      digits(hex);
    }
    if (pos_ < src_.size()) {
      const char e = static_cast<char>(src_[pos_] | 0x20);
      // 'e' is itself a hex digit, so hex numbers mark the exponent with 'p': "1e-2" against
      // "0x1p-2". The exponent's digits are decimal in both.
      if ((!hex && e == 'e') || (hex && e == 'p')) {
        kind = TokenKind::Float;
        pos_++;
        if (pos_ < src_.size() && (src_[pos_] == '+' || src_[pos_] == '-')) pos_++;
        const size_t before = pos_;
        digits(false);
        if (pos_ == before) setError(start, "exponent has no digits");
      }
    }
    if (pos_ < src_.size() && src_[pos_] == 'i') {
      kind = TokenKind::Imag;
      pos_++;
    }
    // A letter touching the number is an error, so "12ab" does not split into the number 12 and
    // the name ab.
    if (pos_ < src_.size() && IsLetter(static_cast<unsigned char>(src_[pos_])))
      setError(start, "invalid number literal");
    semi_ = true;
    emit(kind, start);
  }

  void scanQuoted(size_t start, char quote, TokenKind kind) {
    pos_++;
    while (true) {
      if (pos_ >= src_.size() || src_[pos_] == '\n') {
        setError(start, quote == '"' ? "string literal not terminated" : "rune literal not terminated");
        return;
      }
      const char c = src_[pos_++];
      if (c == quote) break;
      // Skips the byte after a backslash, so an escaped quote doesn't close the literal. The
      // escape stays undecoded in the token's text.
      if (c == '\\' && pos_ < src_.size()) pos_++;
    }
    // The length includes both quotes: '' is 2 bytes long and 'a' is 3.
    if (kind == TokenKind::Char && pos_ - start <= 2) setError(start, "empty rune literal");
    semi_ = true;
    emit(kind, start);
  }

  std::string_view src_;
  size_t pos_ = 0;
  bool semi_ = false;
  std::string err_;
  std::vector<Token> tokens_;
  std::vector<Comment>* comments_;
};

}  // namespace

// Columns count bytes, not characters, and an offset past the end stops at the end. In "ab\ncd"
// offset 4 passes one newline and then 'c', which gives "2:2".
std::string Position(std::string_view src, size_t offset) {
  size_t line = 1;
  size_t col = 1;
  for (size_t k = 0; k < offset && k < src.size(); k++) {
    if (src[k] == '\n') {
      line++;
      col = 1;
    } else {
      col++;
    }
  }
  return std::to_string(line) + ":" + std::to_string(col);
}

// Tokens own copies of their text, so src need only live through the call. If the scan fails,
// comments keeps the ranges found up to then.
Result<std::vector<Token>> Scan(std::string_view src, std::vector<Comment>* comments) {
  return Scanner(src, comments).Run();
}

}  // namespace qm::goparse
