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

}  // namespace
}  // namespace qm::json
