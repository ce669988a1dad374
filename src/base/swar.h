// Eight bytes at a time: the masks that byte scanners test words with.
#pragma once

#include <cstdint>

namespace qm::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

// Each test is exact for the word as a whole (which byte is flagged may be off
// above the first hit).
constexpr uint64_t HasZero(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
constexpr uint64_t HasByte(uint64_t v, unsigned char c) { return HasZero(v ^ (kOnes * c)); }
// Some byte < n, for n <= 128 (bytes with the high bit set never count).
constexpr uint64_t HasLess(uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHigh; }

}  // namespace qm::swar
