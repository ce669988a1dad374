#include "hash/hash.h"

#include <stdexcept>
#include <utility>

#include <openssl/evp.h>
#include <openssl/hmac.h>

#include "text/printf.h"

namespace qm::hash {

namespace {

// OpenSSL fails here only on allocation failure or a broken build.
void Check(int ok, const char* what) {
  if (ok != 1) throw std::runtime_error(std::string("sha256: ") + what + " failed");
}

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
  Sha256Digest out{};
  unsigned int len = 0;
  Check(EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_sha256(), nullptr), "digest");
  return out;
}

Sha256Digest Sha256(std::string_view data) {
  return Sha256(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>(data.data()), data.size()));
}

std::string Sha256Hex(std::string_view data) { return HexEncode(Sha256(data)); }

Sha256Hasher::Sha256Hasher() : ctx_(EVP_MD_CTX_new()) {
  if (ctx_ == nullptr) throw std::bad_alloc();
  Reset();
}

Sha256Hasher::~Sha256Hasher() { EVP_MD_CTX_free(ctx_); }

Sha256Hasher::Sha256Hasher(Sha256Hasher&& other) noexcept : ctx_(std::exchange(other.ctx_, nullptr)) {}

Sha256Hasher& Sha256Hasher::operator=(Sha256Hasher&& other) noexcept {
  if (this != &other) {
    EVP_MD_CTX_free(ctx_);
    ctx_ = std::exchange(other.ctx_, nullptr);
  }
  return *this;
}

void Sha256Hasher::Update(std::string_view data) { Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "update"); }

void Sha256Hasher::Update(std::span<const uint8_t> data) {
  Check(EVP_DigestUpdate(ctx_, data.data(), data.size()), "update");
}

Sha256Digest Sha256Hasher::Sum() const {
  // Finish a copy so the running state stays open for more data.
  EVP_MD_CTX* copy = EVP_MD_CTX_new();
  if (copy == nullptr) throw std::bad_alloc();
  Sha256Digest out{};
  unsigned int len = 0;
  const int ok = EVP_MD_CTX_copy_ex(copy, ctx_) == 1 && EVP_DigestFinal_ex(copy, out.data(), &len) == 1;
  EVP_MD_CTX_free(copy);
  Check(ok ? 1 : 0, "final");
  return out;
}

std::string Sha256Hasher::SumHex() const { return HexEncode(Sum()); }

Sha256Hasher Sha256Hasher::Clone() const {
  Sha256Hasher out;
  Check(EVP_MD_CTX_copy_ex(out.ctx_, ctx_), "copy");
  return out;
}

void Sha256Hasher::Reset() { Check(EVP_DigestInit_ex(ctx_, EVP_sha256(), nullptr), "init"); }

Sha256Digest HmacSha256(std::string_view key, std::string_view data) {
  Sha256Digest out{};
  unsigned int len = 0;
  const unsigned char* r = HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
                                reinterpret_cast<const unsigned char*>(data.data()), data.size(), out.data(), &len);
  if (r == nullptr) throw std::runtime_error("hmac-sha256 failed");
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
