/*
 * Decodes, encodes, checks, counts and repairs UTF-8. One-byte runes are handled here, and longer
 * sequences go to DecodeMultiByte, which expects a lead byte of at least kRuneSelf. SequenceLength
 * serves the scanning functions: on 0, ValidUTF8 gives up, while the others step over a single
 * byte and try again.
 */
#include "text/utf8.h"

#include <cstdint>
#include <cstring>

namespace qm::text {

namespace {

// Length of a well-formed sequence starting at s[0], or 0 when invalid.
size_t SequenceLength(std::string_view s) {
  // Reads the first byte unconditionally, so s must not be empty.
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < kRuneSelf) return 1;
  char32_t cp = 0;
  return DecodeMultiByte(p, p + s.size(), &cp);
}

}  // namespace

DecodedRune DecodeRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  if (p[0] < kRuneSelf) return {p[0], 1};
  char32_t cp = 0;
  const size_t n = DecodeMultiByte(p, p + s.size(), &cp);
  if (n == 0) return {kRuneError, 1};
  return {cp, n};
}

DecodedRune DecodeLastRune(std::string_view s) {
  if (s.empty()) return {kRuneError, 0};
  const size_t end = s.size();
  // A rune is at most 4 bytes: look back for its lead byte.
  size_t start = end - 1;
  const size_t lim = end >= 4 ? end - 4 : 0;
  while (start > lim && (static_cast<unsigned char>(s[start]) & 0xC0) == 0x80) --start;
  const DecodedRune r = DecodeRune(s.substr(start));
  // The rune found must end exactly at the end of s. For "a\xe2\x82" the search stops at \xe2,
  // which decodes with size 1; 1 + 1 is not 3, so the last byte alone is reported as invalid.
  if (start + r.size != end) return {kRuneError, 1};
  return r;
}

bool ValidRune(char32_t r) { return r <= kMaxRune && !(r >= 0xD800 && r <= 0xDFFF); }

size_t PutRune(char* out, char32_t r) {
  // Replacing first means the branches below see only encodable values. As an example, U+20AC
  // takes the three-byte branch and gives E2 82 AC.
  if (!ValidRune(r)) r = kRuneError;
  if (r < 0x80) {
    out[0] = static_cast<char>(r);
    return 1;
  }
  if (r < 0x800) {
    out[0] = static_cast<char>(0xC0 | (r >> 6));
    out[1] = static_cast<char>(0x80 | (r & 0x3F));
    return 2;
  }
  if (r < 0x10000) {
    out[0] = static_cast<char>(0xE0 | (r >> 12));
    out[1] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out[2] = static_cast<char>(0x80 | (r & 0x3F));
    return 3;
  }
  out[0] = static_cast<char>(0xF0 | (r >> 18));
  out[1] = static_cast<char>(0x80 | ((r >> 12) & 0x3F));
  out[2] = static_cast<char>(0x80 | ((r >> 6) & 0x3F));
  out[3] = static_cast<char>(0x80 | (r & 0x3F));
  return 4;
}

void AppendRune(std::string& out, char32_t r) {
  char buf[4];
  out.append(buf, PutRune(buf, r));
}

std::string EncodeRune(char32_t r) {
  std::string out;
  AppendRune(out, r);
  return out;
}

bool ValidUTF8(std::string_view s) {
  while (!s.empty()) {
    // Eight ASCII bytes at a time: most text is mostly ASCII.
    size_t ascii = 0;
    while (s.size() - ascii >= 8) {
      uint64_t v;
      std::memcpy(&v, s.data() + ascii, 8);
      // The mask tests the top bit of all eight bytes, so byte order does not matter; memcpy lets
      // the load start at any alignment.
      if (v & 0x8080808080808080ull) break;
      ascii += 8;
    }
    s.remove_prefix(ascii);
    if (s.empty()) break;
    // Advances by one sequence, then the loop tries the eight-byte scan again. Tails shorter than
    // eight bytes also come through here.
    const size_t n = SequenceLength(s);
    if (n == 0) return false;
    s.remove_prefix(n);
  }
  return true;
}

std::string ClipBytes(std::string_view s, size_t limit, std::string_view ellipsis) {
  if (s.size() <= limit) return std::string(s);
  size_t cut = 0;
  while (cut < limit) {
    const size_t n = SequenceLength(s.substr(cut));
    const size_t step = n == 0 ? 1 : n;
    // Stops before a rune that would cross the limit. The ellipsis is added afterwards and is not
    // counted in limit.
    if (cut + step > limit) break;
    cut += step;
  }
  return std::string(s.substr(0, cut)) + std::string(ellipsis);
}

size_t RuneCount(std::string_view s) {
  size_t count = 0;
  while (!s.empty()) {
    const size_t n = SequenceLength(s);
    s.remove_prefix(n == 0 ? 1 : n);
    ++count;
  }
  return count;
}

std::string ToValidUTF8(std::string_view s, std::string_view replacement) {
  std::string out;
  out.reserve(s.size());
  bool in_invalid = false;
  while (!s.empty()) {
    const size_t n = SequenceLength(s);
    if (n == 0) {
      // Only the first bad byte of a run writes the replacement; a valid sequence resets the flag,
      // so the next run gets its own.
      if (!in_invalid) out += replacement;
      in_invalid = true;
      s.remove_prefix(1);
      continue;
    }
    in_invalid = false;
    out += s.substr(0, n);
    s.remove_prefix(n);
  }
  return out;
}

}  // namespace qm::text
