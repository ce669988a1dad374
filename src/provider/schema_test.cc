#include "provider/schema.h"

#include <gtest/gtest.h>

#include "provider/decision_receipt.h"

namespace qm::provider {
namespace {

constexpr const char* kEmpty = R"({"properties":{},"type":"object"})";

TEST(CanonicalizeSchemaTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  const Case cases[] = {
      {"", kEmpty},
      {"null", kEmpty},
      {"{}", kEmpty},
      {R"({"type":"object"})", kEmpty},
      {R"({"type":"string"})", R"({"type":"string"})"},
      // a list of types gets no properties
      {R"({"type":["object","null"]})", R"({"type":["object","null"]})"},
      {R"({"required":["b","a","a"]})", R"({"properties":{},"required":["a","a","b"],"type":"object"})"},
      {R"({"required":"x","type":"object"})", kEmpty},
      {R"({"dependentRequired":{"x":["z","y"],"w":"v"}})",
       R"({"dependentRequired":{"x":["y","z"]},"properties":{},"type":"object"})"},
      {R"({"dependentRequired":["a"]})", kEmpty},
      // keys sorted at every level, property names kept as they are
      {R"({"type":"object","properties":{"b":{"type":"string"},"a":{"type":"integer"}}})",
       R"({"properties":{"a":{"type":"integer"},"b":{"type":"string"}},"type":"object"})"},
      // a property may be called "required": it is a schema, not a keyword
      {R"({"properties":{"required":{"type":"boolean"}}})",
       R"({"properties":{"required":{"type":"boolean"}},"type":"object"})"},
      // objects under default are schemas too and lose a non-list "required"
      {R"({"properties":{"p":{"default":{"required":true,"z":1,"a":2}}}})",
       R"({"properties":{"p":{"default":{"a":2,"z":1}}},"type":"object"})"},
      // numbers as doubles in shortest form
      {R"({"type":"integer","minimum":1.0,"maximum":1e2,"multipleOf":0.50})",
       R"({"maximum":100,"minimum":1,"multipleOf":0.5,"type":"integer"})"},
      {R"({"type":"integer","maximum":12345678901234567890})",
       R"({"maximum":12345678901234567000,"type":"integer"})"},
      // HTML-sensitive characters escaped
      {R"({"type":"string","description":"a<b>&c"})", R"({"description":"a\u003cb\u003e\u0026c","type":"string"})"},
      // required lists sort by their JSON text (quoted texts before numbers), stably
      {R"({"required":["b",1,"a",{"y":1,"x":2}]})",
       R"({"properties":{},"required":["a","b",1,{"x":2,"y":1}],"type":"object"})"},
      // nested lists and named sub-schema maps
      {R"({"$defs":{"z":{"required":["d","c"]},"y":3},"items":[{"required":["b","a"]}]})",
       R"({"$defs":{"y":3,"z":{"required":["c","d"]}},"items":[{"required":["a","b"]}],"properties":{},"type":"object"})"},
      // a root that is not an object stays as it is
      {R"([3,1])", R"([3,1])"},
      {R"("text")", R"("text")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(CanonicalizeSchema(c.in), c.want) << c.in;
  }
}

TEST(CanonicalizeSchemaTest, UndecodableInputIsReturnedByteForByte) {
  for (std::string_view in : {"not json", "{\"type\":", "{} {}", " ", "{\"a\":1e999}"}) {
    EXPECT_EQ(CanonicalizeSchema(in), in) << in;
  }
}

TEST(CanonicalizeSchemaTest, EqualSchemasGiveEqualBytes) {
  std::string a = CanonicalizeSchema(R"({"properties":{"x":{"type":"string"},"n":{"type":"number"}},
      "required":["x","n"], "type":"object"})");
  std::string b = CanonicalizeSchema(R"({"type":"object","required":["n","x"],
      "properties":{"n":{"type":"number"},"x":{"type":"string"}}})");
  EXPECT_EQ(a, b);
  EXPECT_EQ(CanonicalizeSchema(a), a);
}

TEST(ProviderJSONTest, DecisionReceiptAndToolSchema) {
  EXPECT_EQ(ToJSON(DecisionReceipt{}), R"({"outcome":""})");
  EXPECT_EQ(ToJSON(DecisionReceipt{"d1", "tool", "bash", "ls <x>", "allow"}),
            R"({"id":"d1","kind":"tool","tool":"bash","subject":"ls \u003cx\u003e","outcome":"allow"})");

  json::Writer w;
  WriteJSON(w, ToolSchema{"read_file", "Reads.", R"({"type": "object"})"});
  EXPECT_EQ(std::move(w).Finish().value(),
            R"({"name":"read_file","description":"Reads.","parameters":{"type":"object"}})");
}

}  // namespace
}  // namespace qm::provider
