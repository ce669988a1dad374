#include "hash/base64.h"

#include <array>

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
  static constexpr std::array<int, 256> kTable = DecodeTable();
  std::string out;
  const auto* in = reinterpret_cast<const unsigned char*>(text.data());
  size_t i = 0;
  // Whole quanta of four alphabet bytes, the bulk of any long input, written
  // in place; the loop below takes over at the first line end, padding or
  // stray byte, with nothing carried over.
  static constexpr std::array<std::array<uint32_t, 256>, 4> kPlaced = PlacedTables();
  const auto quantum = [&](size_t at) {
    return kPlaced[0][in[at]] | kPlaced[1][in[at + 1]] | kPlaced[2][in[at + 2]] | kPlaced[3][in[at + 3]];
  };
  out.resize_and_overwrite(text.size() / 4 * 3, [&](char* o, size_t) {
    char* const from = o;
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
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4) return Failf("illegal base64 data at input byte {}", have == 0 ? last : last + 1);
  if (have == 2) {
    out += static_cast<char>(acc >> 4 & 0xff);
  } else if (have == 3) {
    out += static_cast<char>(acc >> 10 & 0xff);
    out += static_cast<char>(acc >> 2 & 0xff);
  }
  return out;
}

}  // namespace qm::hash
