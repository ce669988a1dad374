#include "json/fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

TEST(FieldReaderTest, GoDecoderRules) {
  auto obj = Decode(R"({"Name":"n","count":-3,"big":18446744073709551615,"flag":true,"none":null,
                        "list":["a",null],"map":{"k":"v","z":null},"wrong":[1]})");
  ASSERT_TRUE(obj);
  FieldReader r(*obj, "Rec");
  std::string name = "keep";
  EXPECT_FALSE(r.String("name", name)) << "keys fold";
  EXPECT_EQ(name, "n");
  std::string none = "keep";
  EXPECT_FALSE(r.String("none", none));
  EXPECT_FALSE(r.String("missing", none));
  EXPECT_EQ(none, "keep") << "null and missing leave the field";
  int count = 0;
  EXPECT_FALSE(r.Int("count", count));
  EXPECT_EQ(count, -3);
  uint64_t big = 0;
  EXPECT_FALSE(r.Uint64("big", big));
  EXPECT_EQ(big, UINT64_MAX);
  int64_t too_big = 0;
  EXPECT_EQ(r.Int64("big", too_big).Message(),
            "json: cannot unmarshal number into Go struct field Rec.big of type int64");
  EXPECT_EQ(r.Uint64("count", big).Message(),
            "json: cannot unmarshal number into Go struct field Rec.count of type uint64");
  bool flag = false;
  EXPECT_FALSE(r.Bool("flag", flag));
  EXPECT_TRUE(flag);
  std::vector<std::string> list;
  EXPECT_FALSE(r.Strings("list", list));
  EXPECT_EQ(list, (std::vector<std::string>{"a", ""}));
  std::map<std::string, std::string> map;
  EXPECT_FALSE(r.StringMap("map", map));
  EXPECT_EQ(map, (std::map<std::string, std::string>{{"k", "v"}, {"z", ""}}));
  EXPECT_EQ(r.String("wrong", name).Message(),
            "json: cannot unmarshal array into Go struct field Rec.wrong of type string");
  EXPECT_EQ(r.Strings("wrong", list).Message(),
            "json: cannot unmarshal number into Go struct field Rec.wrong of type string");
}

}  // namespace
}  // namespace qm::json
