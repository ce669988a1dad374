/*
 * Holds the digest and hex functions to known answers and to OpenSSL's EVP and HMAC calls. Fixed
 * vectors cover the one-shot functions, and the incremental hasher is then compared with the
 * one-shot result for the same bytes. HMAC is also run over a grid of key and data lengths against
 * the library. The hex tests pin the exact error texts as well as the bytes.
 */
#include "hash/hash.h"

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

namespace qm::hash {
namespace {

TEST(Sha256Test, KnownVectors) {
  struct Case {
    std::string in;
    std::string_view hex;
  };
  // Padding adds at least nine bytes, so the 56-byte message spills into a second block. A million
  // bytes fill exactly 15625 blocks of 64, which puts the padding in a block of its own.
  const Case cases[] = {
      {"", "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855"},
      {"abc", "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
      {"abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq",
       "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1"},
      {std::string(1000000, 'a'), "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Sha256Hex(c.in), c.hex);
    EXPECT_EQ(HexEncode(Sha256(c.in)), c.hex);
  }
  const std::array<uint8_t, 3> abc{'a', 'b', 'c'};
  EXPECT_EQ(Sha256(std::span<const uint8_t>(abc)), Sha256("abc"));
}

TEST(Sha256Test, IncrementalMatchesOneShotAndSumDoesNotEndIt) {
  const std::string data = "The quick brown fox jumps over the lazy dog, again and again and again.";
  Sha256Hasher h;
  EXPECT_EQ(h.SumHex(), Sha256Hex(""));
  // The text is 71 bytes long, so the tenth piece, bytes 63 to 69, straddles the 64-byte block
  // edge, and substr shortens the last piece to one byte.
  for (size_t i = 0; i < data.size(); i += 7) h.Update(std::string_view(data).substr(i, 7));
  EXPECT_EQ(h.Sum(), Sha256(data));
  EXPECT_EQ(h.Sum(), Sha256(data));  // taking the sum twice gives the same
  h.Update("!");
  EXPECT_EQ(h.SumHex(), Sha256Hex(data + "!"));

  // The move hands over the context pointer and leaves h with null, so h must not be updated or
  // summed from here on.
  Sha256Hasher moved = std::move(h);
  moved.Update(std::span<const uint8_t>(reinterpret_cast<const uint8_t*>("?"), 1));
  EXPECT_EQ(moved.SumHex(), Sha256Hex(data + "!?"));
  moved.Reset();
  moved.Update("abc");
  EXPECT_EQ(moved.SumHex(), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
}

TEST(HmacSha256Test, RFC4231Vectors) {
  EXPECT_EQ(HexEncode(HmacSha256(std::string(20, '\x0b'), "Hi There")),
            "b0344c61d8db38535ca8afceaf0bf12b881dc200c9833da726e9376c2e32cff7");
  EXPECT_EQ(HexEncode(HmacSha256("Jefe", "what do ya want for nothing?")),
            "5bdcc146bf60754e6a042426089575c75a003f089d2739839dec58b964ec3843");
  // A key longer than the block is hashed first.
  EXPECT_EQ(HexEncode(HmacSha256(std::string(131, '\xaa'), "Test Using Larger Than Block-Size Key - Hash Key First")),
            "60e431591ee0b67f0d8a26aacbf5b77f8e0bc6213728c5140546040f0ee37f54");
}

// OpenSSL's EVP interface as the reference, over lengths around the block
// size and the padding boundary, where a hand-built construction goes wrong.
TEST(HmacSha256Test, MatchesReferenceAcrossKeyAndDataLengths) {
  // A 64-byte key fills the block as it is; 65 is the first length that gets hashed down.
  for (size_t key_len : {0, 1, 32, 63, 64, 65, 200}) {
    // With nine bytes of padding, 55 and 119 just fill their last block, while 56 needs one more.
    for (size_t data_len : {0, 1, 55, 56, 64, 119, 1000}) {
      std::string key(key_len, '\0'), data(data_len, '\0');
      for (size_t i = 0; i < key_len; ++i) key[i] = static_cast<char>(i * 7 + 1);
      for (size_t i = 0; i < data_len; ++i) data[i] = static_cast<char>(i * 13 + 5);
      Sha256Digest want{};
      unsigned int len = 0;
      HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()), reinterpret_cast<const unsigned char*>(data.data()),
           data.size(), want.data(), &len);
      EXPECT_EQ(HmacSha256(key, data), want) << "key " << key_len << " data " << data_len;

      // Checking the plain digest as well tells a fault in the hash from one in the HMAC
      // construction.
      Sha256Digest digest{};
      EVP_Digest(data.data(), data.size(), digest.data(), &len, EVP_sha256(), nullptr);
      EXPECT_EQ(Sha256(data), digest) << "data " << data_len;
    }
  }
}

TEST(Sha256Test, CloneGoesOnIndependently) {
  Sha256Hasher h;
  h.Update("shared prefix ");
  // Were the context shared rather than copied, "one" would also end up in the copy's digest.
  Sha256Hasher copy = h.Clone();
  h.Update("one");
  copy.Update("two");
  EXPECT_EQ(h.SumHex(), Sha256Hex("shared prefix one"));
  EXPECT_EQ(copy.SumHex(), Sha256Hex("shared prefix two"));
}

TEST(HexTest, EncodeDecode) {
  // The explicit length keeps the NUL in the data; a view made from the bare literal would end
  // before it.
  EXPECT_EQ(HexEncode(std::string_view("\xde\xad\xbe\xef\x00\x01", 6)), "deadbeef0001");
  EXPECT_EQ(HexEncode(std::string_view()), "");
  EXPECT_EQ(HexDecode("DEADbeef0001").value(), (std::vector<uint8_t>{0xde, 0xad, 0xbe, 0xef, 0x00, 0x01}));
  EXPECT_TRUE(HexDecode("").value().empty());
  struct Bad {
    std::string_view in, message;
  };
  // Pairs are judged from the left, high digit first, and a lone last byte is checked before the
  // length is blamed: "abc" ends in a valid digit and is odd, "00g" reports the g. A byte is shown
  // as the code point of the same value, so 0xff prints as U+00FF with its two-byte UTF-8 form.
  // That literal is split because "\xff0" would read as one escape.
  const Bad bad[] = {
      {"abc", "encoding/hex: odd length hex string"},
      {"zz", "encoding/hex: invalid byte: U+007A 'z'"},
      {"0g", "encoding/hex: invalid byte: U+0067 'g'"},
      {"00g", "encoding/hex: invalid byte: U+0067 'g'"},  // before the odd length
      {"0 ", "encoding/hex: invalid byte: U+0020 ' '"},
      {"\x01\x02", "encoding/hex: invalid byte: U+0001"},
      {"\xff"
       "0",
       "encoding/hex: invalid byte: U+00FF '\xc3\xbf'"},
  };
  for (const auto& b : bad) {
    const auto r = HexDecode(b.in);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

TEST(Fnv1a64Test, KnownValues) {
  // With no input the loop never runs, so the result is the offset basis itself.
  EXPECT_EQ(Fnv1a64(""), 0xcbf29ce484222325ULL);
  EXPECT_EQ(Fnv1a64("a"), 0xaf63dc4c8601ec8cULL);
  EXPECT_EQ(Fnv1a64("foobar"), 0x85944171f73967e8ULL);
}

}  // namespace
}  // namespace qm::hash
