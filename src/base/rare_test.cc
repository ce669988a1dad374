#include "base/rare.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace qm {
namespace {

struct rareCarrier {
  std::string common;
  RareText text;
  RareList<std::string> list;
  bool operator==(const rareCarrier&) const = default;
};

// Empty, both cost one pointer; filled, they read, compare and copy as the
// string and vector they stand in for, and a copy never shows a later change.
TEST(RareTest, ReadsAsTheStringAndVectorAndCopiesDeep) {
  static_assert(sizeof(RareText) == sizeof(void*));
  static_assert(sizeof(RareList<std::string>) == sizeof(void*));

  rareCarrier a;
  EXPECT_TRUE(a.text.empty());
  EXPECT_EQ(a.text.str(), "");
  EXPECT_TRUE(a.list.empty());
  EXPECT_EQ(a.list.begin(), a.list.end());
  for (std::string& s : a.list) s += "never";  // an empty list iterates as one

  a.text = std::string("reasoning");
  a.text += " goes on";
  a.list.push_back("img-1");
  const std::string& asString = a.text;
  const std::vector<std::string>& asVector = a.list;
  EXPECT_EQ(asString, "reasoning goes on");
  EXPECT_EQ(std::string_view(a.text).substr(0, 9), "reasoning");
  EXPECT_EQ(asVector, std::vector<std::string>{"img-1"});
  EXPECT_EQ(fmt::format("[{}]", a.text), "[reasoning goes on]");
  EXPECT_EQ("<" + a.text, "<reasoning goes on");

  rareCarrier b = a;
  EXPECT_EQ(a, b);
  b.text.edit().append("!");
  b.list[0] = "img-2";
  b.list.insert(b.list.end(), asVector.begin(), asVector.end());
  EXPECT_EQ(a.text, "reasoning goes on");
  EXPECT_EQ(a.list.size(), 1u);
  EXPECT_EQ(b.list.get(), (std::vector<std::string>{"img-2", "img-1"}));
  EXPECT_FALSE(a == b);

  // Inserting at the end of an empty list makes its vector first.
  RareList<std::string> fresh;
  fresh.insert(fresh.end(), asVector.begin(), asVector.end());
  EXPECT_EQ(fresh, asVector);

  // Set to empty, or taken, holds nothing again and equals a fresh one.
  b.text = "";
  EXPECT_EQ(b.text, RareText());
  EXPECT_EQ(b.list.take().size(), 2u);
  EXPECT_EQ(b.list, RareList<std::string>());
}

}  // namespace
}  // namespace qm
