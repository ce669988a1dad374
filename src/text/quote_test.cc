/*
 * Checks Quote, QuoteToASCII, QuoteRune and the fmt wrapper Q against literal results. The string
 * table runs each input through both string forms, so a row shows where they part: only on
 * printable non-ASCII runes.
 */
#include "text/quote.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(QuoteTest, MatchesStrconvQuote) {
  struct Case {
    std::string_view in, want, want_ascii;
  };
  // Inputs such as "abc\xff" "def" are split because a hex escape takes as many hex digits as
  // follow, and would swallow the d. The encoded surrogate is invalid UTF-8, so its three bytes
  // are escaped one by one, whereas the genuine U+FFFD is kept as a printable rune.
  const Case cases[] = {
      {"", R"("")", R"("")"},
      {"abc", R"("abc")", R"("abc")"},
      {"\a\b\f\r\n\t\v", R"("\a\b\f\r\n\t\v")", R"("\a\b\f\r\n\t\v")"},
      {"\\", R"("\\")", R"("\\")"},
      {"say \"hi\"", R"("say \"hi\"")", R"("say \"hi\"")"},
      {"it's", R"("it's")", R"("it's")"},
      {"abc\xff"
       "def",
       R"("abc\xffdef")", R"("abc\xffdef")"},
      {"\xe2\x98\xba", "\"\xe2\x98\xba\"", R"("\u263a")"},
      {"\xf4\x8f\xbf\xbf", R"("\U0010ffff")", R"("\U0010ffff")"},  // noncharacter
      {"\x04", R"("\x04")", R"("\x04")"},
      {std::string_view("\0", 1), R"("\x00")", R"("\x00")"},
      {"\x7f", R"("\x7f")", R"("\x7f")"},
      // No-break and other Unicode spaces are not printable; only ASCII space is.
      {"!\xc2\xa0!\xe2\x80\x80!\xe3\x80\x80!", R"("!\u00a0!\u2000!\u3000!")", R"("!\u00a0!\u2000!\u3000!")"},
      {"a\xe2\x80\x8b"
       "b",
       R"("a\u200bb")", R"("a\u200bb")"},          // zero-width space (Cf)
      {"\xc2\xad", R"("\u00ad")", R"("\u00ad")"},  // soft hyphen
      {"\xc2\x85", R"("\u0085")", R"("\u0085")"},  // C1 control
      {"\xf0\x9f\x98\x80", "\"\xf0\x9f\x98\x80\"", R"("\U0001f600")"},
      {"caf\xc3\xa9", "\"caf\xc3\xa9\"", R"("caf\u00e9")"},
      {"e\xcc\x81", "\"e\xcc\x81\"", R"("e\u0301")"},              // combining mark
      {"\xed\xa0\x80", R"("\xed\xa0\x80")", R"("\xed\xa0\x80")"},  // encoded surrogate
      {"\xef\xbf\xbd", "\"\xef\xbf\xbd\"", R"("\ufffd")"},
      {"C:\\Users\\me", R"("C:\\Users\\me")", R"("C:\\Users\\me")"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(Quote(c.in), c.want) << c.want;
    EXPECT_EQ(QuoteToASCII(c.in), c.want_ascii) << c.want_ascii;
  }
}

TEST(QuoteTest, QuoteRune) {
  EXPECT_EQ(QuoteRune(U'a'), "'a'");
  EXPECT_EQ(QuoteRune(U'\''), R"('\'')");
  // Only the enclosing quote is escaped, so a double quote stays bare between single quotes.
  EXPECT_EQ(QuoteRune(U'"'), R"('"')");
  EXPECT_EQ(QuoteRune(U'\n'), R"('\n')");
  EXPECT_EQ(QuoteRune(0), R"('\x00')");
  EXPECT_EQ(QuoteRune(0x263A), "'\xe2\x98\xba'");
  EXPECT_EQ(QuoteRune(0xA0), R"('\u00a0')");
  // One past the last code point, and below it a surrogate: both turn into U+FFFD, which is
  // printable and so not escaped.
  EXPECT_EQ(QuoteRune(0x110000), "'\xef\xbf\xbd'");
  EXPECT_EQ(QuoteRune(0xD800), "'\xef\xbf\xbd'");
}

TEST(QuoteTest, QFormatsQuoted) {
  EXPECT_EQ(fmt::format("mode {}", Q("auto\n")), R"(mode "auto\n")");
  const std::string owned = "x\"y";
  EXPECT_EQ(fmt::format("{}", Q(owned)), R"("x\"y")");
  // Width applies to the quoted text: "ab" with its quotes fills four columns, leaving two for
  // padding.
  EXPECT_EQ(fmt::format("[{:>6}]", Q("ab")), R"([  "ab"])");
}

}  // namespace
}  // namespace qm::text
