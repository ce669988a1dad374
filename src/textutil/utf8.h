// Byte-level UTF-8 decoding shared by the display helpers.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

namespace qm::textutil {

struct DecodedRune {
  char32_t rune;
  size_t size;  // bytes consumed, at least 1 for non-empty input
};

// Decodes the character at text[pos]; an invalid or truncated sequence, an
// overlong form or a surrogate gives U+FFFD with size 1.
DecodedRune DecodeRune(std::string_view text, size_t pos);

void AppendRune(std::string& out, char32_t r);

}  // namespace qm::textutil
