// Private to qm_json: the JSON syntax scanner shared by the decoder, the raw
// splicer and Valid. It follows Go's encoding/json scanner so that error texts
// and offsets read the same ("invalid character 'x' looking for beginning of
// value", offset = bytes read including the bad one).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "base/swar.h"

#if defined(__SSE2__) || defined(_M_X64)
#include <emmintrin.h>
#define QM_JSON_SCAN_SSE2 1
#endif

namespace qm::json::detail {

inline constexpr size_t kMaxDepth = 10000;

// Go's quoteChar: how a byte is shown inside an error message.
std::string QuoteChar(unsigned char c);

// The text of a string literal's body (between the quotes) that Scan has
// checked: escapes resolved, invalid UTF-8 and unpaired surrogates as U+FFFD.
void Unquote(std::string_view body, std::string& out);

enum class ScanStatus { kOk, kSyntax, kStopped };

struct ScanResult {
  ScanStatus status = ScanStatus::kOk;
  std::string msg;
  int64_t offset = 0;
};

enum class Literal { kTrue, kFalse, kNull };

// Scan walks `in` and reports tokens to sink, which provides
//   bool BeginObject(const char* at);  bool EndObject(const char* after);
//   bool BeginArray(const char* at);   bool EndArray(const char* after);
//   bool Key(std::string_view body, bool escaped);     // text between the quotes
//   bool String(std::string_view body, bool escaped);
//   bool Number(std::string_view text);
//   bool Lit(Literal kind, std::string_view text);
// A sink returning false stops the scan with kStopped. Tokens are reported as
// they are read, so a sink sees a prefix of the input before a syntax error.
template <class Sink>
ScanResult Scan(std::string_view in, Sink& sink) {
  const char* const begin = in.data();
  const char* const end = begin + in.size();
  const char* p = begin;
  std::string stack;  // '{' or '[' per open container

  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; };
  auto skip = [&] {
    while (p < end && space(*p)) ++p;
  };
  auto digit = [](char c) { return c >= '0' && c <= '9'; };
  auto fail = [&](const char* at, std::string_view context) {
    ScanResult r;
    r.status = ScanStatus::kSyntax;
    r.msg = "invalid character " + QuoteChar(static_cast<unsigned char>(*at)) + " " + std::string(context);
    r.offset = at - begin + 1;
    return r;
  };
  // Go steps a blank through the scanner at the end of input: states where a
  // blank is wrong report it; the others report the plain end of input.
  auto eof = [&](std::string_view context = {}) {
    ScanResult r;
    r.status = ScanStatus::kSyntax;
    r.msg =
        context.empty() ? std::string("unexpected end of JSON input") : "invalid character ' ' " + std::string(context);
    r.offset = static_cast<int64_t>(in.size());
    return r;
  };
  auto stopped = [] {
    ScanResult r;
    r.status = ScanStatus::kStopped;
    return r;
  };

  // Scans a string literal starting at the quote; sets body and escaped.
  std::string_view body;
  bool escaped = false;
  auto scan_string = [&](ScanResult* err) -> bool {
    ++p;  // opening quote
    const char* start = p;
    escaped = false;
    for (;;) {
      // Plain bytes sixteen or eight at a time: a long string (an image's
      // Base64) is most of some bodies.
#ifdef QM_JSON_SCAN_SSE2
      {
        const __m128i quote = _mm_set1_epi8('"'), backslash = _mm_set1_epi8('\\'), control = _mm_set1_epi8(0x1f);
        // Non-zero lanes where a byte is a quote, a backslash or below 0x20.
        const auto special = [&](const char* at) {
          const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(at));
          return _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                              _mm_cmpeq_epi8(_mm_min_epu8(v, control), v));
        };
        while (end - p >= 64) {
          const __m128i any = _mm_or_si128(_mm_or_si128(special(p), special(p + 16)),
                                           _mm_or_si128(special(p + 32), special(p + 48)));
          if (_mm_movemask_epi8(any) != 0) break;
          p += 64;
        }
        while (end - p >= 16 && _mm_movemask_epi8(special(p)) == 0) p += 16;
      }
#endif
      while (end - p >= 8) {
        uint64_t v;
        std::memcpy(&v, p, 8);
        if (swar::HasLess(v, 0x20) | swar::HasByte(v, '"') | swar::HasByte(v, '\\')) break;
        p += 8;
      }
      while (p < end && static_cast<unsigned char>(*p) >= 0x20 && *p != '"' && *p != '\\') ++p;
      if (p == end) {
        *err = eof();
        return false;
      }
      const char c = *p;
      if (c == '"') {
        body = std::string_view(start, static_cast<size_t>(p - start));
        ++p;
        return true;
      }
      if (c == '\\') {
        escaped = true;
        ++p;
        if (p == end) {
          *err = eof("in string escape code");
          return false;
        }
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
            ++p;
            for (int i = 0; i < 4; ++i, ++p) {
              if (p == end) {
                *err = eof("in \\u hexadecimal character escape");
                return false;
              }
              const char h = *p;
              if (!(digit(h) || (h >= 'a' && h <= 'f') || (h >= 'A' && h <= 'F'))) {
                *err = fail(p, "in \\u hexadecimal character escape");
                return false;
              }
            }
            break;
          default: *err = fail(p, "in string escape code"); return false;
        }
        continue;
      }
      *err = fail(p, "in string literal");
      return false;
    }
  };

  auto scan_number = [&](ScanResult* err) -> bool {
    const char* start = p;
    if (*p == '-') {
      ++p;
      if (p == end) {
        *err = eof("in numeric literal");
        return false;
      }
      if (!digit(*p)) {
        *err = fail(p, "in numeric literal");
        return false;
      }
    }
    if (*p == '0') {
      ++p;
    } else {
      while (p < end && digit(*p)) ++p;
    }
    if (p < end && *p == '.') {
      ++p;
      if (p == end) {
        *err = eof("after decimal point in numeric literal");
        return false;
      }
      if (!digit(*p)) {
        *err = fail(p, "after decimal point in numeric literal");
        return false;
      }
      while (p < end && digit(*p)) ++p;
    }
    if (p < end && (*p == 'e' || *p == 'E')) {
      ++p;
      if (p < end && (*p == '+' || *p == '-')) ++p;
      if (p == end) {
        *err = eof("in exponent of numeric literal");
        return false;
      }
      if (!digit(*p)) {
        *err = fail(p, "in exponent of numeric literal");
        return false;
      }
      while (p < end && digit(*p)) ++p;
    }
    if (!sink.Number(std::string_view(start, static_cast<size_t>(p - start)))) {
      *err = stopped();
      return false;
    }
    return true;
  };

  auto scan_literal = [&](ScanResult* err) -> bool {
    static constexpr std::string_view kWords[] = {"true", "false", "null"};
    const Literal kind = *p == 't' ? Literal::kTrue : *p == 'f' ? Literal::kFalse : Literal::kNull;
    const std::string_view word = kWords[static_cast<int>(kind)];
    const char* start = p;
    ++p;
    for (size_t i = 1; i < word.size(); ++i, ++p) {
      if (p < end && *p == word[i]) continue;
      const std::string context = "in literal " + std::string(word) + " (expecting '" + word[i] + "')";
      *err = p == end ? eof(context) : fail(p, context);
      return false;
    }
    if (!sink.Lit(kind, std::string_view(start, word.size()))) {
      *err = stopped();
      return false;
    }
    return true;
  };

  enum class State { kValue, kKey, kAfterValue };
  State state = State::kValue;
  ScanResult err;
  for (;;) {
    switch (state) {
      case State::kValue: {
        skip();
        if (p == end) return eof();
        const char c = *p;
        if (c == '{' || c == '[') {
          stack.push_back(c);
          if (stack.size() > kMaxDepth) return fail(p, "exceeded max depth");
          const bool object = c == '{';
          if (!(object ? sink.BeginObject(p) : sink.BeginArray(p))) return stopped();
          ++p;
          skip();
          if (p == end) return eof();
          if (*p == (object ? '}' : ']')) {
            stack.pop_back();
            if (!(object ? sink.EndObject(p + 1) : sink.EndArray(p + 1))) return stopped();
            ++p;
            state = State::kAfterValue;
          } else {
            state = object ? State::kKey : State::kValue;
          }
          break;
        }
        if (c == '"') {
          if (!scan_string(&err)) return err;
          if (!sink.String(body, escaped)) return stopped();
        } else if (c == '-' || digit(c)) {
          if (!scan_number(&err)) return err;
        } else if (c == 't' || c == 'f' || c == 'n') {
          if (!scan_literal(&err)) return err;
        } else {
          return fail(p, "looking for beginning of value");
        }
        state = State::kAfterValue;
        break;
      }
      case State::kKey: {
        // p is at the first non-blank after '{' or ','.
        if (p == end) return eof();
        if (*p != '"') return fail(p, "looking for beginning of object key string");
        if (!scan_string(&err)) return err;
        if (!sink.Key(body, escaped)) return stopped();
        skip();
        if (p == end) return eof();
        if (*p != ':') return fail(p, "after object key");
        ++p;
        state = State::kValue;
        break;
      }
      case State::kAfterValue: {
        skip();
        if (stack.empty()) {
          if (p != end) return fail(p, "after top-level value");
          return ScanResult{};
        }
        if (p == end) return eof();
        const char c = *p;
        if (stack.back() == '{') {
          if (c == ',') {
            ++p;
            skip();
            state = State::kKey;
          } else if (c == '}') {
            stack.pop_back();
            if (!sink.EndObject(p + 1)) return stopped();
            ++p;
          } else {
            return fail(p, "after object key:value pair");
          }
        } else {
          if (c == ',') {
            ++p;
            state = State::kValue;
          } else if (c == ']') {
            stack.pop_back();
            if (!sink.EndArray(p + 1)) return stopped();
            ++p;
          } else {
            return fail(p, "after array element");
          }
        }
        break;
      }
    }
  }
}

}  // namespace qm::json::detail
