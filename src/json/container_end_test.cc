/*
 * Checks both searches against offsets worked out by hand, the string search with a special byte
 * moved through a 29-byte run so that it lands at each position within the eight-byte blocks.
 */
#include "json/container_end.h"

#include <gtest/gtest.h>

namespace qm::json {
namespace {

TEST(ContainerEnd, SkipsStringsAndTheirEscapes) {
  struct Case {
    std::string_view text;
    size_t start, want;
  } cases[] = {
      {R"({"a":[1,2]} tail)", 0, 11},
      {R"(x [] y)", 2, 4},
      {R"({"b":"}]\"{"})", 0, 13},
      {R"({"a":[1)", 0, std::string_view::npos},
      {R"({"a":"})", 0, std::string_view::npos},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainerEnd(c.text, c.start), c.want) << c.text;
}

// A quote or a backslash at each offset of a long run, as the byte-by-byte
// reading found them.
TEST(StringClose, FindsTheClosingQuoteAtEveryOffset) {
  const std::string run(29, 'x');
  for (size_t at = 0; at <= run.size(); ++at) {
    const std::string head = run.substr(0, at), tail = run.substr(at);
    EXPECT_EQ(StringClose("\"" + head + "\"" + tail, 1), at + 1) << at;
    // The escaped quote must be passed over: opening quote, 29 run bytes and two escape bytes put
    // the real close at 32, wherever the escape stands.
    EXPECT_EQ(StringClose("\"" + head + "\\\"" + tail + "\"", 1), run.size() + 3) << at;
    EXPECT_EQ(StringClose("\"" + head + "\\\\\"" + tail, 1), at + 3) << at;
    EXPECT_EQ(StringClose("\"" + head + "\xe2\x80\x9c" + tail, 1), std::string_view::npos) << at;
    EXPECT_EQ(StringClose("\"" + head + "\\", 1), std::string_view::npos) << at;
  }
}

}  // namespace
}  // namespace qm::json
