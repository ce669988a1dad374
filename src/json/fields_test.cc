/*
 * Checks that one field list gives matching results when it drives FieldWriter, FieldReader and
 * FieldKeys. Outer exercises plain values, lists, maps and nested records, while Optionals
 * exercises optional scalars and a custom codec. Written text is compared byte for byte, so a
 * change in member order, omit rule or escaping fails here. Read failures are checked through
 * their messages.
 */
#include "json/fields.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

struct Inner {
  std::string Name;
  int64_t Count = 0;
};

struct Outer {
  std::string ID;
  std::string Note;
  bool Flag = false;
  int Small = 0;
  uint64_t Big = 0;
  double Ratio = 0;
  // Starts as the zero time so that an untouched Outer leaves "at" out.
  Time At = text::kZeroTime;
  std::vector<std::string> Tags;
  std::map<std::string, std::string> Labels;
  std::optional<Inner> One;
  std::vector<Inner> Many;
};

// The call is a template on both visitor and record, so M becomes const Inner when writing and
// Inner when reading, and the same list serves both.
struct InnerFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("name", m.Name);
    // The writer ignores "int64"; the reader puts it in its mismatch message.
    v.Int("count", m.Count, kOmitEmpty, "int64");
  }
};

struct OuterFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.String("id", m.ID);
    v.String("note", m.Note, kOmitEmpty);
    v.Bool("flag", m.Flag, kOmitEmpty);
    v.Int("small", m.Small);
    v.Uint("big", m.Big, kOmitEmpty);
    v.Double("ratio", m.Ratio, kOmitEmpty);
    v.Time("at", m.At, kOmitEmpty);
    v.Strings("tags", m.Tags, kOmitEmpty);
    v.StringMap("labels", m.Labels, kOmitEmpty);
    // No omit rule here: the optional itself decides whether the member is written.
    v.Object("one", m.One, "Inner", "x.Inner", InnerFields{});
    v.Records("many", m.Many, "Inner", "x.Inner", InnerFields{}, kOmitEmpty);
  }
};

std::string Write(const Outer& o) {
  Writer w;
  FieldWriter(w).Record(o, OuterFields{});
  return std::move(w).Finish().value();
}

Result<Outer> Read(std::string_view text) {
  QM_ASSIGN_OR_RETURN(nlohmann::json doc, Decode(text));
  QM_ASSIGN_OR_RETURN(Record r, Record::Root(doc, "Outer", "x.Outer"));
  Outer o;
  QM_TRY(FieldReader(r).Fill(o, OuterFields{}));
  return o;
}

TEST(FieldsTest, OneListWritesInOrderWithOmitRulesAndReadsBack) {
  Outer empty;
  // "id" and "small" carry no omit rule, so they appear even when empty or zero.
  EXPECT_EQ(Write(empty), R"({"id":"","small":0})");

  Outer full;
  full.ID = "a";
  full.Note = "n";
  full.Flag = true;
  full.Small = -3;
  // The largest uint64_t, which would not survive a detour through int64_t or double.
  full.Big = 18446744073709551615u;
  full.Ratio = 0.5;
  full.At = text::ParseRFC3339("2026-12-17T10:00:00Z").value();
  full.Tags = {"x", "y"};
  // Listed with "z" first, yet written with "b" first because std::map sorts its keys. The "<" is
  // expected in escaped form.
  full.Labels = {{"z", "<"}, {"b", "2"}};
  full.One = Inner{"i", 2};
  // The first element has Count 0, so its "count" is omitted inside the list as well.
  full.Many = {Inner{"m", 0}, Inner{"k", 7}};
  const std::string text = Write(full);
  EXPECT_EQ(text,
            R"({"id":"a","note":"n","flag":true,"small":-3,"big":18446744073709551615,"ratio":0.5,)"
            R"("at":"2026-12-17T10:00:00Z","tags":["x","y"],"labels":{"b":"2","z":"\u003c"},"one":{"name":"i","count":2},)"
            R"("many":[{"name":"m"},{"name":"k","count":7}]})");
  auto back = Read(text);
  ASSERT_TRUE(back.has_value()) << back.error().Message();
  // Outer has no equality operator, so the record read back is compared by writing it again.
  EXPECT_EQ(Write(*back), text);
}

TEST(FieldsTest, ReadingFoldsKeysLeavesAbsentFieldsAndStopsAtTheFirstMismatch) {
  // Keys match despite their different case, at the top level and in the nested record, and a null
  // "tags" leaves the list as it was.
  auto folded = Read(R"({"ID":"a","One":{"NAME":"i"},"tags":null})");
  ASSERT_TRUE(folded.has_value()) << folded.error().Message();
  EXPECT_EQ(folded->ID, "a");
  ASSERT_TRUE(folded->One.has_value());
  EXPECT_EQ(folded->One->Name, "i");
  EXPECT_TRUE(folded->Tags.empty());

  // Messages are matched as substrings, so the time case gives just the start of its text. In the
  // last case both members are wrong; "id" comes first in OuterFields, so its error is the one
  // kept.
  struct Case {
    const char* text;
    const char* message;
  } cases[] = {
      {R"({"small":"x"})", "json: cannot unmarshal string into Go struct field Outer.small of type int"},
      {R"({"many":[{"count":"x"}]})", "json: cannot unmarshal string into Go struct field Inner.many.count of type int64"},
      {R"({"at":"soon"})", "parsing time \"soon\""},
      {R"({"labels":{"a":1}})", "json: cannot unmarshal number into Go struct field Outer.labels of type string"},
      {R"({"id":1,"small":"x"})", "json: cannot unmarshal number into Go struct field Outer.id of type string"},
  };
  for (const Case& c : cases) {
    auto r = Read(c.text);
    ASSERT_FALSE(r.has_value()) << c.text;
    EXPECT_NE(r.error().Message().find(c.message), std::string::npos) << c.text << ": " << r.error().Message();
  }
}

struct Optionals {
  std::optional<bool> Ready;
  std::optional<int64_t> Code;
  std::vector<int64_t> Lines;
};

// Numbers as a list; an empty list is left out when asked.
struct LinesCodec {
  // FieldWriter::Custom detects this method at compile time and asks it before applying
  // kOmitEmpty.
  bool Empty(const std::vector<int64_t>& v) const { return v.empty(); }
  void Write(Writer& w, const std::vector<int64_t>& v) const {
    w.BeginArray();
    for (int64_t n : v) w.Int(n);
    w.EndArray();
  }
  Result<> Read(const Record& r, std::string_view key, std::vector<int64_t>& out) const {
    const nlohmann::json* v = r.Find(key);
    if (!v) return Ok();
    if (!v->is_array()) return Fail(r.Mismatch(*v, key, "[]int"));
    // Elements are appended, so the target has to start empty for an exact read, as a fresh
    // Optionals does.
    for (const auto& e : *v) out.push_back(e.get<int64_t>());
    return Ok();
  }
};

struct OptionalsFields {
  template <class V, class M>
  void operator()(V& v, M& m) const {
    v.OptBool("ready", m.Ready);
    v.OptInt("code", m.Code, "int64");
    v.Custom("lines", m.Lines, LinesCodec{}, kOmitEmpty);
  }
};

TEST(FieldsTest, OptionalsAreWrittenWhenSetAndCustomValuesKeepTheirOmitRule) {
  auto write = [](const Optionals& o) {
    Writer w;
    FieldWriter(w).Record(o, OptionalsFields{});
    return std::move(w).Finish().value();
  };
  EXPECT_EQ(write(Optionals{}), "{}");
  // False and 0 are set values here, so both are written; only an unset optional is left out.
  const std::string text = write(Optionals{false, 0, {3, 4}});
  EXPECT_EQ(text, R"({"ready":false,"code":0,"lines":[3,4]})");

  nlohmann::json doc = Decode(text).value();
  Optionals back;
  ASSERT_TRUE(FieldReader(Record(&doc, "Optionals")).Fill(back, OptionalsFields{}));
  EXPECT_EQ(back.Ready, std::optional<bool>(false));
  EXPECT_EQ(back.Code, std::optional<int64_t>(0));
  EXPECT_EQ(back.Lines, (std::vector<int64_t>{3, 4}));

  nlohmann::json bad = Decode(R"({"code":"1"})").value();
  // Reusing back is harmless: "code" fails, and the reader then skips "lines", so no numbers are
  // appended.
  auto r = FieldReader(Record(&bad, "Optionals")).Fill(back, OptionalsFields{});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "json: cannot unmarshal string into Go struct field Optionals.code of type int64");

  // Keys come from the list alone: a default Optionals writes "{}" but still yields three keys.
  // Nested records add their own key, not those of their members.
  EXPECT_EQ(FieldKeys::Of<Optionals>(OptionalsFields{}), (std::vector<std::string_view>{"ready", "code", "lines"}));
  EXPECT_EQ(FieldKeys::Of<Outer>(OuterFields{}),
            (std::vector<std::string_view>{"id", "note", "flag", "small", "big", "ratio", "at", "tags", "labels", "one", "many"}));
}

}  // namespace
}  // namespace qm::json
