#include "json/span.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "json/decode.h"

namespace qm::json {
namespace {

TEST(SpanDoc, ValuesPointBackIntoTheText) {
  const std::string text = R"( {"a" : [1, {"b":"x\ty"}, null], "c\u0041":true, "a":-2.5e3 } )";
  auto doc = SpanDoc::Parse(text, 16);
  ASSERT_TRUE(doc.has_value()) << doc.error().Message();
  const SpanDoc& d = *doc;
  ASSERT_EQ(d[0].kind, SpanKind::kObject);
  EXPECT_EQ(d[0].count, 3u);
  EXPECT_EQ(d[0].text, R"({"a" : [1, {"b":"x\ty"}, null], "c\u0041":true, "a":-2.5e3 })");
  EXPECT_EQ(d.End(0), d.size());

  const uint32_t first = SpanDoc::FirstChild(0);
  EXPECT_EQ(d[first].text, R"([1, {"b":"x\ty"}, null])");
  EXPECT_EQ(d[first].count, 3u);
  const uint32_t inner = d.Next(SpanDoc::FirstChild(first));
  EXPECT_EQ(d[inner].kind, SpanKind::kObject);
  std::string s;
  d.StringValue(SpanDoc::FirstChild(inner), s);
  EXPECT_EQ(s, "x\ty");

  // Repeated keys: the last one; escaped keys match by their text.
  EXPECT_EQ(d[d.Find(0, "a")].text, "-2.5e3");
  EXPECT_EQ(d[d.Find(0, "cA")].kind, SpanKind::kTrue);
  EXPECT_EQ(d.Find(0, "CA"), d.End(0));
}

TEST(SpanDoc, RefusesWhatDecodeRefusesAndNestingPastTheBound) {
  for (std::string_view bad : {"", "{} {}", "[1,]", "{\"a\" 1}", "tru"}) {
    auto doc = SpanDoc::Parse(bad, 16);
    ASSERT_FALSE(doc.has_value()) << bad;
    EXPECT_EQ(doc.error().Message(), Decode(bad).error().Message()) << bad;
  }
  EXPECT_TRUE(SpanDoc::Parse("[[[[]]]]", 4).has_value());
  auto deep = SpanDoc::Parse("[[[[[]]]]]", 4);
  ASSERT_FALSE(deep.has_value());
  ASSERT_NE(As<NestingError>(deep.error()), nullptr);
  EXPECT_EQ(deep.error().Message(), "json: nesting deeper than 4 levels");
  // Nothing is built past the bound, however long the text.
  EXPECT_FALSE(SpanDoc::Parse(std::string(8 << 20, '['), 128).has_value());
}

// The first value of a body with more after it: a container ends at its
// own bracket (brackets inside strings do not count) and what follows is
// never read, even when it is not JSON; a scalar or a broken first value is
// read as Parse reads the whole text.
TEST(SpanDoc, ParseFirstStopsAtTheFirstContainersEnd) {
  const struct {
    std::string_view text;
    bool ok;
    size_t end;
  } cases[] = {
      {R"({"a":"}]"} {"b":1})", true, 10},
      {" \n[1,[2,{}]]garbage\x01", true, 12},
      {"{}", true, 2},
      {R"({"a":1)", false, 0},
      {R"({"a":} {})", false, 0},
      {R"("x" 1)", false, 0},
      {"12", true, 2},
  };
  for (const auto& c : cases) {
    size_t end = 99;
    auto doc = SpanDoc::ParseFirst(c.text, 16, end);
    ASSERT_EQ(doc.has_value(), c.ok) << c.text;
    if (!c.ok) {
      EXPECT_EQ(doc.error().Message(), SpanDoc::Parse(c.text, 16).error().Message()) << c.text;
      continue;
    }
    EXPECT_EQ(end, c.end) << c.text;
    auto whole = SpanDoc::Parse(c.text.substr(0, end), 16);
    ASSERT_TRUE(whole.has_value()) << c.text;
    ASSERT_EQ(doc->size(), whole->size()) << c.text;
    for (uint32_t i = 0; i < doc->size(); ++i) {
      EXPECT_EQ((*doc)[i].text, (*whole)[i].text) << c.text << " node " << i;
      EXPECT_EQ(doc->End(i), whole->End(i)) << c.text << " node " << i;
    }
  }
  size_t end = 0;
  auto deep = SpanDoc::ParseFirst("[[[[[]]]]] 1", 4, end);
  ASSERT_FALSE(deep.has_value());
  EXPECT_NE(As<NestingError>(deep.error()), nullptr);
}

TEST(SpanDoc, FirstContainerValidReadsOnlyTheFirstContainer) {
  const struct {
    std::string_view text;
    bool valid;
  } cases[] = {
      {R"( {"a":"}"} not json at all)", true}, {"[[[[]]]]x", true},  {"[[[[[]]]]]", false},
      {R"({"a":})", false},                    {R"({"a":1)", false}, {R"("x")", false},
      {"12", false},                           {"", false},
  };
  for (const auto& c : cases) EXPECT_EQ(FirstContainerValid(c.text, 4), c.valid) << c.text;
}

}  // namespace
}  // namespace qm::json
