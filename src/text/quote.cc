/*
 * Builds Go-style quoted literals. QuoteWith walks the input one decoded rune at a time and hands
 * valid runes to AppendEscapedRune, which QuoteRune also uses for its single rune. The quote
 * character and the ASCII-only switch are passed down, so the forms differ only in those.
 */
#include "text/quote.h"

#include "text/unicode.h"
#include "text/utf8.h"

namespace qm::text {

namespace {

constexpr char kLowerHex[] = "0123456789abcdef";

void AppendEscapedRune(std::string& out, char32_t r, char quote, bool ascii_only) {
  if (r == static_cast<char32_t>(quote) || r == U'\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  // Must follow the quote and backslash test, since both characters are printable and would go out
  // unescaped here.
  if (ascii_only ? (r < kRuneSelf && IsPrint(r)) : IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case U'\a': out += "\\a"; return;
    case U'\b': out += "\\b"; return;
    case U'\f': out += "\\f"; return;
    case U'\n': out += "\\n"; return;
    case U'\r': out += "\\r"; return;
    case U'\t': out += "\\t"; return;
    case U'\v': out += "\\v"; return;
  }
  if (r < U' ' || r == 0x7F) {
    out += "\\x";
    out += kLowerHex[(r >> 4) & 0xF];
    out += kLowerHex[r & 0xF];
    return;
  }
  // Surrogates and values past U+10FFFF become U+FFFD before the digit count is chosen.
  if (!ValidRune(r)) r = kRuneError;
  int digits;
  if (r < 0x10000) {
    out += "\\u";
    digits = 4;
  } else {
    out += "\\U";
    digits = 8;
  }
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(r >> shift) & 0xF];
}

std::string QuoteWith(std::string_view s, char quote, bool ascii_only) {
  std::string out;
  out.reserve(s.size() + 2);
  out += quote;
  while (!s.empty()) {
    const DecodedRune d = DecodeRune(s);
    // Size 1 marks a byte that is not valid UTF-8. A U+FFFD really present in the text takes three
    // bytes and goes to the other branch.
    if (d.size == 1 && d.rune == kRuneError) {
      const auto b = static_cast<unsigned char>(s[0]);
      out += "\\x";
      out += kLowerHex[b >> 4];
      out += kLowerHex[b & 0xF];
    } else {
      AppendEscapedRune(out, d.rune, quote, ascii_only);
    }
    s.remove_prefix(d.size);
  }
  out += quote;
  return out;
}

}  // namespace

std::string Quote(std::string_view s) { return QuoteWith(s, '"', false); }
std::string QuoteToASCII(std::string_view s) { return QuoteWith(s, '"', true); }

std::string QuoteRune(char32_t r) {
  if (!ValidRune(r)) r = kRuneError;
  std::string out = "'";
  AppendEscapedRune(out, r, '\'', false);
  out += '\'';
  return out;
}

}  // namespace qm::text
