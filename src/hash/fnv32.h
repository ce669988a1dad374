// FNV-1a, 32 bits: names derived from a declaration stay stable between runs.
#pragma once

#include <cstdint>
#include <string_view>

namespace qm::hash {

// Continues from h; the offset basis starts a new hash.
inline uint32_t Fnv1a32(std::string_view data, uint32_t h = 2166136261u) {
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 16777619u;
  }
  return h;
}

}  // namespace qm::hash
