#include "hash/base64.h"

#include <gtest/gtest.h>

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

}  // namespace
}  // namespace qm::hash
