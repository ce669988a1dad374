#include "fileutil/encoding/encoding.h"

#include <gtest/gtest.h>

#include "testing/temp_dir.h"

namespace qm::fileutil::encoding {
namespace {

using namespace std::string_literals;

// "中文" in GB18030 and UTF-8.
const std::string kChineseGB = "\xD6\xD0\xCE\xC4";
const std::string kChinese = "\xE4\xB8\xAD\xE6\x96\x87";
// U+1F600, above U+FFFF.
const std::string kGrin = "\xF0\x9F\x98\x80";
const std::string kFFFD = "\xEF\xBF\xBD";

std::string Interleave(std::string_view ascii, bool zero_first) {
  std::string out;
  for (char c : ascii) {
    if (zero_first) out.push_back('\0');
    out.push_back(c);
    if (!zero_first) out.push_back('\0');
  }
  return out;
}

TEST(Detect, Kinds) {
  struct Case {
    std::string name, data;
    Kind want;
  } cases[] = {
      {"empty", "", Kind::UTF8},
      {"ascii", "plain", Kind::UTF8},
      {"mark alone", "\xEF\xBB\xBF", Kind::UTF8BOM},
      {"utf8 mark", "\xEF\xBB\xBFhi", Kind::UTF8BOM},
      {"le mark", "\xFF\xFEh\0"s, Kind::UTF16LE},
      {"be mark", "\xFE\xFF\0h"s, Kind::UTF16BE},
      {"short le without mark", "h\0i\0"s, Kind::UTF8},  // too short for the zero-byte test
      {"le without mark", Interleave("abcdefgh", false), Kind::UTF16LENoBOM},
      {"be without mark", Interleave("abcdefgh", true), Kind::UTF16BENoBOM},
      {"chinese code page", "x" + kChineseGB + "y", Kind::GB18030},
      {"binary", "\x80\xFF\x81\x20\xFE", Kind::Unknown},  // would not survive a round trip
      {"utf8 chinese", kChinese, Kind::UTF8},
  };
  for (const auto& c : cases) EXPECT_EQ(Detect(c.data), c.want) << c.name;
}

// Plain ASCII is told in steps of many bytes: one byte that is not, at any
// place of a long text, leads to the full detection.
TEST(Detect, OneByteAnywhereInALongTextDecides) {
  const std::string ascii(71, 'a');
  for (size_t pos = 0; pos < ascii.size(); ++pos) {
    SCOPED_TRACE(pos);
    std::string high = ascii;
    high[pos] = '\xFF';
    EXPECT_EQ(Detect(high), Kind::Unknown);
    std::string chinese = ascii.substr(0, pos) + kChinese + ascii.substr(pos);
    EXPECT_EQ(Detect(chinese), Kind::UTF8);
    std::string gb = ascii.substr(0, pos) + kChineseGB + ascii.substr(pos);
    EXPECT_EQ(Detect(gb), Kind::GB18030);
  }
  EXPECT_EQ(Detect(ascii), Kind::UTF8);
  EXPECT_EQ(Detect(Interleave(ascii, false)), Kind::UTF16LENoBOM);
  EXPECT_EQ(Detect(Interleave(ascii, true)), Kind::UTF16BENoBOM);
}

TEST(Detect, MarklessZeroTolerance) {
  // One zero at an even position among 8 pairs defeats the little-endian test...
  std::string eight = Interleave("abcdefgh", false);
  eight[4] = '\0';
  EXPECT_FALSE(DetectUTF16NoBOM(eight).has_value());
  // ...and is tolerated among 20 pairs.
  std::string twenty = Interleave("abcdefghijklmnopqrst", false);
  twenty[4] = '\0';
  EXPECT_EQ(DetectUTF16NoBOM(twenty), Kind::UTF16LENoBOM);
  // An odd trailing byte is left out of the count.
  EXPECT_EQ(DetectUTF16NoBOM(Interleave("abcdefgh", false) + "z"), Kind::UTF16LENoBOM);
  EXPECT_FALSE(DetectUTF16NoBOM("0123456789abcdef").has_value());
}

TEST(DetectQuick, MarksOnly) {
  EXPECT_EQ(DetectQuick("\xEF\xBB\xBF..."), Kind::UTF8BOM);
  EXPECT_EQ(DetectQuick("\xEF\xBB"), Kind::UTF8);
  EXPECT_EQ(DetectQuick("\xFF\xFE"), Kind::UTF16LE);
  EXPECT_EQ(DetectQuick("\xFE\xFF"), Kind::UTF16BE);
  EXPECT_EQ(DetectQuick(Interleave("abcdefgh", false)), Kind::UTF8);
}

TEST(Codec, RoundTrips) {
  const std::string text = "line one\r\n" + kChinese + " caf\xC3\xA9 " + kGrin + "\n";
  for (Kind k : {Kind::UTF8, Kind::UTF8BOM, Kind::UTF16LE, Kind::UTF16BE, Kind::GB18030, Kind::UTF16LENoBOM,
                 Kind::UTF16BENoBOM}) {
    const std::string bytes = Encode(text, k);
    EXPECT_EQ(Detect(bytes), k) << static_cast<int>(k);
    EXPECT_EQ(Decode(bytes, k), text) << static_cast<int>(k);
    EXPECT_EQ(DecodeToUTF8(bytes), text) << static_cast<int>(k);
  }
}

TEST(Codec, ExactBytes) {
  EXPECT_EQ(Encode("A" + kGrin, Kind::UTF16LE),
            "\xFF\xFE"
            "A\0\x3D\xD8\x00\xDE"s);
  EXPECT_EQ(Encode("A" + kGrin, Kind::UTF16BENoBOM), "\0A\xD8\x3D\xDE\x00"s);
  EXPECT_EQ(Encode(kChinese, Kind::GB18030), kChineseGB);
  EXPECT_EQ(Encode(kGrin, Kind::GB18030), "\x94\x39\xFC\x36");
  EXPECT_EQ(Encode("x", Kind::UTF8BOM), "\xEF\xBB\xBFx");
  EXPECT_EQ(Encode("x", Kind::Unknown), "x");
  EXPECT_EQ(Encode("x", static_cast<Kind>(42)), "x");
  // Malformed UTF-8 is written as U+FFFD.
  EXPECT_EQ(Encode("a\xFF", Kind::UTF16LENoBOM), "a\0\xFD\xFF"s);
  EXPECT_EQ(Encode("a\xFF", Kind::GB18030), "a\x84\x31\xA4\x37");
}

TEST(Codec, MalformedInput) {
  EXPECT_EQ(Decode("\xEF\xBB\xBF", Kind::UTF8BOM), "");
  EXPECT_EQ(Decode("", Kind::UTF8), "");
  // Unpaired surrogates and an odd last byte.
  EXPECT_EQ(Decode("\x3D\xD8"
                   "A\0"s,
                   Kind::UTF16LENoBOM),
            kFFFD + "A");
  EXPECT_EQ(Decode("\x00\xDE"s, Kind::UTF16LENoBOM), kFFFD);
  EXPECT_EQ(Decode("\xFF\xFE"
                   "A\0B"s,
                   Kind::UTF16LE),
            "A");
  // Each malformed GB18030 byte is one U+FFFD; decoding goes on after it.
  EXPECT_EQ(Decode("a\x80" + kChineseGB +
                       "\xFF"
                       "b\x81",
                   Kind::GB18030),
            "a" + kFFFD + kChinese + kFFFD + "b" + kFFFD);
  EXPECT_EQ(Decode("\x81\x20", Kind::GB18030), kFFFD + " ");
  // Unknown passes through.
  EXPECT_EQ(Decode("\x80\x81", Kind::Unknown), "\x80\x81");
}

TEST(Codec, StreamingDecoderAcrossChunks) {
  EXPECT_EQ(Decoder(Kind::UTF16LE), nullptr);
  EXPECT_EQ(Decoder(Kind::UTF8), nullptr);
  auto d = Decoder(Kind::GB18030);
  ASSERT_NE(d, nullptr);
  // Cut inside the first two-byte character and inside a four-byte one.
  std::string out = d->Feed("x\xD6");
  out += d->Feed("\xD0\xCE\xC4\x94\x39");
  out += d->Feed(
      "\xFC\x36"
      "y\x81");
  EXPECT_EQ(out, "x" + kChinese + kGrin + "y");
  EXPECT_EQ(d->Finish(), kFFFD);  // a cut sequence at the very end
}

TEST(ReadFileUTF8, DecodesAndReportsErrors) {
  qm::testing::TempDir dir;
  const auto path = dir.Path() / "le.txt";
  qm::testing::WriteFile(path, Encode(kChinese + kGrin + "\n", Kind::UTF16LE));
  auto got = ReadFileUTF8(path);
  ASSERT_TRUE(got) << got.error().Message();
  EXPECT_EQ(*got, kChinese + kGrin + "\n");
  // Written back in the kind it had, the bytes are the same.
  const std::string raw = qm::testing::ReadFile(path);
  EXPECT_EQ(Encode(Decode(raw, Detect(raw)), Detect(raw)), raw);

  auto missing = ReadFileUTF8(dir.Path() / "none.txt");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "open " + (dir.Path() / "none.txt").string() + ": no such file or directory");
}

}  // namespace
}  // namespace qm::fileutil::encoding
