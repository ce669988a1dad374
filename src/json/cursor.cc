#include "json/cursor.h"

#include <bit>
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

// Whether the \u escape with these four hex digits is the encoder's own
// (HTML escaping on): lower-case hex, and only for what it must escape.
bool UnicodeEscapeAsWritten(const char* hex) {
  for (int i = 0; i < 4; ++i) {
    if (hex[i] >= 'A' && hex[i] <= 'F') return false;
  }
  const uint32_t v = HexValue(hex);
  const bool short_form = v == '\b' || v == '\t' || v == '\n' || v == '\f' || v == '\r';
  return (v < 0x20 && !short_form) || v == '<' || v == '>' || v == '&' || v == 0x2028 || v == 0x2029;
}

bool IsHTMLByte(unsigned char c) { return c == '<' || c == '>' || c == '&'; }

}  // namespace

bool Cursor::StringBody(std::string_view& body, bool& plain, bool* as_written) {
  if (Peek() != '"') return false;
  const char* const end = in_.data() + in_.size();
  const char* p = in_.data() + pos_ + 1;
  const char* const start = p;
  plain = true;
  // Whether the encoder writes the literal so is only worked out when asked:
  // it does not when < > & stand unescaped, an escape is not its own, or the
  // UTF-8 is invalid or holds U+2028 or U+2029. Until that is decided those
  // bytes stop the fast scans; past the first non-plain byte nothing else
  // but the quote, a backslash and control bytes does.
  bool check = as_written != nullptr;
  if (as_written) *as_written = true;
  const auto not_as_written = [&] {
    *as_written = false;
    check = false;
  };
  for (;;) {
    const bool stop_high = plain || check;
    bool at_stop = false;  // p is at a byte that stops the scan
#ifdef QM_JSON_SCAN_SSE2
    {
      const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
      const __m128i lt = _mm_set1_epi8('<'), gt = _mm_set1_epi8('>'), amp = _mm_set1_epi8('&');
      // Bit i set where byte i stops the scan.
      const auto stops = [&](const char* at) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
        __m128i special = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                       _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        if (check) {
          special = _mm_or_si128(special, _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, lt), _mm_cmpeq_epi8(v, gt)),
                                                       _mm_cmpeq_epi8(v, amp)));
        }
        return static_cast<unsigned>(_mm_movemask_epi8(special) | (stop_high ? _mm_movemask_epi8(v) : 0));
      };
      while (end - p >= 16) {
        const unsigned m = stops(p);
        if (m != 0) {
          p += std::countr_zero(m);
          at_stop = true;
          break;
        }
        p += 16;
      }
    }
#endif
    while (!at_stop && end - p >= 8) {
      uint64_t v;
      std::memcpy(&v, p, 8);
      uint64_t stop = swar::HasLess(v, 0x20) | swar::HasByte(v, '"') | swar::HasByte(v, '\\');
      if (stop_high) stop |= v & swar::kHigh;
      if (check) stop |= swar::HasByte(v, '<') | swar::HasByte(v, '>') | swar::HasByte(v, '&');
      if (stop) break;
      p += 8;
    }
    while (!at_stop && p < end) {
      const unsigned char b = static_cast<unsigned char>(*p);
      if (b < 0x20 || b == '"' || b == '\\' || (stop_high && b >= 0x80) || (check && IsHTMLByte(b))) break;
      ++p;
    }
    if (p == end) return false;
    const unsigned char c = static_cast<unsigned char>(*p);
    if (c == '"') break;
    if (c < 0x20) return false;
    if (IsHTMLByte(c)) {  // only stops while checking
      not_as_written();
      ++p;
      continue;
    }
    plain = false;
    if (c >= 0x80) {
      size_t n = 1;
      if (check) {
        char32_t cp = 0;
        n = text::DecodeMultiByte(reinterpret_cast<const unsigned char*>(p),
                                  reinterpret_cast<const unsigned char*>(end), &cp);
        if (n == 0 || cp == 0x2028 || cp == 0x2029) {
          not_as_written();
          n = 1;
        }
      }
      p += n;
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
      case '"': ++p; break;
      case '/':  // read, never written
        if (check) not_as_written();
        ++p;
        break;
      case 'u':
        if (end - p < 5) return false;
        for (int i = 1; i <= 4; ++i) {
          if (!IsHexDigit(p[i])) return false;
        }
        if (check && !UnicodeEscapeAsWritten(p + 1)) not_as_written();
        p += 5;
        break;
      default: return false;
    }
  }
  body = std::string_view(start, static_cast<size_t>(p - start));
  pos_ = static_cast<size_t>(p + 1 - in_.data());
  return true;
}

bool Cursor::PlainString(std::string_view& out) {
  const size_t at = pos_;
  if (Peek() != '"') return false;
  // Keys are short: a byte at a time beats setting up the block scan.
  const size_t begin = pos_ + 1;
  for (size_t p = begin; p < in_.size(); ++p) {
    const auto b = static_cast<unsigned char>(in_[p]);
    if (b == '"') {
      out = in_.substr(begin, p - begin);
      pos_ = p + 1;
      return true;
    }
    if (b < 0x20 || b >= 0x80 || b == '\\') break;
  }
  pos_ = at;
  return false;
}

bool Cursor::String(std::string& out, bool* as_written) {
  std::string_view body;
  bool plain = false;
  if (!StringBody(body, plain, as_written)) return false;
  if (plain) {
    out.assign(body);
  } else {
    detail::Unquote(body, out);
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
  SkipBlanks();
  // The usual whole number of up to 18 digits (it cannot overflow) in one
  // pass; anything else goes by the number grammar below.
  {
    const size_t n = in_.size();
    size_t p = pos_;
    const bool negative = p < n && in_[p] == '-';
    if (negative) ++p;
    const size_t first = p;
    int64_t v = 0;
    while (p < n && p - first < 18 && IsDigit(in_[p])) v = v * 10 + (in_[p++] - '0');
    const size_t digits = p - first;
    const bool ends = p == n || !(IsDigit(in_[p]) || in_[p] == '.' || in_[p] == 'e' || in_[p] == 'E');
    if (digits > 0 && ends && (in_[first] != '0' || digits == 1) && !(negative && v == 0)) {
      out = negative ? -v : v;
      pos_ = p;
      return true;
    }
  }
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
