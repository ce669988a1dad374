/*
 * Checks the real random source, a failing replacement, and the real source's return when the
 * scope ends.
 */
#include "platform/random.h"

#include <array>

#include <gtest/gtest.h>

namespace qm::platform {
namespace {

TEST(RandomTest, FillsAndCanBeReplaced) {
  std::array<uint8_t, 64> a{};
  std::array<uint8_t, 64> b{};
  ASSERT_TRUE(CryptoRandom(a));
  ASSERT_TRUE(CryptoRandom(b));
  // Two equal 64-byte draws are too improbable to expect by chance.
  EXPECT_NE(a, b);
  {
    ScopedRandomSource broken([](std::span<uint8_t>) -> Result<> { return Failf("no entropy"); });
    EXPECT_EQ(CryptoRandom(a).error().Message(), "no entropy");
  }
  EXPECT_TRUE(CryptoRandom(a)) << "the real source is back";
}

}  // namespace
}  // namespace qm::platform
