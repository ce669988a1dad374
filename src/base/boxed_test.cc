/*
 * Runs one test that takes a heap-held optional through emplace, copy, move, conversion to and
 * from std::optional, and reset, checking after each step that equality follows the contents and
 * not the address.
 */
#include "base/boxed.h"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

namespace qm {
namespace {

struct facts {
  std::string kind;
  std::vector<int> lines;
  bool operator==(const facts&) const = default;
};

// Copies own their value: changing one never shows through another, as with
// std::optional.
TEST(BoxedTest, CopiesAreDeepAndCompareByValue) {
  Boxed<facts> a;
  EXPECT_FALSE(a);
  EXPECT_EQ(a, std::nullopt);
  a.emplace().kind = "shell";
  Boxed<facts> b = a;
  b->lines.push_back(3);
  EXPECT_EQ(a->lines.size(), 0u);
  EXPECT_FALSE(a == b);
  b = a;
  EXPECT_EQ(a, b);
  // The values are equal here, so only differing addresses show that assignment made a second
  // object instead of sharing the first.
  EXPECT_NE(&*a, &*b);

  Boxed<facts> moved = std::move(b);
  EXPECT_EQ(moved, a);
  EXPECT_TRUE((moved == facts{"shell", {}}));

  std::optional<facts> opt = a;
  EXPECT_EQ(opt->kind, "shell");
  opt->kind = "other";
  EXPECT_EQ(a->kind, "shell");
  a = opt;
  EXPECT_EQ(a->kind, "other");
  a = std::optional<facts>();
  EXPECT_FALSE(a.has_value());
  EXPECT_THROW((void)a.value(), std::bad_optional_access);
  EXPECT_EQ(a, Boxed<facts>());
  EXPECT_FALSE(a == moved);
  moved.reset();
  EXPECT_EQ(a, moved);
}

}  // namespace
}  // namespace qm
