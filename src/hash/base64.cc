#include "hash/base64.h"

#include <array>
#include <cstdint>

#if defined(__x86_64__) && (defined(__GNUC__) || defined(__clang__))
#include <immintrin.h>
#define QM_BASE64_AVX2 1
#endif

namespace qm::hash {
namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

constexpr std::array<int, 256> DecodeTable() {
  std::array<int, 256> t{};
  for (int& v : t) v = -1;
  for (size_t i = 0; i < kAlphabet.size(); ++i) t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<int>(i);
  return t;
}

// The sextet of each byte already shifted to its place in a quantum, one
// table per place, and a bit no sextet reaches for bytes outside the
// alphabet: a quantum is four loads, three ors and one test.
constexpr uint32_t kNotBase64 = 1u << 24;

constexpr std::array<std::array<uint32_t, 256>, 4> PlacedTables() {
  std::array<std::array<uint32_t, 256>, 4> t{};
  const std::array<int, 256> plain = DecodeTable();
  for (int place = 0; place < 4; ++place) {
    for (int c = 0; c < 256; ++c) {
      t[place][c] = plain[c] < 0 ? kNotBase64 : static_cast<uint32_t>(plain[c]) << (18 - 6 * place);
    }
  }
  return t;
}

#ifdef QM_BASE64_AVX2
bool haveAVX2() {
  static const bool have = __builtin_cpu_supports("avx2");
  return have;
}

// Blocks of 32 alphabet bytes into 24 bytes each, at most while a whole
// 32-byte store still fits in room; stops before the first block holding
// anything else (line end, padding, stray byte), which the scalar loops then
// judge. Returns the input bytes taken.
//
// Each byte is judged and mapped by table lookups on its two nibbles: a byte
// is in the alphabet exactly when the classes of its low and high nibble share
// no bit, and its high nibble (with '/' set apart) picks the offset that
// takes it to its sextet.
__attribute__((target("avx2"))) size_t decodeBlocksAVX2(const unsigned char* in, size_t n, char* out, size_t room) {
  const __m256i lowClass = _mm256_setr_epi8(0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                            0x1b, 0x1b, 0x1b, 0x1a,  //
                                            0x15, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x11, 0x13, 0x1a,
                                            0x1b, 0x1b, 0x1b, 0x1a);
  const __m256i highClass = _mm256_setr_epi8(0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10,  //
                                             0x10, 0x10, 0x01, 0x02, 0x04, 0x08, 0x04, 0x08, 0x10, 0x10, 0x10, 0x10,
                                             0x10, 0x10, 0x10, 0x10);
  // By high nibble: '+' 2, digits 3, 'A'-'Z' 4-5, 'a'-'z' 6-7; '/' (2 as
  // well) is moved to 1.
  const __m256i offsets = _mm256_setr_epi8(0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0,  //
                                           0, 16, 19, 4, -65, -65, -71, -71, 0, 0, 0, 0, 0, 0, 0, 0);
  // A nibble's bits and bit 5, which the lookups ignore; bit 7, which would
  // make a lookup give 0, is cleared. Also '/'.
  const __m256i nibble = _mm256_set1_epi8(0x2f);
  // Within each 128-bit lane: the three bytes of each quantum, high first.
  const __m256i order = _mm256_setr_epi8(2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1,  //
                                         2, 1, 0, 6, 5, 4, 10, 9, 8, 14, 13, 12, -1, -1, -1, -1);
  const __m256i lanes = _mm256_setr_epi32(0, 1, 2, 4, 5, 6, 7, 7);
  size_t i = 0, o = 0;
  for (; i + 32 <= n && o + 32 <= room; i += 32, o += 24) {
    const __m256i v = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(in + i));
    const __m256i high = _mm256_and_si256(_mm256_srli_epi32(v, 4), nibble);
    const __m256i low = _mm256_and_si256(v, nibble);
    if (!_mm256_testz_si256(_mm256_shuffle_epi8(lowClass, low), _mm256_shuffle_epi8(highClass, high))) break;
    const __m256i slash = _mm256_cmpeq_epi8(v, nibble);
    const __m256i sextets = _mm256_add_epi8(v, _mm256_shuffle_epi8(offsets, _mm256_add_epi8(high, slash)));
    // Pairs of sextets into 12 bits, pairs of those into the quantum's 24.
    const __m256i pairs = _mm256_maddubs_epi16(sextets, _mm256_set1_epi32(0x01400140));
    const __m256i quanta = _mm256_madd_epi16(pairs, _mm256_set1_epi32(0x00011000));
    const __m256i packed = _mm256_permutevar8x32_epi32(_mm256_shuffle_epi8(quanta, order), lanes);
    _mm256_storeu_si256(reinterpret_cast<__m256i*>(out + o), packed);
  }
  return i;
}
#endif

}  // namespace

std::string Base64Encode(std::string_view data) {
  std::string out;
  out.reserve((data.size() + 2) / 3 * 4);
  size_t i = 0;
  for (; i + 3 <= data.size(); i += 3) {
    const uint32_t v = static_cast<unsigned char>(data[i]) << 16 | static_cast<unsigned char>(data[i + 1]) << 8 |
                       static_cast<unsigned char>(data[i + 2]);
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += kAlphabet[v >> 6 & 63];
    out += kAlphabet[v & 63];
  }
  const size_t rest = data.size() - i;
  if (rest > 0) {
    uint32_t v = static_cast<unsigned char>(data[i]) << 16;
    if (rest == 2) v |= static_cast<unsigned char>(data[i + 1]) << 8;
    out += kAlphabet[v >> 18 & 63];
    out += kAlphabet[v >> 12 & 63];
    out += rest == 2 ? kAlphabet[v >> 6 & 63] : '=';
    out += '=';
  }
  return out;
}

Result<std::string> Base64Decode(std::string_view text) {
  std::string out;
  QM_TRY(Base64DecodeInto(text, out));
  return out;
}

Result<> Base64DecodeInto(std::string_view text, std::string& out) {
  static constexpr std::array<int, 256> kTable = DecodeTable();
  out.clear();
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // Whole quanta of four alphabet bytes, the bulk of any long input, written
  // in place; the loop below takes over at the first line end, padding or
  // stray byte, with nothing carried over.
  static constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = PlacedTables();
  const auto quantum = [&](size_t at) {
    return kPlaced[0][in[at]] | kPlaced[1][in[at + 1]] | kPlaced[2][in[at + 2]] | kPlaced[3][in[at + 3]];
  };
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* o, size_t room) {
    char* const from = o;
#ifdef QM_BASE64_AVX2
    if (haveAVX2()) {
      i = decodeBlocksAVX2(in, text.size(), o, room);
      o += i / 4 * 3;
    }
#else
    (void)room;
#endif
    auto put = [&](uint32_t v) {
      o[0] = static_cast<char>(v >> 16 & 0xff);
      o[1] = static_cast<char>(v >> 8 & 0xff);
      o[2] = static_cast<char>(v & 0xff);
      o += 3;
    };
    // Two quanta per step keep more loads in flight.
    for (; i + 8 <= text.size(); i += 8) {
      const uint32_t a = quantum(i), b = quantum(i + 4);
      if ((a | b) & kNotBase64) break;
      put(a);
      put(b);
    }
    for (; i + 4 <= text.size(); i += 4) {
      const uint32_t a = quantum(i);
      if (a & kNotBase64) break;
      put(a);
    }
    return static_cast<size_t>(o - from);
  });
  uint32_t acc = 0;
  int have = 0;     // sextets in acc
  int padding = 0;  // '=' seen
  size_t last = 0;  // offset of the last significant byte
  for (; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      // Padding may only complete a quantum of two or three sextets.
      if (have < 2 || have + padding >= 4) return Failf("illegal base64 data at input byte {}", i);
      ++padding;
      last = i;
      continue;
    }
    const int v = kTable[static_cast<unsigned char>(c)];
    if (v < 0 || padding > 0) return Failf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    last = i;
    if (++have == 4) {
      out += static_cast<char>(acc >> 16 & 0xff);
      out += static_cast<char>(acc >> 8 & 0xff);
      out += static_cast<char>(acc & 0xff);
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return Ok();
  if (have + padding != 4) return Failf("illegal base64 data at input byte {}", have == 0 ? last : last + 1);
  if (have == 2) {
    out += static_cast<char>(acc >> 4 & 0xff);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return Ok();
}

}  // namespace qm::hash
