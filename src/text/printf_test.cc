/*
 * Pins the exact text that Sprintf and GoErrorf give for Go-style verbs on integers, runes,
 * strings, floats, lists, durations, errors and types with their own formatter. Arguments pass
 * through MakeArg, which records a kind, a Go type name and a value; the expected strings fix how
 * verbs, flags, width and precision treat that record. The tests share no state, and tables serve
 * where many rows need the same comparison. The last test looks past the text and checks which
 * causes an error still wraps.
 */
#include "text/printf.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "text/quote.h"

namespace qm::text {
namespace {

using namespace std::chrono_literals;

// Does not convert to string_view, so MakeArg passes over its string branch and reaches the one
// for types with an fmt formatter.
struct Mode {
  std::string name;
};

}  // namespace
}  // namespace qm::text

// The specialization has to stand outside qm::text, and ahead of the tests, because MakeArg asks
// fmt::is_formattable when it is instantiated for Mode.
template <>
struct fmt::formatter<qm::text::Mode> : fmt::formatter<std::string_view> {
  auto format(const qm::text::Mode& m, fmt::format_context& ctx) const {
    return fmt::formatter<std::string_view>::format(m.name, ctx);
  }
};

namespace qm::text {
namespace {

TEST(SprintfTest, Integers) {
  EXPECT_EQ(Sprintf("%d", 12345), "12345");
  EXPECT_EQ(Sprintf("%v", -7), "-7");
  // The sign counts toward the width: -12 in five columns leaves room for two zeros, which go
  // after the minus.
  EXPECT_EQ(Sprintf("%5d|%-5d|%05d", 12, 12, -12), "   12|12   |-0012");
  EXPECT_EQ(Sprintf("%+d % d %+d", 12, 12, -12), "+12  12 -12");
  EXPECT_EQ(Sprintf("%x %X %#x %o %#o %b %O", 255, 255, 255, 8, 8, 5, 8), "ff FF 0xff 10 010 101 0o10");
  EXPECT_EQ(Sprintf("%x", -255), "-ff");
  // Precision is a minimum digit count without the sign, so -7 becomes -007 and is then padded to
  // six. Zero with precision 0 prints no digits, leaving only the padding.
  EXPECT_EQ(Sprintf("%.3d|%6.3d|%.0d|%3.0d|", 7, -7, 0, 0), "007|  -007||   |");
  EXPECT_EQ(Sprintf("%-05d|", 3), "3    |");
  // The magnitude 9223372036854775808 does not fit in int64_t, so this row catches a plain signed
  // negation.
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<int64_t>::min()), "-9223372036854775808");
  EXPECT_EQ(Sprintf("%d", std::numeric_limits<uint64_t>::max()), "18446744073709551615");
  EXPECT_EQ(Sprintf("%d %d", size_t{3}, static_cast<unsigned char>(200)), "3 200");
}

TEST(SprintfTest, Runes) {
  EXPECT_EQ(Sprintf("%c%c", 'G', 0x263A), "G\xe2\x98\xba");
  EXPECT_EQ(Sprintf("%q %q", 'x', U'\n'), R"('x' '\n')");
  EXPECT_EQ(Sprintf("%U %U %#U", 'A', 0x1F600, 0x263A), "U+0041 U+1F600 U+263A '\xe2\x98\xba'");
  EXPECT_EQ(Sprintf("%v", 'a'), "97");  // a rune is a number, as in Go
  // No code point is negative, so %c prints the replacement character U+FFFD.
  EXPECT_EQ(Sprintf("%c", -1), "\xef\xbf\xbd");
}

TEST(SprintfTest, Strings) {
  const std::string owned = "owned";
  const std::string_view view = "view";
  EXPECT_EQ(Sprintf("%s %v %s %s", "abc", owned, view, std::string("tmp")), "abc owned view tmp");
  EXPECT_EQ(Sprintf("%q", "a\"b\n"), R"("a\"b\n")");
  EXPECT_EQ(Sprintf("%+q", "\xe2\x98\xba"), R"("\u263a")");
  EXPECT_EQ(Sprintf("%#v", "x"), R"("x")");
  // Precision cuts before width pads: "xyz" is cut to "x", then gets four spaces.
  EXPECT_EQ(Sprintf("[%5s][%-5s][%.2s][%5.1s]", "ab", "ab", "abc", "xyz"), "[   ab][ab   ][ab][    x]");
  // Width and precision count runes, not bytes.
  EXPECT_EQ(Sprintf("[%4s][%.1s]", "\xe6\x97\xa5\xe6\x9c\xac", "\xe6\x97\xa5\xe6\x9c\xac"),
            "[  \xe6\x97\xa5\xe6\x9c\xac][\xe6\x97\xa5]");
  EXPECT_EQ(Sprintf("%x %X % x %#x", "xyz", "xyz", "xyz", "xyz"), "78797a 78797A 78 79 7a 0x78797a");
  EXPECT_EQ(Sprintf("[%6q]", "a"), R"([   "a"])");
}

TEST(SprintfTest, Floats) {
  struct Case {
    std::string_view format;
    double v;
    std::string_view want;
  };
  // Without a precision, %v prints the shortest digits that read back as the same value, and turns
  // to exponent form between 123456 and 1e6, and between 0.0025 and 1e-5. Rounding works on the
  // exact binary value: 0.5 is a true tie and goes to the even 0, while 0.05 is stored slightly
  // above its decimal and gives 0.1. Infinity ignores the '0' flag and is padded with spaces.
  const Case cases[] = {
      {"%v", 1.0, "1"},
      {"%v", 0.1, "0.1"},
      {"%v", 1e6, "1e+06"},
      {"%v", 123456.0, "123456"},
      {"%v", 1e-5, "1e-05"},
      {"%v", 1e21, "1e+21"},
      {"%v", 2.5e-3, "0.0025"},
      {"%.3v", 3.14159, "3.14"},
      {"%f", 3.14159, "3.141590"},
      {"%.2f", 3.14159, "3.14"},
      {"%6.2f", 3.14159, "  3.14"},
      {"%8.3f", -3.14159, "  -3.142"},
      {"%08.3f", -3.14159, "-003.142"},
      {"%-8.2f|", 1.5, "1.50    |"},
      {"%+.1f", 2.0, "+2.0"},
      {"% .1f", 2.0, " 2.0"},
      {"%.0f", 0.5, "0"},
      {"%e", 1234.5678, "1.234568e+03"},
      {"%E", 1234.5678, "1.234568E+03"},
      {"%g", 1234.5678, "1234.5678"},
      {"%.3g", 1234.5678, "1.23e+03"},
      {"%G", 1e-7, "1E-07"},
      {"%v", std::numeric_limits<double>::infinity(), "+Inf"},
      {"%v", -std::numeric_limits<double>::infinity(), "-Inf"},
      {"%05v", std::numeric_limits<double>::infinity(), " +Inf"},
      {"%v", std::nan(""), "NaN"},
      {"%+f", std::nan(""), "+NaN"},
      {"%+v", 1.5, "1.5"},  // %+v is its own flagless form
      {"%.1f", 0.05, "0.1"},
  };
  for (const auto& c : cases) EXPECT_EQ(Sprintf(c.format, c.v), c.want) << c.format << " " << c.v;
  // MakeArg widens the float to double, where it is about 0.10000000149; float_bits = 32 is what
  // keeps the shortest digits those of the float.
  EXPECT_EQ(Sprintf("%v", 0.1f), "0.1");
  EXPECT_EQ(Sprintf("%v", 16777216.0f), "1.6777216e+07");
}

TEST(SprintfTest, BoolsListsAndDurations) {
  EXPECT_EQ(Sprintf("%v %t %5t|", true, false, true), "true false  true|");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{"a", "b"}), "[a b]");
  EXPECT_EQ(Sprintf("%q", std::vector<std::string>{"a", "b c"}), R"(["a" "b c"])");
  EXPECT_EQ(Sprintf("%v", std::vector<std::string>{}), "[]");
  EXPECT_EQ(Sprintf("%d", std::vector<int>{1, 2, 3}), "[1 2 3]");
  EXPECT_EQ(Sprintf("%v", std::vector<std::vector<int>>{{1}, {2, 3}}), "[[1] [2 3]]");
  // A list hands the verb to its elements, so the bad-verb text appears inside the brackets and
  // names the element's type.
  EXPECT_EQ(Sprintf("%d", std::vector<std::string>{"a"}), "[%!d(string=a)]");
  EXPECT_EQ(Sprintf("took %v", 1500ms), "took 1.5s");
  // A duration carries both a text and a nanosecond count: %s and %q use the text, %d the count,
  // so 2s gives 2000000000.
  EXPECT_EQ(Sprintf("%s|%d|%q", 2min, 2s, 250ms), "2m0s|2000000000|\"250ms\"");
}

TEST(SprintfTest, ErrorsAndStringers) {
  const Error boom = Error::New("boom");
  EXPECT_EQ(Sprintf("read: %v", boom), "read: boom");
  EXPECT_EQ(Sprintf("read: %w", boom), "read: boom");
  EXPECT_EQ(Sprintf("%s %q", boom, boom), R"(boom "boom")");
  EXPECT_EQ(Sprintf("%v", Error()), "<nil>");
  // An empty error is a nil argument: %v prints it plainly, but %s counts as a wrong verb.
  EXPECT_EQ(Sprintf("%s", Error()), "%!s(<nil>)");
  EXPECT_EQ(Sprintf("%d", boom), "%!d(*errors.errorString=&{boom})");
  EXPECT_EQ(Sprintf("%v|%5s|%q", Mode{"auto"}, Mode{"ask"}, Mode{"x"}), R"(auto|  ask|"x")");
  EXPECT_EQ(Sprintf("%d", Mode{"auto"}), "%!d(stringer=auto)");
  EXPECT_EQ(Sprintf("mode %v", Q("a b")), R"(mode "a b")");
  // MakeArg tests a char pointer for null before it builds a string_view, which would otherwise
  // read through the null pointer.
  EXPECT_EQ(Sprintf("%v %s", nullptr, static_cast<const char*>(nullptr)), "<nil> %!s(<nil>)");
}

TEST(SprintfTest, GoErrorForms) {
  struct Case {
    std::string got, want;
  };
  // Rows hold finished strings because their argument types differ. "%5%" drops its width and
  // takes no argument, so the 1 is left for %d. A '*' takes an argument of its own: -5 means
  // left-justified in five columns, and "x" is used up as a bad width before 1 prints normally.
  const Case cases[] = {
      {Sprintf("%d", "x"), "%!d(string=x)"},
      {Sprintf("%s", 5), "%!s(int=5)"},
      {Sprintf("%t", 1), "%!t(int=1)"},
      {Sprintf("%z", 1.5), "%!z(float64=1.5)"},
      {Sprintf("%d", true), "%!d(bool=true)"},
      {Sprintf("%w", "x"), "%!w(string=x)"},
      {Sprintf("%d"), "%!d(MISSING)"},
      {Sprintf("%s and %s", "a"), "a and %!s(MISSING)"},
      {Sprintf("%d", 1, 2), "1%!(EXTRA int=2)"},
      {Sprintf("x", "a", 3, nullptr), "x%!(EXTRA string=a, int=3, <nil>)"},
      {Sprintf("%"), "%!(NOVERB)"},
      {Sprintf("100%%"), "100%"},
      {Sprintf("%5%|%d", 1), "%|1"},
      {Sprintf("%*d|%-*d|%*d", 5, 12, 5, 12, -5, 12), "   12|12   |12   "},
      {Sprintf("%.*f", 2, 3.14159), "3.14"},
      {Sprintf("%*d", "x", 1), "%!(BADWIDTH)1"},
      {Sprintf("%\xe2\x98\xba", 1), "%!\xe2\x98\xba(int=1)"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.got, c.want);
}

TEST(ErrorfTest, WrapsPercentWCauses) {
  const Error base = Error::New("permission denied");
  const Error other = Error::New("disk full");
  const Error one = GoErrorf("open %q: %w", "a.txt", base);
  EXPECT_EQ(one.Message(), R"(open "a.txt": permission denied)");
  EXPECT_TRUE(Is(one, base));
  // With a single %w, Unwrap gives back the very error passed in, not a copy of its text.
  EXPECT_TRUE(one.Unwrap().SameIdentity(base));

  // Two causes must both be found by Is, so neither may replace the other.
  const Error two = GoErrorf("%w; %w", base, other);
  EXPECT_EQ(two.Message(), "permission denied; disk full");
  EXPECT_TRUE(Is(two, base));
  EXPECT_TRUE(Is(two, other));

  const Error plain = GoErrorf("saw %v", base);
  EXPECT_EQ(plain.Message(), "saw permission denied");
  EXPECT_FALSE(Is(plain, base));  // %v formats, only %w wraps
  EXPECT_EQ(GoErrorf("n=%d", 3).Message(), "n=3");
}

}  // namespace
}  // namespace qm::text
