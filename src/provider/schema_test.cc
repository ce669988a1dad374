/*
 * Checks the tool-schema functions and the annotation of provider refusals by feeding them literal
 * JSON and comparing the result, mostly as whole strings. Key order, escaping and much of the
 * message wording are therefore pinned: changing any of them fails a case here. Most tests loop
 * over a local table and print the input on failure, so a broken case is found by its text. There
 * is no fixture and no shared mutable state, so the tests can run in any order.
 */
#include "provider/schema.h"

#include <gtest/gtest.h>

#include "provider/test_print.h"

#include "provider/decision_receipt.h"
#include "provider/errors.h"

namespace qm::provider {
namespace {

// What a schema with nothing usable in it turns into: the root gains an empty "properties" and the
// type "object". Empty text and null count as such a schema.
constexpr const char* kEmpty = R"({"properties":{},"type":"object"})";

// The root is completed only where its type is absent or exactly "object"; "string", "integer" and
// a list of types gain nothing.
TEST(CanonicalizeSchemaTest, Cases) {
  struct Case {
    const char* in;
    const char* want;
  };
  // A malformed name list is dropped, not reported: "required":"x" vanishes, and in
  // "dependentRequired" the member "w":"v" goes while "x" keeps its sorted list. Repeats survive
  // the sort, so b, a, a becomes a, a, b.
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
      {R"({"type":"integer","maximum":12345678901234567890})", R"({"maximum":12345678901234567000,"type":"integer"})"},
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

// Covers plain text, a cut object, two values in a row, a lone space and a number beyond the range
// of a double. The space matters: unlike empty text, it is handed back and not turned into the
// empty object schema.
TEST(CanonicalizeSchemaTest, UndecodableInputIsReturnedByteForByte) {
  for (std::string_view in : {"not json", "{\"type\":", "{} {}", " ", "{\"a\":1e999}"}) {
    EXPECT_EQ(CanonicalizeSchema(in), in) << in;
  }
}

// The two inputs differ in member order, in the order of "required" and in whitespace, none of
// which may reach the canonical text.
TEST(CanonicalizeSchemaTest, EqualSchemasGiveEqualBytes) {
  std::string a = CanonicalizeSchema(R"({"properties":{"x":{"type":"string"},"n":{"type":"number"}},
      "required":["x","n"], "type":"object"})");
  std::string b = CanonicalizeSchema(R"({"type":"object","required":["n","x"],
      "properties":{"n":{"type":"number"},"x":{"type":"string"}}})");
  EXPECT_EQ(a, b);
  // A second pass must change nothing, or text that is already canonical would stop matching
  // itself.
  EXPECT_EQ(CanonicalizeSchema(a), a);
}

TEST(ProviderJSONTest, DecisionReceiptAndToolSchema) {
  // A default receipt still writes "id", "kind" and "outcome" as empty strings but leaves out
  // "tool" and "subject"; the filled one below writes all five.
  EXPECT_EQ(ToJSON(DecisionReceipt{}), R"({"id":"","kind":"","outcome":""})");
  EXPECT_EQ(ToJSON(DecisionReceipt{"d1", "tool", "bash", "ls <x>", "allow"}),
            R"({"id":"d1","kind":"tool","tool":"bash","subject":"ls \u003cx\u003e","outcome":"allow"})");

  // The parameters must come out as a nested object, not as a quoted string. The space after the
  // inner colon is gone in the expected text, so this also pins the compact form.
  json::Writer w;
  WriteJSON(w, ToolSchema{"read_file", "Reads.", R"({"type": "object"})"});
  EXPECT_EQ(std::move(w).Finish().value(),
            R"({"name":"read_file","description":"Reads.","parameters":{"type":"object"}})");
}

}  // namespace
}  // namespace qm::provider

namespace qm::provider {
namespace {

TEST(Draft202012Test, TupleItemsRewrite) {
  // Rewritten text comes back with sorted keys whatever the input order. In the last case
  // "additionalItems" is the string "x", which is no schema, so it disappears together with the
  // empty tuple.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"$schema":"http://json-schema.org/draft-07/schema#","type":"array","items":[{"type":"string"},{"type":"number"}],"additionalItems":false})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","items":false,"prefixItems":[{"type":"string"},{"type":"number"}],"type":"array"})"},
      // a nested tuple raises the root's declared legacy dialect
      {R"({"$schema":"http://json-schema.org/draft-04/schema","type":"object","properties":{"p":{"items":[{"type":"string"}]}}})",
       R"({"$schema":"https://json-schema.org/draft/2020-12/schema","properties":{"p":{"prefixItems":[{"type":"string"}]}},"type":"object"})"},
      // an existing prefixItems wins, the tuple is dropped; no $schema is added
      {R"({"prefixItems":[{"type":"null"}],"items":[{"type":"string"}],"additionalItems":{"type":"integer"}})",
       R"({"items":{"type":"integer"},"prefixItems":[{"type":"null"}]})"},
      // an empty tuple is removed
      {R"({"items":[],"additionalItems":"x"})", R"({})"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(in), want) << in;

  // The first input has a space after its comma that re-encoding would lose, so it shows that the
  // original bytes are returned. A "$schema" outside the known drafts blocks the rewrite even
  // where a tuple is present, at the root and in a nested schema alike.
  for (const char* same :
       {R"({"type":"object", "properties":{}})", R"({"items":{"type":"string"}})",
        R"({"$schema":"https://example.com/dialect","items":[{"type":"string"}]})",
        R"({"properties":{"p":{"$schema":"https://example.com/d","items":[{}]}}})", "not json \"items\"", ""}) {
    EXPECT_EQ(NormalizeLegacyTupleItemsForDraft202012(same), same) << same;
  }
}

// The messages are compared in full. Empty input gives "EOF" and a cut object "unexpected EOF"; a
// null type is reported like a missing one, and a list of types is refused even when it contains
// "object".
TEST(ValidateToolSchemaTest, RootRules) {
  const std::pair<const char*, const char*> cases[] = {
      {R"({"type":"object"} {"type":"object"})", "invalid JSON: multiple values"},
      {R"({"type":"object"} x)", "invalid JSON: invalid character 'x' looking for beginning of value"},
      {R"({"type":"object")", "invalid JSON: unexpected EOF"},
      {"", "invalid JSON: EOF"},
      {R"([{"type":"object"}])", "root must be an object"},
      {R"({})", R"(root schema must declare type "object")"},
      {R"({"type":null})", R"(root schema must declare type "object")"},
      {R"({"type":"string"})", R"(root type must be "object", got "string")"},
      {R"({"type":["object","null"]})", R"(root type must be "object", got ["object","null"])"},
  };
  for (const auto& [in, want] : cases) {
    auto r = ValidateToolSchema(in);
    // ASSERT and not EXPECT: the next line reads the error, which a successful result does not
    // have.
    ASSERT_FALSE(r) << in;
    EXPECT_EQ(r.error().Message(), want) << in;
  }
}

// Some keywords pass in one draft and fail in another: a numeric "exclusiveMaximum" is valid under
// draft 7 and refused under draft 4, where it is a boolean.
TEST(ValidateToolSchemaTest, CompileAcrossDrafts) {
  // Schemas without "$schema" are read as draft 7. In the last one the pointer token a~0b~1c
  // stands for the property named a~b/c.
  const char* valid[] = {
      R"({"type":"object","properties":{"a":{"type":"string","pattern":"^[a-z]+$"}},"required":["a"]})",
      R"({"type":"object","properties":{"n":{"$ref":"#/definitions/n"}},"definitions":{"n":{"type":"integer","minimum":0}}})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","$defs":{"x":{"$anchor":"xa","type":"string"}},"properties":{"x":{"$ref":"#xa"},"t":{"prefixItems":[true]}}})",
      R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","properties":{"v":{"maximum":3,"exclusiveMaximum":true}}})",
      R"({"type":"object","properties":{"v":{"exclusiveMaximum":3,"items":[{"type":"string"}]}},"x-extension":{"anything":1}})",
      R"({"type":"object","properties":{"a~b/c":{"type":"string"}},"additionalProperties":{"$ref":"#/properties/a~0b~1c"}})",
  };
  // The streamed operands are evaluated only when the expectation fails, so error() is not asked
  // of a successful result.
  for (const char* s : valid) EXPECT_TRUE(ValidateToolSchema(s)) << s << ": " << ValidateToolSchema(s).error();

  // A tuple under "items" is refused here for 2020-12 although the list above accepts one under
  // draft 7. Regexes are tried in both places they occur, as a "pattern" value and as a
  // "patternProperties" key.
  const char* invalid[] = {
      R"({"type":"object","properties":{"a":{"type":"strin"}}})",
      R"({"type":"object","properties":{"a":{"pattern":"(unclosed"}}})",
      R"({"type":"object","properties":{"a":{"$ref":"#/definitions/missing"}}})",
      R"({"type":"object","properties":{"a":{"$ref":"https://example.com/schema.json"}}})",
      R"({"type":"object","required":"a"})",
      R"({"type":"object","properties":{"a":{"minLength":-1}}})",
      R"({"type":"object","properties":[]})",
      R"({"type":"object","anyOf":[]})",
      R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","properties":{"v":{"exclusiveMaximum":3}}})",
      R"({"$schema":"http://json-schema.org/draft-04/schema#","type":"object","properties":{"v":true}})",
      R"({"$schema":"https://json-schema.org/draft/2020-12/schema","type":"object","properties":{"t":{"items":[{}]}}})",
      R"({"$schema":"https://example.com/my-dialect","type":"object"})",
      R"({"type":"object","patternProperties":{"([":{}}})",
  };
  for (const char* s : invalid) {
    auto r = ValidateToolSchema(s);
    ASSERT_FALSE(r) << s;
    // The unsupported root "$schema" gives the "load schema: " prefix, the other cases "compile
    // schema: ". What follows the prefix is left open.
    EXPECT_TRUE(r.error().Message().starts_with("compile schema: ") || r.error().Message().starts_with("load schema: "))
        << r.error();
  }
}

TEST(AnnotateToolSchemaErrorTest, NamesTheTool) {
  // The number in a refusal is a zero-based index into this list, so "tool 2" is the third entry
  // and "tool 3" is already out of range.
  std::vector<ToolSchema> tools = {{"read", "", ""}, {"grep", "", ""}, {"mcp__git__log__all", "", ""}};
  auto api = [](int status, const char* body) { return MakeAPIError(APIError{"p", status, body, "", "", ""}); };
  // The words match in any letter case and the APIError is found inside a wrapped error. The
  // expected message lacks "outer", so the result is the annotated APIError itself, without the
  // wrapping.
  Error e = AnnotateToolSchemaError(Wrap(api(400, "Invalid schema for Tool 2 Function parameters"), "outer"), tools);
  EXPECT_EQ(e.Message(),
            "p: status 400: Invalid schema for Tool 2 Function parameters\n"
            "Provider tool 2 maps to Quillmot tool \"mcp__git__log__all\" (MCP server \"git\", tool \"log__all\").");
  e = AnnotateToolSchemaError(api(422, "tool 1 function bad"), tools);
  EXPECT_EQ(As<APIError>(e)->ToolContext, "Provider tool 1 maps to Quillmot tool \"grep\".");

  // One reason each for leaving an error alone: another status, an index past the list, "tools" or
  // "functions" in place of the exact word, and an error that is no APIError.
  for (Error unchanged : {api(500, "tool 1 function"), api(400, "tool 3 function"), api(400, "tools 1 function"),
                          api(400, "tool 1 functions"), Errorf("tool 1 function")}) {
    Error out = AnnotateToolSchemaError(unchanged, tools);
    // Identity is compared and not the message, so a rebuilt error with equal text would fail.
    EXPECT_TRUE(out.SameIdentity(unchanged)) << unchanged;
  }
}

}  // namespace
}  // namespace qm::provider
