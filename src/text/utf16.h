// Positions in UTF-16 code units, the way a browser's text counts, over
// UTF-8 bytes: one unit per character up to U+FFFF, two above it, and one
// for each byte that is not valid UTF-8.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace qm::text {

// The units of s.
size_t UTF16Len(std::string_view s);
// The byte offset of a position in units: 0 for units <= 0; else the first
// character boundary at which the count reaches units (a position inside a
// two-unit character lands after it); the end of s past its end.
size_t UTF16ToByteOffset(std::string_view s, int64_t units);
// The units of the first bytes of s (never past its end; 0 for bytes <= 0).
size_t ByteOffsetToUTF16(std::string_view s, int64_t bytes);

}  // namespace qm::text
