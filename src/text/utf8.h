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

// The first rune of s: (kRuneError, 0) when s is empty, (kRuneError, 1) when invalid.
DecodedRune DecodeRune(std::string_view s);
// The last rune of s, with the same conventions.
DecodedRune DecodeLastRune(std::string_view s);

// Whether r is a Unicode scalar value (not a surrogate, at most kMaxRune).
bool ValidRune(char32_t r);
// Appends r as UTF-8; an invalid rune is written as U+FFFD.
void AppendRune(std::string& out, char32_t r);
std::string EncodeRune(char32_t r);

bool ValidUTF8(std::string_view s);
// Runes in s, each invalid byte counting as one.
size_t RuneCount(std::string_view s);
// s with each run of invalid bytes replaced by replacement.
std::string ToValidUTF8(std::string_view s, std::string_view replacement);

}  // namespace qm::text
