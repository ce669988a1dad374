/*
 * Checks FormatDuration against a table of durations and their exact text, from zero to both ends
 * of the 64-bit range.
 */
#include "text/duration.h"

#include <gtest/gtest.h>

#include <limits>

namespace qm::text {
namespace {

using namespace std::chrono_literals;
using std::chrono::nanoseconds;

TEST(DurationTest, MatchesGoDurationString) {
  struct Case {
    nanoseconds d;
    std::string_view want;
  };
  // The cases sit around the unit limits, such as 999ns and 1.1 microseconds. The micro sign is
  // spelled as its two UTF-8 bytes. The minimum ends in 808, one more than the maximum, as its
  // magnitude does not fit a positive int64_t.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {999ns, "999ns"},
      {1100ns, "1.1\xc2\xb5s"},
      {1500ns, "1.5\xc2\xb5s"},
      {2200us, "2.2ms"},
      {250ms, "250ms"},
      {1500ms, "1.5s"},
      {3300ms, "3.3s"},
      {1s, "1s"},
      {60s, "1m0s"},
      {2min, "2m0s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {1h, "1h0m0s"},
      {1h + 2min + 3500ms, "1h2m3.5s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {-1ns, "-1ns"},
      {-1500ms, "-1.5s"},
      {-(2min), "-2m0s"},
      {nanoseconds(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {nanoseconds(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatDuration(c.d), c.want) << c.d.count();
}

}  // namespace
}  // namespace qm::text
