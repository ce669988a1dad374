#include "json/cursor.h"

#include <charconv>
#include <cstring>

#include "json/scanner.h"
#include "base/swar.h"
#include "text/utf8.h"

namespace qm::json {

namespace {

bool IsHexDigit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }

uint32_t HexValue(const char* p) {
  uint32_t v = 0;
  for (int i = 0; i < 4; ++i) {
    const char c = p[i];
    v = v * 16 + static_cast<uint32_t>(c <= '9' ? c - '0' : (c | 0x20) - 'a' + 10);
  }
  return v;
}

// Whether a checked string body with escapes or non-ASCII bytes is what the
// encoder (HTML escaping on) writes for its value: the encoder's escapes
// only, lower-case hex, valid UTF-8 left as it is except U+2028 and U+2029.
bool EscapedAsWritten(std::string_view body) {
  const auto* p = reinterpret_cast<const unsigned char*>(body.data());
  const auto* const end = p + body.size();
  while (p < end) {
    const unsigned char c = *p;
    if (c == '<' || c == '>' || c == '&') return false;
    if (c >= 0x80) {
      char32_t cp = 0;
      const size_t n = text::DecodeMultiByte(p, end, &cp);
      if (n == 0 || cp == 0x2028 || cp == 0x2029) return false;
      p += n;
      continue;
    }
    if (c != '\\') {
      ++p;
      continue;
    }
    const char e = static_cast<char>(p[1]);
    if (e == '"' || e == '\\' || e == 'n' || e == 'r' || e == 't' || e == 'b' || e == 'f') {
      p += 2;
      continue;
    }
    if (e != 'u') return false;  // "\/" is read, never written
    const char* hex = reinterpret_cast<const char*>(p + 2);
    for (int i = 0; i < 4; ++i) {
      if (hex[i] >= 'A' && hex[i] <= 'F') return false;
    }
    const uint32_t v = HexValue(hex);
    const bool short_form = v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r';
    if (!((v < 0x20 && !short_form) || v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029)) return false;
    p += 6;
  }
  return true;
}

}  // namespace

bool Cursor::StringBody(std::string_view& body, bool& plain, bool* html) {
  if (Peek() != '"') return false;
  const char* const end = in_.data() + in_.size();
  const char* p = in_.data() + pos_ + 1;
  const char* const start = p;
  plain = true;
  // Only asked for: < > & stop the fast scan too.
  const bool find_html = html != nullptr;
  bool seen_html = false;
  auto is_html = [](char ch) { return ch == '<' || ch == '>' || ch == '&'; };
  for (;;) {
    while (end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      uint64_t stop = swar::HasLess(v, 0x20) | swar::HasByte(v, '"') | swar::HasByte(v, '\\') | (v & swar::kHigh);
      if (find_html) stop |= swar::HasByte(v, '<') | swar::HasByte(v, '>') | swar::HasByte(v, '&');
      if (stop) break;
      p += 8;
    }
    while (p < end && static_cast<unsigned char>(*p) >= 0x20 && static_cast<unsigned char>(*p) < 0x80 && *p != '"' &&
           *p != '\\') {
      if (find_html && is_html(*p)) seen_html = true;
      ++p;
    }
    if (p == end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return false;
    plain = false;
    if (c >= 0x80) {
      ++p;
      continue;
    }
    // A backslash: the escapes the scanner accepts.
    if (++p == end) return false;
    switch (*p) {
      case 'b':
      case 'f':
      case 'n':
      case 'r':
      case 't':
      case '\\':
      case '/':
      case '"': ++p; break;
      case 'u':
        if (end - p < 5) return false;
        for (int i = 1; i <= 4; ++i) {
          if (!IsHexDigit(p[i])) return false;
        }
        p += 5;
        break;
      default: return false;
    }
  }
  body = std::string_view(start, static_cast<size_t>(p - start));
  pos_ = static_cast<size_t>(p + 1 - in_.data());
  if (html) *html = seen_html;
  return true;
}

bool Cursor::PlainString(std::string_view& out) {
  bool plain = false;
  const size_t at = pos_;
  if (!StringBody(out, plain)) return false;
  if (!plain) {
    pos_ = at;
    return false;
  }
  return true;
}

bool Cursor::String(std::string& out, bool* as_written) {
  std::string_view body;
  bool plain = false;
  bool html = false;
  if (!StringBody(body, plain, as_written ? &html : nullptr)) return false;
  if (plain) {
    out.assign(body);
    if (as_written) *as_written = !html;
  } else {
    detail::Unquote(body, out);
    if (as_written) *as_written = EscapedAsWritten(body);
  }
  return true;
}

// Go's number grammar: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool Cursor::NumberText(std::string_view& text) {
  SkipBlanks();
  const size_t b = pos_;
  size_t p = pos_;
  const size_t n = in_.size();
  if (p < n && in_[p] == '-') ++p;
  if (p >= n || !IsDigit(in_[p])) return false;
  if (in_[p] == '0') {
    ++p;
  } else {
    while (p < n && IsDigit(in_[p])) ++p;
  }
  if (p < n && in_[p] == '.') {
    ++p;
    if (p >= n || !IsDigit(in_[p])) return false;
    while (p < n && IsDigit(in_[p])) ++p;
  }
  if (p < n && (in_[p] == 'e' || in_[p] == 'E')) {
    ++p;
    if (p < n && (in_[p] == '+' || in_[p] == '-')) ++p;
    if (p >= n || !IsDigit(in_[p])) return false;
    while (p < n && IsDigit(in_[p])) ++p;
  }
  text = in_.substr(b, p - b);
  pos_ = p;
  return true;
}

bool Cursor::Int(int64_t& out) {
  const size_t at = pos_;
  std::string_view t;
  if (!NumberText(t)) return false;
  // "-0" decodes as a float, and so do fractions and exponents.
  int64_t v = 0;
  const auto r = std::from_chars(t.data(), t.data() + t.size(), v);
  if (t == "-0" || r.ec != std::errc() || r.ptr != t.data() + t.size()) {
    pos_ = at;
    return false;
  }
  out = v;
  return true;
}

bool Cursor::Word(std::string_view w) {
  SkipBlanks();
  if (in_.substr(pos_, w.size()) != w) return false;
  pos_ += w.size();
  return true;
}

bool Cursor::Bool(bool& out) {
  if (Word("true")) {
    out = true;
    return true;
  }
  if (Word("false")) {
    out = false;
    return true;
  }
  return false;
}

bool Cursor::Null() { return Word("null"); }

bool Cursor::SkipScalar() {
  switch (Peek()) {
    case '"': {
      std::string_view body;
      bool plain = false;
      return StringBody(body, plain);
    }
    case 't': return Word("true");
    case 'f': return Word("false");
    case 'n': return Word("null");
    default: {
      std::string_view t;
      return NumberText(t);
    }
  }
}

}  // namespace qm::json
