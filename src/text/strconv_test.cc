/*
 * Pins the number and boolean parsers and the float formatter to exact values and exact texts. The
 * parsing tests set accepted inputs against rejected ones and compare whole messages, so a change
 * of wording or quoting fails just as a wrong value does. Causes are checked separately through
 * Is, because a message alone does not show that the cause is still attached.
 */
#include "text/strconv.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace qm::text {
namespace {

TEST(StrconvTest, Atoi) {
  EXPECT_EQ(Atoi("12").value(), 12);
  EXPECT_EQ(Atoi("-12").value(), -12);
  EXPECT_EQ(Atoi("+7").value(), 7);
  // Leading zeros are plain decimal here; only base 0 reads "017" as octal.
  EXPECT_EQ(Atoi("007").value(), 7);
  EXPECT_EQ(Atoi("9223372036854775807").value(), std::numeric_limits<int64_t>::max());
  EXPECT_EQ(Atoi("-9223372036854775808").value(), std::numeric_limits<int64_t>::min());
  struct Bad {
    std::string_view in, message;
  };
  // "1_000" and "0x10" are refused because Atoi fixes base 10, and '_' and prefixes belong to base
  // 0. The two range cases fail at different points: 9223372036854775808 fits uint64_t and breaks
  // only the signed bound, while the twenty nines already overflow the unsigned parse. In the last
  // message \n is a backslash and an n, as the strings are raw.
  const Bad bad[] = {
      {"", R"(strconv.Atoi: parsing "": invalid syntax)"},
      {"x", R"(strconv.Atoi: parsing "x": invalid syntax)"},
      {"-", R"(strconv.Atoi: parsing "-": invalid syntax)"},
      {" 1", R"(strconv.Atoi: parsing " 1": invalid syntax)"},
      {"1_000", R"(strconv.Atoi: parsing "1_000": invalid syntax)"},
      {"0x10", R"(strconv.Atoi: parsing "0x10": invalid syntax)"},
      {"9223372036854775808", R"(strconv.Atoi: parsing "9223372036854775808": value out of range)"},
      {"99999999999999999999", R"(strconv.Atoi: parsing "99999999999999999999": value out of range)"},
      {"1\n", R"(strconv.Atoi: parsing "1\n": invalid syntax)"},
  };
  for (const auto& b : bad) {
    const auto r = Atoi(b.in);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Message(), b.message);
  }
  EXPECT_TRUE(Is(Atoi("x").error(), ErrSyntax));
  EXPECT_TRUE(Is(Atoi("99999999999999999999").error(), ErrRange));
  EXPECT_FALSE(Is(Atoi("x").error(), ErrRange));
}

TEST(StrconvTest, ParseIntBasesAndSizes) {
  struct Case {
    std::string_view in;
    int base, bits;
    int64_t want;
  };
  // Base 0 entries cover each prefix in both number and '_' handling. "z" is the highest digit of
  // base 36, and "-1" with size 0 checks that 0 is taken as 64.
  const Case ok[] = {
      {"0x1F", 0, 64, 31},   {"0X1f", 0, 64, 31},    {"0b101", 0, 64, 5},  {"0o17", 0, 64, 15},   {"017", 0, 64, 15},
      {"0", 0, 64, 0},       {"1_000", 0, 64, 1000}, {"0x_1F", 0, 64, 31}, {"-0x10", 0, 64, -16}, {"z", 36, 64, 35},
      {"-128", 10, 8, -128}, {"127", 10, 8, 127},    {"ff", 16, 64, 255},  {"-1", 10, 0, -1},
  };
  for (const auto& c : ok) {
    const auto r = ParseInt(c.in, c.base, c.bits);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    EXPECT_EQ(*r, c.want) << c.in;
  }
  struct Bad {
    std::string_view in;
    int base, bits;
    std::string_view message;
  };
  // "128" and "-129" lie just outside the 8-bit range on either side. "08" fails because the
  // leading 0 selects octal, and "0x" because no digit follows the prefix.
  const Bad bad[] = {
      {"128", 10, 8, R"(strconv.ParseInt: parsing "128": value out of range)"},
      {"-129", 10, 8, R"(strconv.ParseInt: parsing "-129": value out of range)"},
      {"_1", 0, 64, R"(strconv.ParseInt: parsing "_1": invalid syntax)"},
      {"1__0", 0, 64, R"(strconv.ParseInt: parsing "1__0": invalid syntax)"},
      {"1_", 0, 64, R"(strconv.ParseInt: parsing "1_": invalid syntax)"},
      {"0x", 0, 64, R"(strconv.ParseInt: parsing "0x": invalid syntax)"},
      {"08", 0, 64, R"(strconv.ParseInt: parsing "08": invalid syntax)"},
      {"12", 2, 64, R"(strconv.ParseInt: parsing "12": invalid syntax)"},
      {"1", 1, 64, R"(strconv.ParseInt: parsing "1": invalid base 1)"},
      {"1", 37, 64, R"(strconv.ParseInt: parsing "1": invalid base 37)"},
      {"1", 10, 65, R"(strconv.ParseInt: parsing "1": invalid bit size 65)"},
  };
  for (const auto& b : bad) {
    const auto r = ParseInt(b.in, b.base, b.bits);
    ASSERT_FALSE(r.has_value()) << b.in;
    EXPECT_EQ(r.error().Message(), b.message);
  }
}

TEST(StrconvTest, ParseUint) {
  EXPECT_EQ(ParseUint("18446744073709551615").value(), std::numeric_limits<uint64_t>::max());
  EXPECT_EQ(ParseUint("255", 10, 8).value(), 255u);
  EXPECT_EQ(ParseUint("0xff", 0).value(), 255u);
  EXPECT_EQ(ParseUint("18446744073709551616").error().Message(),
            R"(strconv.ParseUint: parsing "18446744073709551616": value out of range)");
  EXPECT_EQ(ParseUint("256", 10, 8).error().Message(), R"(strconv.ParseUint: parsing "256": value out of range)");
  // ParseUint has no sign step, so even '+' reaches the digit loop and is a syntax error, not a
  // range error.
  EXPECT_EQ(ParseUint("-1").error().Message(), R"(strconv.ParseUint: parsing "-1": invalid syntax)");
  EXPECT_EQ(ParseUint("+1").error().Message(), R"(strconv.ParseUint: parsing "+1": invalid syntax)");
}

TEST(StrconvTest, ParseFloat) {
  struct Case {
    std::string_view in;
    double want;
  };
  // "0x1.8p1" is 1.5 times 2, so 3. "1e-400" is too small for a double and must succeed with 0,
  // unlike "1e400" further down. "007" stays decimal, and '_' is accepted without any base
  // argument.
  const Case ok[] = {
      {"1.5", 1.5},        {"-0.25", -0.25},
      {".5", 0.5},         {"5.", 5},
      {"1e3", 1000},       {"1E-2", 0.01},
      {"+1.5", 1.5},       {"0x1.8p1", 3},
      {"0x1p-2", 0.25},    {"-0X10P0", -16},
      {"1_000.5", 1000.5}, {"0", 0},
      {"1e-400", 0},       {"007", 7},
      {"1e+2", 100},       {"123456789012345678901234567890", 1.2345678901234568e29},
  };
  for (const auto& c : ok) {
    const auto r = ParseFloat(c.in);
    ASSERT_TRUE(r.has_value()) << c.in << ": " << r.error().Message();
    // Equality is exact on purpose of the contract: the parser must return the nearest double, not
    // one close to it.
    EXPECT_EQ(*r, c.want) << c.in;
  }
  EXPECT_EQ(ParseFloat("inf").value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("+Inf").value(), std::numeric_limits<double>::infinity());
  EXPECT_EQ(ParseFloat("-Infinity").value(), -std::numeric_limits<double>::infinity());
  EXPECT_TRUE(std::isnan(ParseFloat("NaN").value()));
  EXPECT_TRUE(std::isnan(ParseFloat("nan").value()));
  // 0.1f widened to double differs from the double 0.1, so this fails if bitSize is ignored.
  EXPECT_EQ(ParseFloat("0.1", 32).value(), static_cast<double>(0.1f));

  // "0x1.8" lacks the required 'p' exponent, and "infin" is neither "inf" nor "infinity". The
  // expected message inserts the input unescaped, so a new entry must not contain a quote, a
  // backslash or a control character.
  for (std::string_view in : {"", ".", "e1", "1e", "1e+", "0x1.8", "0x", "1__0", "_1", "abc", " 1", "1.5x", "+nan",
                              "infx", "infin", "--1", "1.2.3", "0x1p", "1_e5"}) {
    const auto r = ParseFloat(in);
    ASSERT_FALSE(r.has_value()) << in;
    EXPECT_EQ(r.error().Message(), fmt::format("strconv.ParseFloat: parsing \"{}\": invalid syntax", in));
  }
  EXPECT_EQ(ParseFloat("1e400").error().Message(), R"(strconv.ParseFloat: parsing "1e400": value out of range)");
  EXPECT_TRUE(Is(ParseFloat("-1e400").error(), ErrRange));
  // 3.5e38 fits a double but is above the largest float, about 3.4e38.
  EXPECT_TRUE(Is(ParseFloat("3.5e38", 32).error(), ErrRange));
  EXPECT_TRUE(Is(ParseFloat("0x1p2000").error(), ErrRange));
}

TEST(StrconvTest, ParseBool) {
  for (std::string_view in : {"1", "t", "T", "true", "TRUE", "True"}) EXPECT_TRUE(ParseBool(in).value()) << in;
  for (std::string_view in : {"0", "f", "F", "false", "FALSE", "False"}) EXPECT_FALSE(ParseBool(in).value()) << in;
  // Only the listed spellings count: mixed case such as "tRUE" is refused and blanks are not
  // trimmed.
  for (std::string_view in : {"", "yes", "tRUE", " true"}) {
    ASSERT_FALSE(ParseBool(in).has_value()) << in;
  }
  EXPECT_EQ(ParseBool("yes").error().Message(), R"(strconv.ParseBool: parsing "yes": invalid syntax)");
}

TEST(StrconvTest, FormatFloat) {
  struct Case {
    double v;
    char fmt;
    int prec, bits;
    std::string want;
  };
  // With 'g' and precision 3, 1234.5678 has exponent 3, which is not below the precision, so it
  // takes the exponent form; 100 has exponent 2 and stays fixed.
  const Case cases[] = {
      {1.5, 'f', -1, 64, "1.5"},
      {1, 'g', -1, 64, "1"},
      {0.1, 'g', -1, 64, "0.1"},
      {100000, 'g', -1, 64, "100000"},
      {1e6, 'g', -1, 64, "1e+06"},
      {123456789, 'g', -1, 64, "1.23456789e+08"},
      {0.0001, 'g', -1, 64, "0.0001"},
      {0.00001, 'g', -1, 64, "1e-05"},
      {1e21, 'g', -1, 64, "1e+21"},
      {1e-7, 'G', -1, 64, "1E-07"},
      {-0.0, 'g', -1, 64, "-0"},
      {100, 'e', 2, 64, "1.00e+02"},
      {1234.5678, 'e', -1, 64, "1.2345678e+03"},
      {1234.5678, 'g', 3, 64, "1.23e+03"},
      {100, 'g', 3, 64, "100"},
      {3.14159, 'f', 2, 64, "3.14"},
      {2.5, 'f', 0, 64, "2"},  // round half to even, as strconv does
      {0.1, 'g', -1, 32, "0.1"},
      // Shortest digits are padded with zeros; a given precision prints the exact value.
      {1e100, 'f', -1, 64, "1" + std::string(100, '0')},
      {1e23, 'f', 0, 64, "99999999999999991611392"},
      {0.000125, 'f', -1, 64, "0.000125"},
      {-12.5, 'f', -1, 64, "-12.5"},
      {std::numeric_limits<double>::infinity(), 'g', -1, 64, "+Inf"},
      {-std::numeric_limits<double>::infinity(), 'f', 2, 64, "-Inf"},
      {std::nan(""), 'g', -1, 64, "NaN"},
  };
  // Comparing texts also covers NaN, which never equals itself, and -0.0, which equals 0.0 as a
  // number.
  for (const auto& c : cases) EXPECT_EQ(FormatFloat(c.v, c.fmt, c.prec, c.bits), c.want) << c.want;
}

}  // namespace
}  // namespace qm::text
