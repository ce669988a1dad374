/*
 * Checks record reading from JSON text to filled struct, and the exact wording of its errors. The
 * Read helper decodes text into either nlohmann type, opens a root record and fills a Doc through
 * most of the field readers, stopping at the first failure. The first tests go through Read for
 * good input, mismatches and repeated keys; the last builds a Record directly to reach the narrow,
 * unsigned and named-type readers.
 */
#include "json/record.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

struct Line {
  std::string name;
  int64_t count = 0;
};

// The defaults matter: a field whose member is absent or null must still hold them after Read.
struct Doc {
  std::string name;
  bool on = false;
  std::optional<bool> maybe;
  int64_t n = 0;
  double price = 0;
  std::vector<std::string> tags;
  std::map<std::string, std::string> env;
  std::map<std::string, int64_t> limits;
  std::vector<Line> lines;
  std::map<std::string, Line> named;
  std::string innerNote;
};

// Fields are read in a fixed order, so input with several wrong members reports the one read first
// here, not the one written first.
template <class J>
Result<Doc> Read(std::string_view text) {
  // This is a run-time choice, so both arms are compiled for each J and must share a type, hence
  // the Result<J> around each. The records below point into v, which therefore has to stay alive
  // until Doc is filled with its own copies.
  Result<J> v = std::is_same_v<J, nlohmann::json> ? Result<J>(Decode(text)) : Result<J>(DecodeOrdered(text));
  if (!v) return Fail(v.error());
  QM_ASSIGN_OR_RETURN(auto r, BasicRecord<J>::Root(*v, "Doc", "pkg.Doc"));
  Doc d;
  QM_TRY(r.String("name", d.name));
  QM_TRY(r.Bool("on", d.on));
  QM_TRY(r.OptBool("maybe", d.maybe));
  QM_TRY(r.Int("n", d.n));
  QM_TRY(r.Double("price", d.price));
  QM_TRY(r.Strings("tags", d.tags));
  QM_TRY(r.StringMap("env", d.env));
  QM_TRY(r.IntMap("limits", d.limits));
  // Shared by the list and the map, so a Line is read the same way from both.
  auto line = [](const BasicRecord<J>& lr, Line& l) -> Result<> {
    QM_TRY(lr.String("name", l.name));
    return lr.Int("count", l.count);
  };
  QM_TRY(r.Records("lines", "Line", "pkg.Line", [&](const BasicRecord<J>& lr) -> Result<> {
    // The element is added before its fields are read, so a null in the list still counts as a
    // Line with default values.
    d.lines.emplace_back();
    return line(lr, d.lines.back());
  }));
  QM_TRY(r.RecordMap("named", "Line", "pkg.Line",
                     [&](const std::string& k, const BasicRecord<J>& lr) { return line(lr, d.named[k]); }));
  QM_TRY(r.Object("inner", "Inner", "pkg.Inner",
                  [&](const BasicRecord<J>& ir) { return ir.String("note", d.innerNote); }));
  return d;
}

// Both JSON types must give the same Doc here, as no key is repeated. The text mixes in a key of
// different case, a null list element, a null record, and unknown members that have to be ignored.
TEST(Record, ReadsFieldsFoldedWithNullAsAbsent) {
  const std::string text = R"({"NAME":"a","on":true,"maybe":false,"n":-3,"price":1.5,"tags":["x",null],
    "env":{"K":"v"},"limits":{"t":9},"lines":[{"name":"l1","count":2},null],
    "named":{"b":{"count":1}},"inner":{"Note":"deep"},"unknown":{"x":1},"on2":null})";
  for (bool ordered : {false, true}) {
    auto d = ordered ? Read<nlohmann::ordered_json>(text) : Read<nlohmann::json>(text);
    ASSERT_TRUE(d) << d.error().Message();
    EXPECT_EQ(d->name, "a");
    EXPECT_TRUE(d->on);
    EXPECT_EQ(d->maybe, false);
    EXPECT_EQ(d->n, -3);
    EXPECT_EQ(d->price, 1.5);
    EXPECT_EQ(d->tags, (std::vector<std::string>{"x", ""}));
    EXPECT_EQ(d->env.at("K"), "v");
    EXPECT_EQ(d->limits.at("t"), 9);
    ASSERT_EQ(d->lines.size(), 2u);
    EXPECT_EQ(d->lines[0].count, 2);
    // The null element became an empty record, so the name kept its default.
    EXPECT_EQ(d->lines[1].name, "");
    EXPECT_EQ(d->named.at("b").count, 1);
    EXPECT_EQ(d->innerNote, "deep");
  }
  // A null document is a valid empty record, not a mismatch.
  auto empty = Read<nlohmann::json>("null");
  ASSERT_TRUE(empty) << empty.error().Message();
  EXPECT_EQ(empty->name, "");
  EXPECT_FALSE(empty->maybe.has_value());
}

// Each case pairs one wrong value with the full message. Containers have two levels: {"tags":"x"}
// fails as []string, while {"tags":[true]} names the element's kind and type string. For
// {"lines":[{"count":"2"}]} the field reads Line.lines.count, the inner type followed by the path
// from the top.
TEST(Record, MismatchesReadAsGo) {
  const struct {
    const char* json;
    const char* want;
  } cases[] = {
      {"[1]", "json: cannot unmarshal array into Go value of type pkg.Doc"},
      {R"({"name":1})", "json: cannot unmarshal number into Go struct field Doc.name of type string"},
      {R"({"on":"yes"})", "json: cannot unmarshal string into Go struct field Doc.on of type bool"},
      {R"({"maybe":0})", "json: cannot unmarshal number into Go struct field Doc.maybe of type bool"},
      {R"({"n":1.5})", "json: cannot unmarshal number into Go struct field Doc.n of type int"},
      {R"({"n":18446744073709551615})", "json: cannot unmarshal number into Go struct field Doc.n of type int"},
      {R"({"price":"1"})", "json: cannot unmarshal string into Go struct field Doc.price of type float64"},
      {R"({"tags":"x"})", "json: cannot unmarshal string into Go struct field Doc.tags of type []string"},
      {R"({"tags":[true]})", "json: cannot unmarshal bool into Go struct field Doc.tags of type string"},
      {R"({"env":[]})", "json: cannot unmarshal array into Go struct field Doc.env of type map[string]string"},
      {R"({"env":{"k":1}})", "json: cannot unmarshal number into Go struct field Doc.env of type string"},
      {R"({"limits":{"k":"1"}})", "json: cannot unmarshal string into Go struct field Doc.limits of type int"},
      {R"({"lines":{}})", "json: cannot unmarshal object into Go struct field Doc.lines of type []pkg.Line"},
      {R"({"lines":[1]})", "json: cannot unmarshal number into Go struct field Doc.lines of type pkg.Line"},
      {R"({"lines":[{"count":"2"}]})",
       "json: cannot unmarshal string into Go struct field Line.lines.count of type int"},
      {R"({"named":[]})", "json: cannot unmarshal array into Go struct field Doc.named of type map[string]pkg.Line"},
      {R"({"inner":{"note":false}})",
       "json: cannot unmarshal bool into Go struct field Inner.inner.note of type string"},
  };
  for (const auto& c : cases) {
    auto d = Read<nlohmann::json>(c.json);
    // Asserts first, because error() is read on the next line.
    ASSERT_FALSE(d) << c.json;
    EXPECT_EQ(d.error().Message(), c.want) << c.json;
  }
}

// Covers what ordered_json adds: each folded match is visited, so "b" overwrites "a". In the
// second text the exact key comes later and is well formed, yet the read has already stopped at
// the number under "Name".
TEST(Record, OrderedReadsEveryFoldedMemberInDocumentOrder) {
  auto last = Read<nlohmann::ordered_json>(R"({"name":"a","NAME":"b"})");
  ASSERT_TRUE(last) << last.error().Message();
  EXPECT_EQ(last->name, "b");
  auto bad = Read<nlohmann::ordered_json>(R"({"Name":1,"name":"ok"})");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "json: cannot unmarshal number into Go struct field Doc.name of type string");
}

}  // namespace
}  // namespace qm::json

namespace qm::json {
namespace {

// The numbers sit at the edges: 4294967296 is 2^32, too wide for int though not for int64_t, and
// 18446744073709551615 is the largest uint64_t, which Uint takes and Int refuses.
TEST(RecordTest, NarrowAndUnsignedFieldsAndNamedStrings) {
  auto doc = Decode(R"({"small":-3,"wide":4294967296,"big":18446744073709551615,"state":7})");
  ASSERT_TRUE(doc);
  // Uses the constructor instead of Root; r points into doc, which outlives it in this scope.
  Record r(&*doc, "Rec");
  int small = 0;
  ASSERT_TRUE(r.Int("small", small));
  EXPECT_EQ(small, -3);
  int wide = 1;
  EXPECT_EQ(r.Int("wide", wide).error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.wide of type int");
  uint64_t big = 0;
  ASSERT_TRUE(r.Uint("big", big));
  EXPECT_EQ(big, UINT64_MAX);
  EXPECT_EQ(r.Uint("small", big).error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.small of type uint64");
  int64_t too_big = 0;
  EXPECT_EQ(r.Int("big", too_big, "int64").error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.big of type int64");
  std::string state;
  // The go_type argument changes the type named in the message, not the check: the member must
  // still be a JSON string.
  EXPECT_EQ(r.String("state", state, "pkg.State").error().Message(),
            "json: cannot unmarshal number into Go struct field Rec.state of type pkg.State");
}

}  // namespace
}  // namespace qm::json
