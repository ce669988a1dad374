// Eight bytes at a time: the masks that byte scanners test words with.
#pragma once

#include <cstdint>
#include <cstring>
#include <string_view>

namespace qm::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

// Each test is exact for the word as a whole (which byte is flagged may be off
// above the first hit).
constexpr uint64_t HasZero(uint64_t v) { return (v - kOnes) & ~v & kHigh; }
constexpr uint64_t HasByte(uint64_t v, unsigned char c) { return HasZero(v ^ (kOnes * c)); }
// Some byte < n, for n <= 128 (bytes with the high bit set never count).
constexpr uint64_t HasLess(uint64_t v, unsigned char n) { return (v - kOnes * n) & ~v & kHigh; }

// Whether data is ASCII without a NUL byte, told 32 bytes a step.
inline bool PlainASCII(std::string_view data) {
  const char* p = data.data();
  size_t n = data.size();
  auto flagged = [](uint64_t v) { return (v & kHigh) | HasZero(v); };  // a high bit or a zero byte
  for (; n >= 32; p += 32, n -= 32) {
    uint64_t v[4];
    std::memcpy(v, p, 32);
    if (flagged(v[0]) | flagged(v[1]) | flagged(v[2]) | flagged(v[3])) return false;
  }
  for (; n > 0; ++p, --n) {
    const auto c = static_cast<unsigned char>(*p);
    if (c == 0 || c >= 0x80) return false;
  }
  return true;
}

}  // namespace qm::swar
