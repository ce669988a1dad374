/*
 * Checks that a streaming JSON writer produces the same text as encoding a whole tree, and that
 * its failures surface at the end. The tests build records through chained calls, then take the
 * text with the local Finish helper, which also fails the test on an error. Tests that expect a
 * failure call the writer's own Finish and inspect the result instead. Compact and indented output
 * are both covered, along with raw text, already encoded text and reuse after a reset.
 */
#include "json/writer.h"

#include <cmath>
#include <optional>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "json/decode.h"

namespace qm::json {
namespace {

using nlohmann::ordered_json;

// A record in the shape ToJSON functions take: fixed field order, some
// fields omitted when empty.
struct Execution {
  std::string kind;
  std::string shell;
  bool supports_and_and = false;
  std::optional<int64_t> exit_code;
  std::string output_tail;
  int64_t duration_ms = 0;
  std::string args;  // raw JSON
};

// Writes one complete object, so it can be called wherever a value may stand, here as elements of
// an open array.
void ToJSON(Writer& w, const Execution& e) {
  w.BeginObject()
      .KeyStringOmitEmpty("kind", e.kind)
      .KeyStringOmitEmpty("shell", e.shell)
      .KeyBool("supportsAndAnd", e.supports_and_and);
  // The optional tells "no exit code" from exit code 0: a present 0 is written, where
  // KeyIntOmitEmpty would have dropped it.
  if (e.exit_code) w.KeyInt("exitCode", *e.exit_code);
  w.KeyStringOmitEmpty("outputTail", e.output_tail)
      .KeyIntOmitEmpty("durationMs", e.duration_ms)
      .KeyRawOmitEmpty("args", e.args)
      .EndObject();
}

std::string Finish(Writer& w) {
  auto r = std::move(w).Finish();
  EXPECT_TRUE(r.has_value()) << r.error().Message();
  // The fallback text lets a failed finish show up as an ordinary mismatch in the caller's
  // comparison.
  return r.value_or("<error>");
}

TEST(Writer, FieldOrderAndOmitEmpty) {
  Writer w;
  w.BeginArray();
  // With everything empty only supportsAndAnd remains, because KeyBool writes false where the
  // OmitEmpty form would not.
  ToJSON(w, Execution{});
  ToJSON(w, Execution{"shell", "bash", true, 0, "<done>", 1500, "{\"cmd\": \"ls\"}"});
  w.EndArray();
  EXPECT_EQ(Finish(w), R"([{"supportsAndAnd":false},{"kind":"shell","shell":"bash","supportsAndAnd":true,"exitCode":0,)"
                       R"("outputTail":"\u003cdone\u003e","durationMs":1500,"args":{"cmd":"ls"}}])");
}

TEST(Writer, OmitEmptyHelpers) {
  Writer w;
  // Negative zero compares equal to 0, so "d" is left out. The value of "kept" is the largest
  // uint64_t, which the signed KeyInt could not carry.
  w.BeginObject()
      .KeyStringOmitEmpty("s", "")
      .KeyIntOmitEmpty("i", 0)
      .KeyUintOmitEmpty("u", 0)
      .KeyDoubleOmitEmpty("d", -0.0)
      .KeyBoolOmitEmpty("b", false)
      .KeyRawOmitEmpty("r", "")
      .KeyUint("kept", 18446744073709551615ull)
      .KeyDoubleOmitEmpty("x", 0.5)
      .EndObject();
  EXPECT_EQ(Finish(w), R"({"kept":18446744073709551615,"x":0.5})");
}

TEST(Writer, MatchesTreeEncodingIndented) {
  // An ordered_json keeps insertion order, which a byte-for-byte comparison with the writer's
  // output needs.
  ordered_json tree = {{"role", "assistant"},
                       {"content", "a<b"},
                       {"tool_calls", ordered_json::array({{{"id", "c1"}, {"n", 1.25}}})},
                       {"empty", ordered_json::array()},
                       {"meta", ordered_json::object()}};
  for (const EncodeOptions& opts :
       {EncodeOptions{}, FileOptions(), EncodeOptions{.escape_html = false, .prefix = "#", .indent = "\t"}}) {
    Writer w(opts);
    w.BeginObject().KeyString("role", "assistant").KeyString("content", "a<b");
    w.Key("tool_calls").BeginArray().BeginObject().KeyString("id", "c1").KeyDouble("n", 1.25).EndObject().EndArray();
    w.Key("empty").BeginArray().EndArray();
    // Mixes a tree value into streamed output; the empty object must come out as it does inside
    // the full tree.
    w.Key("meta").Value(ordered_json::object());
    w.EndObject();
    EXPECT_EQ(Finish(w), Encode(tree, opts).value());
  }
}

TEST(Writer, RawInsideIndentedOutput) {
  Writer w(FileOptions());
  w.BeginObject().KeyRaw("a", "[1,{\"b\":[]}]").Key("c").Raw("").EndObject();
  EXPECT_EQ(Finish(w), "{\n  \"a\": [\n    1,\n    {\n      \"b\": []\n    }\n  ],\n  \"c\": null\n}\n");
}

// An encoded text goes in as it stands, exactly as its raw form would come
// out of compact output, and is indented like raw text in indented output.
TEST(Writer, EncodedTextIsSplicedAsRawWouldBeWritten) {
  Writer inner;
  // The inner writer is compact, so the space in args is already gone and "<&>" already escaped
  // before the text is spliced.
  inner.BeginObject().KeyString("content", std::string(300, 'x') + "<&>").KeyRaw("args", "{\"a\": [1, 2]}").EndObject();
  const std::string encoded = Finish(inner);
  for (const EncodeOptions& opts : {EncodeOptions{}, FileOptions()}) {
    Writer spliced(opts), checked(opts);
    spliced.BeginArray().Int(1).Encoded(encoded).Encoded("").EndArray();
    checked.BeginArray().Int(1).Raw(encoded).Raw("").EndArray();
    EXPECT_EQ(Finish(spliced), Finish(checked));
  }
}

TEST(Writer, FirstErrorSticks) {
  Writer w;
  // Both values are bad; the message must be the NaN one, since it came first.
  w.BeginObject().KeyDouble("a", NAN).KeyRaw("b", "{").EndObject();
  auto r = std::move(w).Finish();
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().Message(), "json: unsupported value: NaN");

  Writer raw;
  raw.BeginArray().Int(1).Raw("[1 2]").EndArray();
  // The comma written ahead of the raw value goes too, and EndArray adds no bracket after the
  // error.
  EXPECT_EQ(raw.View(), "[1");  // the partial raw text is taken back
  auto rr = std::move(raw).Finish();
  ASSERT_FALSE(rr.has_value());
  EXPECT_EQ(rr.error().Message(),
            "json: error calling MarshalJSON for type json.RawMessage: invalid character '2' after array element");
  ASSERT_NE(As<SyntaxError>(rr.error()), nullptr);
  // The offset counts bytes up to and including the bad one: '[', '1', space, '2' makes 4.
  EXPECT_EQ(As<SyntaxError>(rr.error())->offset, 4);
}

// The cases are a key in an array, a value without a key, an unclosed object, two top-level values
// and no value at all.
TEST(Writer, MisuseReported) {
  {
    Writer w;
    w.BeginArray().Key("k");
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
  {
    Writer w;
    w.BeginObject().String("no key");
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
  {
    Writer w;
    w.BeginObject();
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
  {
    Writer w;
    w.Int(1).Int(2);
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
  {
    Writer w;
    EXPECT_FALSE(std::move(w).Finish().has_value());
  }
}

TEST(Writer, ResetReuses) {
  Writer w(EncodeOptions{.trailing_newline = true});
  w.BeginObject().KeyString("a", "1").EndObject();
  // The trailing newline is added by Finish, so View doesn't show it even with the option on.
  EXPECT_EQ(w.View(), R"({"a":"1"})");
  w.Reset();
  w.String("x");
  EXPECT_EQ(Finish(w), "\"x\"\n");
}

}  // namespace
}  // namespace qm::json
