/*
 * Pins down how headers are recognised, flattened, bounded and decoded. Table cases drive the
 * lenient Split, and a small record type stands in as the destination for Decode. Hostile input
 * goes through both, because Split must hide the failure and still return the body while Decode
 * must report it. Exact messages are compared where this library words them, and only prefixes
 * where yaml-cpp does.
 */
#include "frontmatter/frontmatter.h"

#include <gtest/gtest.h>
#include <yaml-cpp/yaml.h>

#include <array>

namespace qm::frontmatter {
namespace {

using Fields = std::map<std::string, std::string>;

// Each case checks fields and body together. The two cases without a valid pair of markers get the
// whole text back, whereas a header that is found but empty or unreadable is still cut from the
// body.
TEST(Split, HeaderRecognition) {
  struct Case {
    std::string in;
    Fields fields;
    std::string body;
  } cases[] = {
      {"---\nname: x\n---\nbody\n", {{"name", "x"}}, "body\n"},
      {"  ---  \nname: x\n --- \nbody", {{"name", "x"}}, "body"},  // blanks around markers
      {"---\r\nname: x\r\n---\r\nline1\r\nline2\r\n", {{"name", "x"}}, "line1\nline2\n"},
      {"---\nname: x\nno closing\n", {}, "---\nname: x\nno closing\n"},  // no closing marker
      {"text\n---\nname: x\n---\n", {}, "text\n---\nname: x\n---\n"},    // not on the first line
      {"---\n---\nbody", {}, "body"},                                    // empty header
      {"---\n\n  \n---\nbody", {}, "body"},                              // blank header
      {"---\n- a\n- b\n---\nbody", {}, "body"},                          // root is no mapping
      {"---\nname: [unclosed\n---\nbody", {}, "body"},                   // unreadable YAML
      {"---\nname: x\n---", {{"name", "x"}}, ""},
  };
  for (const auto& c : cases) {
    SplitResult r = Split(c.in);
    EXPECT_EQ(r.fields, c.fields) << c.in;
    EXPECT_EQ(r.body, c.body) << c.in;
  }
}

TEST(Split, Values) {
  const std::string doc =
      "---\n"
      "Name: first\n"
      "name: second\n"
      "tags: [a, '', b]\n"
      "argument-hint: [file, mode]\n"
      "empty-list: ['', ' ']\n"
      "mixed: [x, {k: v}, [y], z]\n"
      "metadata:\n"
      "  author: z\n"
      "  deeper:\n"
      "    level: 3\n"
      "description: '  padded  '\n"
      "blank: ''\n"
      "nothing:\n"
      "block: |\n"
      "  line one\n"
      "  line two\n"
      "---\n";
  // Missing keys matter as much as present ones: empty-list, blank and nothing have no text to
  // store, and metadata and deeper vanish because only their contents are kept. In mixed, the
  // inner mapping and sequence are skipped, leaving "x, z". The block scalar loses its final line
  // end to trimming.
  Fields want = {
      {"name", "second"}, {"tags", "a, b"}, {"argument-hint", "[file, mode]"}, {"mixed", "x, z"},
      {"author", "z"},    {"level", "3"},   {"description", "padded"},         {"block", "line one\nline two"},
  };
  EXPECT_EQ(Split(doc).fields, want);
}

// Each field is assigned only if its key is present, so absent keys keep the earlier value. The
// as<> conversions throw on a value of the wrong shape, which is how the tests reach Decode's
// handling of exceptions from a record.
struct Skill : Record {
  std::string name, description;
  std::vector<std::string> tags;

  std::span<const std::string_view> KnownFields() const override {
    static constexpr std::array<std::string_view, 3> kFields = {"name", "description", "tags"};
    return kFields;
  }
  std::string_view TypeName() const override { return "Skill"; }
  Result<> FromYAML(const YAML::Node& root) override {
    if (root["name"]) name = root["name"].as<std::string>();
    if (root["description"]) description = root["description"].as<std::string>();
    if (root["tags"]) tags = root["tags"].as<std::vector<std::string>>();
    return Ok();
  }
};

TEST(Split, BoundsHostileHeaders) {
  // Billion laughs: each level repeats the one below ten times.
  std::string laughs = "---\na: &a [x, x, x, x, x, x, x, x, x, x]\n";
  // Adds the lines b to j, each a list of ten aliases to the line before. Sizes run 11 for a, 111
  // for b and 1111 for c, so the limit of 10000 is already passed within d, at its eighth alias.
  char prev = 'a';
  for (char c = 'b'; c <= 'j'; ++c) {
    laughs += std::string(1, c) + ": &" + c + " [";
    for (int i = 0; i < 10; ++i) laughs += std::string(i ? ", *" : "*") + prev;
    laughs += "]\n";
    prev = c;
  }
  // A plain pair after the refused part shows that nothing of such a header is kept, not even what
  // would be readable alone.
  laughs += "name: kept?\n---\nbody";
  SplitResult r = Split(laughs);
  EXPECT_TRUE(r.fields.empty());
  EXPECT_EQ(r.body, "body");
  Skill s;
  auto d = Decode(laughs, s, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "yaml: document contains excessive aliasing");

  // A mapping that contains itself through an alias.
  EXPECT_TRUE(Split("---\nm: &m {self: *m, name: x}\n---\n").fields.empty());

  // Deep nesting is refused, shallow nesting read.
  const std::string deep = "---\nk: " + std::string(500, '[') + std::string(500, ']') + "\n---\n";
  // The root mapping takes one of the 64 levels, so the 64th bracket is the one refused, long
  // before the 500 are opened.
  EXPECT_TRUE(Split(deep).fields.empty());
  d = Decode(deep, s, false);
  ASSERT_FALSE(d);
  EXPECT_EQ(d.error().Message(), "yaml: exceeded max depth of 64");
  // Here k is within the bounds but still missing from the fields, since its only item is another
  // sequence and has no scalar text.
  EXPECT_EQ(Split("---\nk: [[[x]]]\nname: y\n---\n").fields, (Fields{{"name", "y"}}));

  // Small anchors and aliases still work.
  EXPECT_EQ(Split("---\nbase: &b shared\nname: *b\n---\n").fields, (Fields{{"base", "shared"}, {"name", "shared"}}));
}

TEST(Decode, Record) {
  Skill s;
  auto body = Decode("---\nname: lint\ndescription: Runs lint\ntags: [a, b]\n---\nRun it.\n", s, true);
  ASSERT_TRUE(body) << body.error().Message();
  EXPECT_EQ(*body, "Run it.\n");
  EXPECT_EQ(s.name, "lint");
  EXPECT_EQ(s.tags, (std::vector<std::string>{"a", "b"}));

  // No header: destination untouched, body is the text.
  Skill untouched;
  untouched.name = "keep";
  body = Decode("plain text", untouched, true);
  ASSERT_TRUE(body);
  EXPECT_EQ(*body, "plain text");
  EXPECT_EQ(untouched.name, "keep");
}

TEST(Decode, Errors) {
  Skill s;
  auto r = Decode("---\nname: x\nextra: 1\nother: 2\n---\n", s, true);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "yaml: unmarshal errors:\n  line 2: field extra not found in type Skill\n"
            "  line 3: field other not found in type Skill");
  EXPECT_TRUE(Decode("---\nname: x\nextra: 1\n---\n", s, false));  // lenient

  r = Decode("---\nname: [unclosed\n---\n", s, false);
  ASSERT_FALSE(r);
  // The rest of the message is yaml-cpp's own wording, so only the prefix with a line number is
  // checked.
  EXPECT_EQ(r.error().Message().rfind("yaml: line ", 0), 0u) << r.error().Message();

  r = Decode("---\ntags: {not: list}\n---\n", s, false);  // conversion failure from the record
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message().rfind("yaml: ", 0), 0u);

  // A lone scalar is valid YAML, so loading succeeds and the error comes from the check that the
  // root is a mapping.
  r = Decode("---\njust a string\n---\n", s, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "yaml: unmarshal errors:\n  line 1: cannot unmarshal !!str `just a string` into Skill");

  // The alias is met while the list anchored as m is still open, so it is refused as a cycle
  // rather than for its size, and the message gives the anchor's name instead of its number.
  r = Decode("---\nm: &m [*m]\n---\n", s, false);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "yaml: anchor 'm' value contains itself");
}

}  // namespace
}  // namespace qm::frontmatter
