/*
 * Converts between UTF-8 byte offsets and UTF-16 units by decoding from the start of the text on
 * each call.
 */
#include "text/utf16.h"

#include "text/utf8.h"

namespace qm::text {

namespace {

size_t unitsOf(char32_t r) { return r > 0xFFFF ? 2 : 1; }

}  // namespace

size_t UTF16Len(std::string_view s) {
  size_t units = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    units += unitsOf(d.rune);
    i += d.size;
  }
  return units;
}

size_t UTF16ToByteOffset(std::string_view s, int64_t units) {
  if (units <= 0) return 0;
  uint64_t want = static_cast<uint64_t>(units);
  uint64_t count = 0;
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    count += unitsOf(d.rune);
    i += d.size;
    // For "@" plus U+1F600, units 2 gives counts 1 then 3, so the result is 5.
    if (count >= want) return i;
  }
  return s.size();
}

size_t ByteOffsetToUTF16(std::string_view s, int64_t bytes) {
  if (bytes <= 0) return 0;
  // Compares in 64 bits before narrowing, so a huge offset clamps to the end.
  size_t n = static_cast<uint64_t>(bytes) < s.size() ? static_cast<size_t>(bytes) : s.size();
  return UTF16Len(s.substr(0, n));
}

}  // namespace qm::text
