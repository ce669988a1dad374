#include "hash/hash.h"

#include <algorithm>
#include <utility>

#include <openssl/sha.h>

#include "text/printf.h"

namespace qm::hash {

namespace {

// The digest functions below call OpenSSL's SHA-256 directly rather than
// through EVP: EVP's first use initialises the library, reads its
// configuration and fetches a provider, which costs a long-lived process
// megabytes of resident pages and start-up time for what are mostly short
// names (lock files, workspace keys). Same digests, same assembly. OpenSSL 3
// marks these functions deprecated in favour of EVP.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wdeprecated-declarations"
void ShaInit(SHA256_CTX* c) { SHA256_Init(c); }
void ShaUpdate(SHA256_CTX* c, const void* data, size_t n) { SHA256_Update(c, data, n); }
void ShaFinal(SHA256_CTX* c, Sha256Digest& out) { SHA256_Final(out.data(), c); }
#pragma GCC diagnostic pop

constexpr size_t kShaBlock = 64;

int HexValue(unsigned char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

Error InvalidByte(unsigned char c) {
  return text::GoErrorf("encoding/hex: invalid byte: %#U", static_cast<char32_t>(c));
}

}  // namespace

Sha256Digest Sha256(std::span<const uint8_t> data) {
  SHA256_CTX c;
  ShaInit(&c);
  ShaUpdate(&c, data.data(), data.size());
  Sha256Digest out{};
  ShaFinal(&c, out);
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(new SHA256_CTX) { Reset(); }

Sha256Hasher::~Sha256Hasher() { delete ctx_; }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    delete ctx_;
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::Update(std::string_view data) { ShaUpdate(ctx_, data.data(), data.size()); }

void Sha256Hasher::Update(std::span<const uint8_t> data) { ShaUpdate(ctx_, data.data(), data.size()); }

Sha256Digest Sha256Hasher::Sum() const {
  // Finish a copy so the running state stays open for more data.
  SHA256_CTX copy = *ctx_;
  Sha256Digest out{};
  ShaFinal(&copy, out);
  return out;
}

std::string Sha256Hasher::SumHex() const { return HexEncode(Sum()); }

Sha256Hasher Sha256Hasher::Clone() const {
  Sha256Hasher out;
  *out.ctx_ = *ctx_;
  return out;
}

void Sha256Hasher::Reset() { ShaInit(ctx_); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  // HMAC (RFC 2104): H((K ^ opad) || H((K ^ ipad) || data)), K padded to a
  // block and first hashed when longer than one.
  std::array<uint8_t, kShaBlock> block{};
  if (key.size() > kShaBlock) {
    const Sha256Digest k = Sha256(key);
    std::copy(k.begin(), k.end(), block.begin());
  } else {
    std::copy(key.begin(), key.end(), block.begin());
  }
  std::array<uint8_t, kShaBlock> pad{};
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x36;
  SHA256_CTX c;
  ShaInit(&c);
  ShaUpdate(&c, pad.data(), pad.size());
  ShaUpdate(&c, data.data(), data.size());
  Sha256Digest inner{};
  ShaFinal(&c, inner);
  for (size_t i = 0; i < kShaBlock; ++i) pad[i] = block[i] ^ 0x5c;
  ShaInit(&c);
  ShaUpdate(&c, pad.data(), pad.size());
  ShaUpdate(&c, inner.data(), inner.size());
  Sha256Digest out{};
  ShaFinal(&c, out);
  return out;
}

std::string HexEncode(std::span<const uint8_t> data) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(data.size() * 2);
  for (uint8_t b : data) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0xF];
  }
  return out;
}

std::string HexEncode(std::string_view data) {
  return HexEncode(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

Result<std::vector<uint8_t>> HexDecode(std::string_view hex) {
  std::vector<uint8_t> out;
  out.reserve(hex.size() / 2);
  size_t i = 0;
  for (; i + 1 < hex.size(); i += 2) {
    const auto a = static_cast<unsigned char>(hex[i]), b = static_cast<unsigned char>(hex[i + 1]);
    const int hi = HexValue(a), lo = HexValue(b);
    if (hi < 0) return Fail(InvalidByte(a));
    if (lo < 0) return Fail(InvalidByte(b));
    out.push_back(static_cast<uint8_t>(hi << 4 | lo));
  }
  if (i < hex.size()) {
    // A bad last byte is the earlier problem.
    const auto last = static_cast<unsigned char>(hex[i]);
    if (HexValue(last) < 0) return Fail(InvalidByte(last));
    return Fail(Error::New("encoding/hex: odd length hex string"));
  }
  return out;
}

uint64_t Fnv1a64(std::string_view data) {
  uint64_t h = 14695981039346656037ULL;
  for (char c : data) {
    h ^= static_cast<unsigned char>(c);
    h *= 1099511628211ULL;
  }
  return h;
}

}  // namespace qm::hash
