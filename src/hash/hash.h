// Digests and hex text: SHA-256 (one-shot and incremental), HMAC-SHA256,
// FNV-1a 64 and hex encoding with Go's encoding/hex error texts.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

struct SHA256state_st;

namespace qm::hash {

using Sha256Digest = std::array<uint8_t, 32>;

Sha256Digest Sha256(std::span<const uint8_t> data);
Sha256Digest Sha256(std::string_view data);
// Lower-case hex of the SHA-256 of data.
std::string Sha256Hex(std::string_view data);

// SHA-256 over data given in pieces. Sum may be taken at any point and the
// hashing goes on, as with Go's hash.Hash.
class Sha256Hasher {
 public:
  Sha256Hasher();
  ~Sha256Hasher();
  Sha256Hasher(Sha256Hasher&& other) noexcept;
  Sha256Hasher& operator=(Sha256Hasher&& other) noexcept;
  Sha256Hasher(const Sha256Hasher&) = delete;
  Sha256Hasher& operator=(const Sha256Hasher&) = delete;

  void Update(std::string_view data);
  void Update(std::span<const uint8_t> data);
  // The digest of everything so far.
  Sha256Digest Sum() const;
  std::string SumHex() const;
  // Back to the digest of nothing.
  void Reset();
  // An independent hasher in the same state, to go on from here twice.
  Sha256Hasher Clone() const;

 private:
  SHA256state_st* ctx_ = nullptr;
};

Sha256Digest HmacSha256(std::string_view key, std::string_view data);

// Lower-case hex.
std::string HexEncode(std::span<const uint8_t> data);
std::string HexEncode(std::string_view data);
template <size_t N>
std::string HexEncode(const std::array<uint8_t, N>& data) {
  return HexEncode(std::span<const uint8_t>(data));
}
// Either case. Errors: "encoding/hex: invalid byte: U+0067 'g'" and
// "encoding/hex: odd length hex string".
Result<std::vector<uint8_t>> HexDecode(std::string_view hex);

// FNV-1a, 64 bits: a fast, stable hash for keys, not for security.
uint64_t Fnv1a64(std::string_view data);

}  // namespace qm::hash
