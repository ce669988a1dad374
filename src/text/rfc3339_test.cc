/*
 * Checks that writing and reading RFC 3339 times undo each other and that bad texts give the exact
 * messages. The first table runs both ways: each instant and offset must produce the wanted text,
 * and that text must parse back to the same instant. The second table holds only rejected inputs.
 */
#include "text/rfc3339.h"

#include <gtest/gtest.h>

namespace qm::text {
namespace {

TEST(RFC3339Test, FormatAndParse) {
  const Time t = Time(std::chrono::seconds(1788318000));  // 2026-09-02T03:00:00Z
  const struct {
    Time t;
    int64_t offset;
    std::string want;
  } formats[] = {
      {t, 0, "2026-09-02T03:00:00Z"},
      {t + std::chrono::milliseconds(500), 0, "2026-09-02T03:00:00.5Z"},
      {t + std::chrono::nanoseconds(1), 0, "2026-09-02T03:00:00.000000001Z"},
      {t, 8 * 3600, "2026-09-02T11:00:00+08:00"},
      {t, -(5 * 3600 + 30 * 60), "2026-09-01T21:30:00-05:30"},
      {Time(std::chrono::seconds(-1)), 0, "1969-12-31T23:59:59Z"},
      {kZeroTime, 0, "0001-01-01T00:00:00Z"},
  };
  for (const auto& c : formats) {
    EXPECT_EQ(RFC3339WithOffset(c.t, c.offset), c.want);
    auto back = ParseRFC3339(c.want);
    ASSERT_TRUE(back) << c.want << ": " << back.error().Message();
    // Only the instant is compared, as the offset is not part of this result: "11:00:00+08:00"
    // must equal 03:00:00 UTC.
    EXPECT_EQ(*back, c.t) << c.want;
  }
  // The tenth digit, 9, is dropped and does not round the ninth one up to 123456790.
  EXPECT_EQ(*ParseRFC3339("2026-09-02T03:00:00.1234567899Z"), t + std::chrono::nanoseconds(123456789));
  const struct {
    std::string in;
    std::string want;
  } bad[] = {
      {"2026-09-02", R"(parsing time "2026-09-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"x", R"(parsing time "x" as "2006-01-02T15:04:05Z07:00": cannot parse "x" as "2006")"},
      {"2026-02-30T00:00:00Z", R"(parsing time "2026-02-30T00:00:00Z": day out of range)"},
      {"2026-09-02T03:00:00Zjunk", R"(parsing time "2026-09-02T03:00:00Zjunk": extra text: "junk")"},
      {"9999-01-01T00:00:00Z", R"(parsing time "9999-01-01T00:00:00Z": out of range)"},
  };
  for (const auto& c : bad) {
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r) << c.in;
    EXPECT_EQ(r.error().Message(), c.want);
  }
  // 2024 is a leap year, so day 29 is valid.
  EXPECT_TRUE(ParseRFC3339("2024-02-29T00:00:00Z"));
}

}  // namespace
}  // namespace qm::text
