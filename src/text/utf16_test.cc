#include "text/utf16.h"

#include <string>

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(UTF16, UnitsAndOffsets) {
  const std::string emoji = "@\xF0\x9F\x98\x80";  // "@" and U+1F600: 5 bytes, 3 units
  EXPECT_EQ(UTF16Len(emoji), 3u);
  struct Case {
    int64_t units;
    size_t byte;
  };
  for (const Case& c : {Case{-4, 0}, Case{0, 0}, Case{1, 1}, Case{2, 5}, Case{3, 5}, Case{99, 5}}) {
    EXPECT_EQ(UTF16ToByteOffset(emoji, c.units), c.byte) << c.units;
  }
  EXPECT_EQ(ByteOffsetToUTF16(emoji, 5), 3u);
  EXPECT_EQ(ByteOffsetToUTF16(emoji, 1), 1u);
  EXPECT_EQ(ByteOffsetToUTF16(emoji, 0), 0u);
  EXPECT_EQ(ByteOffsetToUTF16(emoji, 40), 3u);

  // Two- and three-byte characters are one unit; an invalid byte is one.
  const std::string mixed = "\xC3\xA9\xE4\xB8\xAD\xFFz";  // é 中 <bad> z
  EXPECT_EQ(UTF16Len(mixed), 4u);
  EXPECT_EQ(UTF16ToByteOffset(mixed, 2), 5u);
  EXPECT_EQ(UTF16ToByteOffset(mixed, 3), 6u);
  EXPECT_EQ(ByteOffsetToUTF16(mixed, 6), 3u);
}

}  // namespace
}  // namespace qm::text
