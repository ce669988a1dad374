/*
 * Checks the text-level TOML editor on small inputs, mostly as tables of rows that one loop runs.
 * The first two tests cover reading: a text is cut into line spans, and those spans go on to the
 * checks of structural lines, value ends and comments. The edit tests hand over a whole text and
 * compare the whole text that comes back, so a stray blank line or a lost comment fails a row.
 * Scanner state is changed in place by the call, so a check either starts with a fresh one or
 * reuses it on purpose to follow a string over lines.
 */
#include "config/toml_assignment.h"

#include <gtest/gtest.h>

namespace qm::config {
namespace {

TEST(TOMLLines, SpansScannerAndValueEnds) {
  EXPECT_TRUE(tomlLineSpans("").empty());
  auto spans = tomlLineSpans("a\r\nb\n");
  // Stops the test on a wrong count, since the indexing below would run past the vector.
  ASSERT_EQ(spans.size(), 2u);
  EXPECT_EQ(spans[0].text, "a\r\n");
  // "a\r\n" takes bytes 0 to 2, so the second line starts at 3.
  EXPECT_EQ(spans[1].start, 3u);

  // Quote runs: 1 opens a string, 2 or 6 are empty strings, 3 to 5 open a
  // multi-line string; a "#" inside a string is no comment.
  struct Case {
    std::string line;
    // Byte offset of the "#" that opens the comment, or -1. In the first row the "#" at 7 is
    // inside the string, so the one at 12 counts.
    long comment;
    // State after the line. The escaped quote leaves its string open, hence Basic; between single
    // quotes a backslash escapes nothing, so the last row closes.
    TOMLScanMode end;
  };
  const std::vector<Case> cases = {
      {"a = \"x # y\" # c", 12, TOMLScanMode::Outside},
      {"a = '' # c", 7, TOMLScanMode::Outside},
      {"a = \"\"\"\"\"\" # c", 11, TOMLScanMode::Outside},
      {"a = \"\"\"x # y", -1, TOMLScanMode::MultiBasic},
      {"a = '''x", -1, TOMLScanMode::MultiLiteral},
      {"a = \"x\\\" # y", -1, TOMLScanMode::Basic},
      {"a = 'x\\' # y", 9, TOMLScanMode::Outside},
  };
  for (const Case& c : cases) {
    // A fresh state for each row, or a string left open by one row would swallow the next.
    TOMLScanState st;
    EXPECT_EQ(scanTOMLLine(c.line, st), c.comment) << c.line;
    EXPECT_EQ(st.mode, c.end) << c.line;
  }
  // A multi-line basic string closes at a run of three or more quotes, not
  // at an escaped one.
  TOMLScanState st;
  // Set by hand as if an earlier line had opened the string. The backslash takes the first of the
  // three quotes, and the two left are too few to close.
  st.mode = TOMLScanMode::MultiBasic;
  scanTOMLLine("x \\\"\"\" still", st);
  EXPECT_EQ(st.mode, TOMLScanMode::MultiBasic);
  // Continues with the same state: of the four quotes one is content and three close.
  scanTOMLLine("end\"\"\"\" # c", st);
  EXPECT_EQ(st.mode, TOMLScanMode::Outside);

  const std::string text = "a = [\n  \"]\", # ]\n  [1, 2],\n]\nb = [1]\nc = 1\n";
  auto lines = tomlLineSpans(text);
  EXPECT_EQ(tomlValueEndSpan(lines, 0), 3u);
  EXPECT_EQ(tomlValueEndSpan(lines, 4), 4u);
  EXPECT_EQ(tomlValueEndSpan(lines, 5), 5u);
  EXPECT_EQ(tomlValueEndSpan(tomlLineSpans("a = [\n1,\n"), 0), 0u) << "an unclosed array ends at its own line";
  // The blanks kept are the line's indentation; the quoted entry before the comment is dropped.
  EXPECT_EQ(tomlCommentsInSpans(lines, 0, 3), std::vector<std::string>{"  # ]"});
  EXPECT_EQ(tomlInlineComment("x = 1 # note\r\n"), "# note");

  auto mask = tomlStructuralLineMask(tomlLineSpans("p = \"\"\"\n[agent]\n\"\"\"\n[agent]\n"));
  // The line with the closing quotes is false too, because it begins inside the string.
  EXPECT_EQ(mask, (std::vector<bool>{true, false, false, true}));
  // Values that span lines: arrays, inline tables holding them and
  // multi-line strings of both kinds, whatever their lines look like; a
  // line-ending backslash escapes the line break, not the next line's quote.
  struct Span {
    std::string text;
    size_t last;
    std::vector<bool> structural;
  };
  const std::vector<Span> valueSpans = {
      {"s = \"\"\"\n[agent]\nx = 1\n\"\"\"\n[b]\n", 3, {true, false, false, false, true}},
      {"s = '''\n[agent]\n'''\n[b]\n", 2, {true, false, false, true}},
      {"s = \"\"\"one \\\n\"\"\"\n[b]\n", 1, {true, false, true}},
      {"s = \"\"\"one \\  \r\n\"\"\"\r\n[b]\r\n", 1, {true, false, true}},
      {"s = \"\"\"C:\\\\\"\"\"\n[b]\n", 0, {true, true}},
      {"t = { a = [\n1,\n], b = 2 }\n[b]\n", 2, {true, true, true, true}},
      {"a.b = \"\"\"\nx\n\"\"\"\n", 2, {true, false, false}},
      {"s = \"\"\"\nnever closes\n", 0, {true, false}},
  };
  for (const Span& c : valueSpans) {
    auto ls = tomlLineSpans(c.text);
    EXPECT_EQ(tomlValueEndSpan(ls, 0), c.last) << c.text;
    EXPECT_EQ(tomlStructuralLineMask(ls), c.structural) << c.text;
  }

  // Key paths as the reader takes them: quoted parts keep their dots.
  EXPECT_EQ(tomlHeaderPath("lsp.servers.\"my.server\""), (std::vector<std::string>{"lsp", "servers", "my.server"}));
  EXPECT_EQ(tomlHeaderPath(" a . 'b c' "), (std::vector<std::string>{"a", "b c"}));
  // An open quote or an empty part gives no path at all, not the parts read so far.
  EXPECT_EQ(tomlHeaderPath("a.\"b"), std::nullopt);
  EXPECT_EQ(tomlHeaderPath("a..b"), std::nullopt);
  TOMLKeyPath dotted = tomlAssignmentPath("  house.\"x.y\" = 1");
  ASSERT_TRUE(dotted.ok);
  EXPECT_EQ(dotted.parts, (std::vector<std::string>{"house", "x.y"}));
  // Two blanks put house at 2, its dot is at 7, and the quoted part starts at 8, counted from its
  // quote.
  EXPECT_EQ(dotted.starts, (std::vector<size_t>{2, 8}));
  EXPECT_FALSE(tomlAssignmentPath("[agent]").ok);
  EXPECT_FALSE(tomlAssignmentPath("# a = 1").ok);
}


TEST(TOMLLines, HeadersKeysAndAssignments) {
  struct Header {
    std::string line;
    std::string name;
    bool array;
  };
  for (const Header& h : std::vector<Header>{{"[ desktop ]  # note", "desktop", false},
                                             {"[[plugins]]", "plugins", true},
                                             {"[a.b]", "a.b", false},
                                             {"[\"q\"]", "\"q\"", false},
                                             {"[]", "", false},
                                             {"# [x]", "", false},
                                             {"x = [1]", "", false}}) {
    TOMLHeader got = tomlEditSectionHeader(h.line);
    // An empty name in a row means no header, so "[]" must be refused just like a comment or an
    // assignment.
    EXPECT_EQ(got.isHeader, !h.name.empty()) << h.line;
    EXPECT_EQ(got.name, h.name) << h.line;
    EXPECT_EQ(got.isArray, h.array) << h.line;
  }
  // Key lines: the cut at "#" applies inside quotes too; dotted keys are none.
  EXPECT_EQ(tomlKeyValue("k = \"a#b\"").value, "\"a");
  EXPECT_FALSE(tomlKeyValue("a.b = 1").ok);
  EXPECT_FALSE(tomlKeyValue("# a = 1").ok);
  // The quotes stay on the key here, whereas tomlAssignmentKey below strips them and decodes
  // escapes; the two keys are not interchangeable.
  EXPECT_EQ(tomlKeyValue("\"q\" = 1").key, "\"q\"");

  struct Assign {
    std::string line;
    std::string key;
    bool ok;
  };
  for (const Assign& a : std::vector<Assign>{{"\"a.b\" = 1", "", false},
                                             {"'a b' = 1", "a b", true},
                                             {"key=1", "key", true},
                                             {"= 1", "", false},
                                             {"\"t\\u0069er\" = 1", "tier", true},
                                             {"\"bad\\q\" = 1", "", false},
                                             {"\"x#\" = 1", "x#", true},
                                             {"a.b = 1", "", false}}) {
    TOMLAssignment got = tomlAssignmentKey(a.line);
    EXPECT_EQ(got.ok, a.ok) << a.line;
    EXPECT_EQ(got.key, a.key) << a.line;
  }
  EXPECT_FALSE(isTOMLKeyAssignment("# tier = 1", "tier"));

  // The same name three times: a table with bash, an array entry with x, and a second table with
  // net.
  const std::string text = "top = 1\n[sandbox]\nbash = 'enforce'\n[[sandbox]]\nx = 1\n[sandbox]\nnet = true\n";
  EXPECT_TRUE(tomlStringLiteralEquals(tomlSectionKeyValue(text, "sandbox", "bash").value, "enforce"));
  EXPECT_EQ(tomlSectionKeyValue(text, "sandbox", "net").value, "true") << "every table of the name is searched";
  EXPECT_FALSE(tomlSectionKeyValue(text, "sandbox", "x").found) << "an array entry is no table";
  EXPECT_TRUE(tomlStringLiteralEquals("enforce", "enforce"));
  // The opening and closing quote must be of the same kind.
  EXPECT_FALSE(tomlStringLiteralEquals("\"enforce'", "enforce"));
  EXPECT_TRUE(tomlBodyHasTopLevelKey(text, "top"));
  EXPECT_FALSE(tomlBodyHasTopLevelKey(text, "bash"));
  EXPECT_TRUE(tomlBodyHasSection(text, "sandbox"));
}

TEST(TOMLEdits, UpsertSectionKey) {
  struct Case {
    std::string name;
    std::string text;
    std::string want;
  };
  // In the first row the old value covers five lines; its inner comment moves above the new line,
  // indentation included. A comment on a one-line value stays behind the new value instead. For
  // the missing section, the three breaks at the end of the text become two, which leaves one
  // blank line.
  const std::vector<Case> cases = {
      {"multi-line value keeps its comments",
       "[permissions]\nallow = [\n  \"a\", # why\n  \"b\",\n  \"c\",\n]\nmode = \"ask\"\n",
       "[permissions]\n  # why\nallow = [\"x\"]\nmode = \"ask\"\n"},
      {"one-line value keeps its trailing comment", "[permissions]\nallow = [] # mine\n",
       "[permissions]\nallow = [\"x\"] # mine\n"},
      {"missing key before the next header, after its blank line", "[permissions]\nmode = \"ask\"\n\n[other]\n",
       "[permissions]\nmode = \"ask\"\n\nallow = [\"x\"]\n[other]\n"},
      {"last line without a break is ended first", "[permissions]\nmode = \"ask\"",
       "[permissions]\nmode = \"ask\"\nallow = [\"x\"]\n"},
      {"missing section appended after one blank line", "a = 1\n\n\n", "a = 1\n\n[permissions]\nallow = [\"x\"]\n"},
      {"a header inside a multi-line string is passed over",
       "s = \"\"\"\n[permissions]\n\"\"\"\n[permissions]\nallow = []\n",
       "s = \"\"\"\n[permissions]\n\"\"\"\n[permissions]\nallow = [\"x\"]\n"},
      {"a sub-table is another section", "[permissions]\n[permissions.x]\nallow = 1\n",
       "[permissions]\nallow = [\"x\"]\n[permissions.x]\nallow = 1\n"},
  };
  for (const Case& c : cases) {
    // The new line brings its own line break, so a kept trailing comment has to land before that
    // break.
    EXPECT_EQ(upsertTOMLSectionKey(c.text, "permissions", "allow", "allow = [\"x\"]\n"), c.want) << c.name;
  }
}

TEST(TOMLEdits, ReplaceAndRemove) {
  // An array block runs over its entries and sub-tables; a table block ends
  // at any header, so its sub-tables stay.
  const std::string arrays = "[[plugins]]\nname = \"a\"\n[plugins.env]\nX = \"1\"\n[[plugins]]\nname = \"b\"\n[agent]\n";
  // Both entries and [plugins.env] give way to one block, whose three trailing breaks shrink to
  // one.
  EXPECT_EQ(replaceTOMLSection(arrays, "plugins", "[[plugins]]\nname = \"c\"\n\n\n"),
            "[[plugins]]\nname = \"c\"\n[agent]\n");
  EXPECT_EQ(replaceTOMLSection("[agent]\nx = 1\n[agent.sub]\ny = 2\n", "agent", "[agent]\nz = 3\n"),
            "[agent]\nz = 3\n[agent.sub]\ny = 2\n");
  EXPECT_EQ(replaceTOMLSection("a = 1\n", "agent", "[agent]\n"), "a = 1\n\n[agent]\n");

  EXPECT_EQ(removeTOMLSection(arrays, "plugins"), "\n[agent]\n") << "a block at the start leaves an empty line";
  // Unlike replacing a table, removing one takes its sub-tables and the blank line before it.
  // [sandboxes] stays, as a shared prefix without a dot is another name.
  EXPECT_EQ(removeTOMLSection("a = 1\n\n[sandbox]\nx = 1\n[sandbox.x]\ny = 1\n[sandboxes]\nz = 1\n", "sandbox"),
            "a = 1\n[sandboxes]\nz = 1\n");
  EXPECT_EQ(removeTOMLSection("a = 1\n", "sandbox"), "a = 1\n");

  EXPECT_EQ(removeTOMLSectionKey("a = 1\n\n[sandbox]\n# why\nbash = \"enforce\"\n[next]\n", "sandbox", "bash"),
            "a = 1\n[next]\n")
      << "a section left with comments only goes whole";
  // All three lines of the array go, and the key that remains keeps the section.
  EXPECT_EQ(removeTOMLSectionKey("[sandbox]\nbash = [\n 1,\n]\nnetwork = true\n", "sandbox", "bash"),
            "[sandbox]\nnetwork = true\n");
  EXPECT_EQ(removeTOMLSectionKey("[sandbox]\nnetwork = true\n", "sandbox", "bash"), "[sandbox]\nnetwork = true\n");

  // Only the key above the first header is replaced; the a inside [x] is a different key.
  EXPECT_EQ(replaceTOMLTopLevelField("# c\na = 1\n[x]\na = 2\n", "a", "a = 9\n"), "# c\na = 9\n[x]\na = 2\n");
  // A missing key must go before the first header, or it would become part of that table.
  EXPECT_EQ(replaceTOMLTopLevelField("# c\n\n[x]\n", "a", "a = 9\n"), "# c\n\na = 9\n[x]\n");
  EXPECT_EQ(replaceTOMLTopLevelField("a = 1", "b", "b = 2\n"), "a = 1\nb = 2\n");
}

TEST(TOMLEdits, RetiredKeyScannerClosesMultiLineStrings) {
  EXPECT_EQ(advanceTOMLStringState(TOMLStringState::MultiBasic, "x\"\"\" y"), TOMLStringState::Outside);
  // The first run closes the string and the second opens a new one, so the state is the same as
  // before the line.
  EXPECT_EQ(advanceTOMLStringState(TOMLStringState::MultiLiteral, "x''' y = '''"), TOMLStringState::MultiLiteral);
}

}  // namespace
}  // namespace qm::config
