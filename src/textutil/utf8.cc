/*
 * Converts between UTF-8 bytes and code points one character at a time. A caller walks a text by
 * adding each returned size to its position, and builds one by appending runes. Neither direction
 * reports an error: input that is no Unicode scalar value becomes U+FFFD.
 */
#include "textutil/utf8.h"

namespace qm::textutil {

DecodedRune DecodeRune(std::string_view text, size_t pos) {
  // Consuming one byte lets decoding resume at the next: E2 82 41 gives U+FFFD twice, then "A".
  constexpr DecodedRune kBad{0xFFFD, 1};
  const auto* p = reinterpret_cast<const unsigned char*>(text.data()) + pos;
  // pos must not exceed text.size(), or this unsigned difference wraps around.
  const size_t n = text.size() - pos;
  if (n == 0) return {0xFFFD, 0};
  const unsigned char c0 = p[0];
  if (c0 < 0x80) return {c0, 1};
  auto cont = [&](size_t i) { return i < n && (p[i] & 0xC0) == 0x80; };
  // C0 and C1 are left out because they could only begin overlong forms of ASCII.
  if (c0 >= 0xC2 && c0 <= 0xDF) {
    if (!cont(1)) return kBad;
    return {static_cast<char32_t>(((c0 & 0x1F) << 6) | (p[1] & 0x3F)), 2};
  }
  if (c0 >= 0xE0 && c0 <= 0xEF) {
    if (!cont(1) || !cont(2)) return kBad;
    if (c0 == 0xE0 && p[1] < 0xA0) return kBad;  // overlong
    if (c0 == 0xED && p[1] > 0x9F) return kBad;  // surrogate
    return {static_cast<char32_t>(((c0 & 0x0F) << 12) | ((p[1] & 0x3F) << 6) | (p[2] & 0x3F)), 3};
  }
  if (c0 >= 0xF0 && c0 <= 0xF4) {
    if (!cont(1) || !cont(2) || !cont(3)) return kBad;
    if (c0 == 0xF0 && p[1] < 0x90) return kBad;  // overlong
    if (c0 == 0xF4 && p[1] > 0x8F) return kBad;  // above U+10FFFF
    return {static_cast<char32_t>(((c0 & 0x07) << 18) | ((p[1] & 0x3F) << 12) | ((p[2] & 0x3F) << 6) |
                                  (p[3] & 0x3F)),
            4};
  }
  return kBad;
}

void AppendRune(std::string& out, char32_t r) {
  // Replacing first keeps the output valid UTF-8, as the branches below would encode a surrogate
  // like any other value.
  if (r > 0x10FFFF || (r >= 0xD800 && r <= 0xDFFF)) r = 0xFFFD;
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

}  // namespace qm::textutil
