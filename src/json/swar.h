// Eight bytes at a time: the masks the string scanners test words with.
#pragma once

#include <cstdint>

namespace qm::json::swar {

inline constexpr uint64_t kOnes = 0x0101010101010101ull;
inline constexpr uint64_t kHigh = 0x8080808080808080ull;

}  // namespace qm::json::swar
