// UTF-8 decoding and encoding with Go's unicode/utf8 rules: an invalid or
// truncated sequence, an overlong form or a surrogate decodes as U+FFFD of
// width 1, so every byte of the input is accounted for.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace qm::text {

inline constexpr char32_t kRuneError = 0xFFFD;
inline constexpr char32_t kMaxRune = 0x10FFFF;
inline constexpr unsigned char kRuneSelf = 0x80;  // bytes below are one-byte runes

struct DecodedRune {
  char32_t rune;
  size_t size;  // 0 only for empty input
};

// One multi-byte sequence at p (p[0] >= 0x80, p < end) for hot loops: its
// length (2 to 4) with *cp set, or 0 when the bytes are not valid UTF-8
// (overlong forms, surrogates, beyond U+10FFFF, truncated).
inline size_t DecodeMultiByte(const unsigned char* p, const unsigned char* end, char32_t* cp) {
  const unsigned char c0 = p[0];
  const size_t avail = static_cast<size_t>(end - p);
  auto cont = [](unsigned char c) { return (c & 0xC0) == 0x80; };
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (avail < 2 || !cont(p[1])) return 0;
    *cp = (char32_t(c0 & 0x1F) << 6) | (p[1] & 0x3F);
    return 2;
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (avail < 3) return 0;
    const unsigned char lo = c0 == 0xE0 ? 0xA0 : 0x80;
    const unsigned char hi = c0 == 0xED ? 0x9F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2])) return 0;
    *cp = (char32_t(c0 & 0x0F) << 12) | (char32_t(p[1] & 0x3F) << 6) | (p[2] & 0x3F);
    return 3;
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (avail < 4) return 0;
    const unsigned char lo = c0 == 0xF0 ? 0x90 : 0x80;
    const unsigned char hi = c0 == 0xF4 ? 0x8F : 0xBF;
    if (p[1] < lo || p[1] > hi || !cont(p[2]) || !cont(p[3])) return 0;
    *cp = (char32_t(c0 & 0x07) << 18) | (char32_t(p[1] & 0x3F) << 12) | (char32_t(p[2] & 0x3F) << 6) | (p[3] & 0x3F);
    return 4;
  }
  return 0;
}

// The first rune of s: (kRuneError, 0) when s is empty, (kRuneError, 1) when invalid.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);

// Whether r is a Unicode scalar value (not a surrogate, at most kMaxRune).
bool ValidRune(char32_t r);
// Appends r as UTF-8; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
// The same into out, which has room for 4 bytes; the bytes written.
size_t PutRune(char* out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);
// Runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// s cut to at most limit bytes without splitting a rune, followed by
// ellipsis when anything was cut; s itself when it fits.
std::string ClipBytes(std::string_view s, size_t limit, std::string_view ellipsis = "…");
// s with each run of invalid bytes replaced by replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

}  // namespace qm::text
