#include "hash/base64.h"

#include <gtest/gtest.h>

#include <array>
#include <random>

namespace qm::hash {
namespace {

TEST(Base64Test, RoundTripAndErrors) {
  const struct {
    std::string plain;
    std::string encoded;
  } cases[] = {
      {"", ""}, {"A", "QQ=="}, {"AB", "QUI="}, {"ABC", "QUJD"}, {std::string("\x00\xff", 2), "AP8="},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Base64Encode(c.plain), c.encoded);
    auto back = Base64Decode(c.encoded);
    ASSERT_TRUE(back) << c.encoded;
    EXPECT_EQ(*back, c.plain);
  }
  EXPECT_EQ(*Base64Decode("QU\r\nJD"), "ABC");
  for (const char* bad : {"QQ=", "Q", "QQ==QUJD", "Q!==", "QUJD="}) {
    auto r = Base64Decode(bad);
    ASSERT_FALSE(r) << bad;
    EXPECT_TRUE(r.error().Message().starts_with("illegal base64 data at input byte ")) << r.error().Message();
  }
}

// The decoder a byte at a time, as it was before whole quanta were decoded
// in place: the long inputs below must give the same bytes and the same
// error offsets.
Result<std::string> byteAtATime(std::string_view text) {
  constexpr std::string_view alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  uint32_t acc = 0;
  int have = 0, padding = 0;
  size_t last = 0;
  for (size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '\r' || c == '\n') continue;
    if (c == '=') {
      if (have < 2 || have + padding >= 4) return Failf("illegal base64 data at input byte {}", i);
      ++padding;
      last = i;
      continue;
    }
    const size_t v = alphabet.find(c);
    if (v == std::string_view::npos || padding > 0) return Failf("illegal base64 data at input byte {}", i);
    acc = acc << 6 | static_cast<uint32_t>(v);
    last = i;
    if (++have == 4) {
      out += {static_cast<char>(acc >> 16 & 0xff), static_cast<char>(acc >> 8 & 0xff), static_cast<char>(acc & 0xff)};
      acc = 0;
      have = 0;
    }
  }
  if (have == 0 && padding == 0) return out;
  if (have + padding != 4) return Failf("illegal base64 data at input byte {}", have == 0 ? last : last + 1);
  if (have == 2) out += static_cast<char>(acc >> 4 & 0xff);
  if (have == 3) out += {static_cast<char>(acc >> 10 & 0xff), static_cast<char>(acc >> 2 & 0xff)};
  return out;
}

TEST(Base64Test, LongInputsDecodeAsByteAtATimeWithAStrayByteAnywhere) {
  std::mt19937 rng(7);
  std::string plain(3000, '\0');
  for (char& c : plain) c = static_cast<char>(rng());
  std::string reused(5000, 'z');
  for (size_t len : {size_t{2998}, size_t{2999}, size_t{3000}}) {
    const std::string good = Base64Encode(std::string_view(plain).substr(0, len));
    // The stray bytes a client may send: line ends, padding, a character
    // outside the alphabet, a high byte, a NUL.
    for (char stray : std::array<char, 6>{'\n', '\r', '=', '-', '\xc3', '\0'}) {
      for (size_t at : {size_t{0}, size_t{1}, size_t{3}, size_t{4}, size_t{1001}, size_t{1005}, size_t{1006}, size_t{1007}, good.size() - 4, good.size() - 2,
                        good.size() - 1, good.size()}) {
        for (bool replace : {false, true}) {
          std::string text = good;
          if (replace && at < text.size()) {
            text[at] = stray;
          } else {
            text.insert(at, 1, stray);
          }
          auto want = byteAtATime(text);
          auto got = Base64Decode(text);
          ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << len << " " << int(stray) << " at " << at;
          // One buffer for every case, as a caller decoding piece after piece keeps it.
          auto into = Base64DecodeInto(text, reused);
          ASSERT_EQ(static_cast<bool>(into), static_cast<bool>(want)) << len << " " << int(stray) << " at " << at;
          if (want) {
            EXPECT_EQ(*got, *want);
            EXPECT_EQ(reused, *want);
          } else {
            EXPECT_EQ(got.error().Message(), want.error().Message());
            EXPECT_EQ(into.error().Message(), want.error().Message());
          }
        }
      }
    }
    auto whole = Base64Decode(good);
    ASSERT_TRUE(whole);
    EXPECT_EQ(*whole, plain.substr(0, len));
  }
}

// Every byte value in every place of two blocks of 32 in a long text, so a
// byte the wide decoder took wrongly, or a block it let through with a byte
// outside the alphabet, shows as a difference from the byte-at-a-time decoder.
TEST(Base64Test, EveryByteValueInEveryPlaceOfABlockDecodesAsByteAtATime) {
  std::mt19937 rng(11);
  std::string plain(768, '\0');
  for (char& c : plain) c = static_cast<char>(rng());
  const std::string good = Base64Encode(plain);
  for (size_t at = 256; at < 320; ++at) {
    for (int b = 0; b < 256; ++b) {
      std::string text = good;
      text[at] = static_cast<char>(b);
      auto want = byteAtATime(text);
      auto got = Base64Decode(text);
      ASSERT_EQ(static_cast<bool>(got), static_cast<bool>(want)) << "byte " << b << " at " << at;
      if (want) {
        ASSERT_EQ(*got, *want) << "byte " << b << " at " << at;
      } else {
        ASSERT_EQ(got.error().Message(), want.error().Message()) << "byte " << b << " at " << at;
      }
    }
  }
}

}  // namespace
}  // namespace qm::hash
