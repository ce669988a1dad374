#include "config/toml_bounds.h"

#include <algorithm>
#include <string>

#include <gtest/gtest.h>

#include "config/decode.h"
#include "config/test_env.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

std::string Repeat(std::string_view s, size_t n) {
  std::string out;
  out.reserve(s.size() * n);
  for (size_t k = 0; k < n; k++) out += s;
  return out;
}

std::string DottedKey(size_t parts) { return "a" + Repeat(".a", parts - 1) + " = 1\n"; }

// Texts the TOML reader would recurse on without end, and texts just inside
// the bounds, which must still decode (strings and comments hide brackets).
TEST(CheckTOMLBounds, Table) {
  struct Case {
    std::string text;
    const char* error;  // part of the description, or nullptr when within bounds
  };
  const Case cases[] = {
      {DottedKey(100000), "a key has more than 64 parts"},
      {"a = " + Repeat("[", 100000) + Repeat("]", 100000) + "\n", "values nest more than 128 deep"},
      {"a = " + Repeat("{b = ", 100000) + "1" + Repeat("}", 100000) + "\n", "values nest more than 128 deep"},
      {"[" + Repeat("t.", 100) + "t]\nx = 1\n", "a key has more than 64 parts"},
      {"[[" + Repeat("t.", 70) + "t]]\n", "a key has more than 64 parts"},
      {"x = { " + Repeat("k.", 70) + "k = 1 }\n", "a key has more than 64 parts"},
      // Keys and containers add up along one path.
      {"[" + Repeat("t.", 60) + "t]\n" + Repeat("k.", 60) + "k = [[[[[[[[[1]]]]]]]]]\n",
       "values nest more than 128 deep"},
      {DottedKey(64), nullptr},
      {"[" + Repeat("t.", 63) + "t]\n" + Repeat("k.", 60) + "k = [[1]]\n", nullptr},
      {"a = " + Repeat("[", 127) + Repeat("]", 127) + "\n", nullptr},
      {"a = \"" + Repeat("[.{", 1000) + "\"\nb = '" + Repeat(".", 1000) + "'\n", nullptr},
      {"a = \"\"\"\n" + Repeat("[[\\\"\"\n", 500) + "\"\"\"\n", nullptr},
      {"# " + Repeat("[a.", 1000) + "\nx = 1\n", nullptr},
      {"\"" + Repeat("a.", 500) + "\" = 1\n", nullptr},
      {"a = [\n  [1, 2],\n  [3],\n]\nb = [{x = 1.5}, {y.z = 2}]\nc = {}\n", nullptr},
  };
  for (const auto& c : cases) {
    auto r = CheckTOMLBounds(c.text);
    std::string head = c.text.substr(0, 40);
    if (c.error == nullptr) {
      EXPECT_TRUE(r) << head << ": " << r.error().Message();
      continue;
    }
    ASSERT_FALSE(r) << head;
    const auto* pe = As<TOMLParseError>(r.error());
    ASSERT_NE(pe, nullptr) << head;
    EXPECT_NE(pe->Description.find(c.error), std::string::npos) << head << ": " << pe->Description;
    EXPECT_EQ(pe->Line, 1 + static_cast<int64_t>(std::count(c.text.begin(), c.text.begin() + pe->Offset, '\n')));
  }
}

class TOMLBoundsLoadTest : public testenv::ConfigEnvTest {};

// A refused file fails its load as an unparsable one does: named, with the
// limit, and the configuration untouched.
TEST_F(TOMLBoundsLoadTest, RefusedFileIsALoadError) {
  Config c = Default();
  const auto p = (dir() / "quillmot.toml").string();
  qm::testing::WriteFile(p, "default_model = \"x\"\n" + DottedKey(40001));
  auto r = mergeFile(c, p);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "config " + p + ": line 2 column 128: a key has more than 64 parts, the loader's limit");
  EXPECT_NE(As<TOMLParseError>(r.error()), nullptr);
  EXPECT_EQ(c.DefaultModel, Default().DefaultModel);
  qm::testing::WriteFile(p, "default_model = \"x\"\n" + DottedKey(64));
  ASSERT_TRUE(mergeFile(c, p)) << "a file within the bounds loads";
  EXPECT_EQ(c.DefaultModel, "x");
}

}  // namespace
}  // namespace qm::config
