/*
 * Checks which edits to a Go test file count as rewriting a test, how witness lines are picked and
 * matched, and how the ledger collects rewritten names. The Go sources are strings, either the
 * shared kOld or short snippets, so nothing is read from disk. Expected values are mostly exact
 * lists and signatures, which also fixes their order and format.
 */
#include "evidence/criteria.h"

#include <gtest/gtest.h>

#include "evidence/ledger.h"

namespace qm::evidence {
namespace {

using path::PathStyle;

// The declarations are chosen for the table below: a method with a test's name, a helper with a
// lower-case name, and tests to alter, delete or move. The cases replace exact pieces of this
// text, tabs included, so a change here can leave them without a match.
constexpr const char* kOld = R"go(package parser

import "testing"

type suite struct{}

// TestA on a suite is a method, never a criterion.
func (s *suite) TestA(t *testing.T) { s.check(t, 1) }

func testHelper(t *testing.T) int { return 1 }

func TestParse(t *testing.T) {
	x := 1
	for i := 0; i < 3; i++ {
		x = x + i
	}
	if got := Parse("a+b"); got != "ab" {
		t.Fatalf("Parse = %q", got)
	}
}

func TestOther(t *testing.T) {
	t.Skip("later")
}

func BenchmarkParse(b *testing.B) {
	for i := 0; i < b.N; i++ {
		Parse("x")
	}
}

func ExampleParse() {}
)go";

// Replaces the first occurrence only. A missing piece fails the test, since the text would
// otherwise stay as it was and a case that expects no rewrite would pass for the wrong reason.
// EXPECT is used because gtest's ASSERT macros need a function that returns void.
std::string Replace(std::string s, std::string_view from, std::string_view to) {
  const size_t at = s.find(from);
  EXPECT_NE(at, std::string::npos) << from;
  if (at != std::string::npos) s.replace(at, from.size(), to);
  return s;
}

// The rows up to "two rewritten, sorted" change identifiers, operators or literals inside a test,
// or remove it, apart from the first, which changes nothing. From "assignment token" on, every row
// expects an empty list.
TEST(RewrittenTestCriteria, WhatCountsAsARewrite) {
  const std::string old_text = kOld;
  struct Case {
    std::string name;
    std::string new_text;
    std::vector<std::string> want;
  } cases[] = {
      {"unchanged", old_text, {}},
      {"literal changed", Replace(old_text, "\"a+b\"", "\"a-b\""), {"TestParse"}},
      {"operator changed", Replace(old_text, "x = x + i", "x = x - i"), {"TestParse"}},
      {"identifier changed", Replace(old_text, "t.Fatalf", "t.Errorf"), {"TestParse"}},
      {"deleted", Replace(old_text, "func TestOther(t *testing.T) {\n\tt.Skip(\"later\")\n}\n", ""), {"TestOther"}},
      {"two rewritten, sorted",
       Replace(Replace(old_text, "t.Skip", "t.Log"), "Parse(\"x\")", "Parse(\"y\")"),
       {"BenchmarkParse", "TestOther"}},
      {"assignment token", Replace(old_text, "x = x + i", "x := x + i"), {}},
      {"inc/dec token", Replace(old_text, "i++ {\n\t\tx", "i-- {\n\t\tx"), {}},
      {"re-indented and commented",
       Replace(old_text, "\tx := 1\n", "        // start at one\n        x := 1 /* seed */\n"),
       {}},
      {"moved", Replace(old_text, "func ExampleParse() {}\n", "") + "\nfunc ExampleParse() {}\n", {}},
      {"new test added", old_text + "\nfunc TestNew(t *testing.T) { t.Fail() }\n", {}},
      {"method changed", Replace(old_text, "s.check(t, 1)", "s.check(t, 2)"), {}},
      {"helper changed", Replace(old_text, "return 1", "return 2"), {}},
      {"new text does not parse", Replace(old_text, "func TestOther", "func TestOther("), {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RewrittenTestCriteria("pkg/parser_test.go", old_text, c.new_text), c.want) << c.name;
  }
  const std::string changed = Replace(old_text, "\"a+b\"", "\"a-b\"");
  // The suffix is compared in lower case, so this path still counts as a test file.
  EXPECT_EQ(RewrittenTestCriteria("pkg/Parser_TEST.go", old_text, changed), (std::vector<std::string>{"TestParse"}));
  // The same edit under a plain .go path gives nothing, so here the path alone decides.
  EXPECT_TRUE(RewrittenTestCriteria("pkg/parser.go", old_text, changed).empty());
  // Here the old text is the one that does not parse; the last table row covers the new text.
  EXPECT_TRUE(RewrittenTestCriteria("pkg/parser_test.go", "package p\nfunc TestA( {", changed).empty());
}

TEST(TestFunctionBodies, OnlyTopLevelTestFunctions) {
  auto bodies = testFunctionBodies(kOld);
  ASSERT_TRUE(bodies);
  std::vector<std::string> names;
  for (const auto& [name, sig] : *bodies) names.push_back(name);
  // The map iterates in key order, so BenchmarkParse comes first although TestParse is declared
  // before it. The suite method and testHelper are missing from the list.
  EXPECT_EQ(names, (std::vector<std::string>{"BenchmarkParse", "ExampleParse", "TestOther", "TestParse"}));
  // The call's callee comes before its argument: the selector with t and Skip, then the literal,
  // which keeps its quotes.
  EXPECT_EQ(bodies->at("TestOther"), "BlockStmt;ExprStmt;CallExpr;SelectorExpr;i:t;i:Skip;l:\"later\";");
  // One unclosed brace rejects the whole source instead of giving a partial map.
  EXPECT_FALSE(testFunctionBodies("package p\nfunc F() {"));
  // A later declaration of the same name replaces an earlier one.
  auto twice = testFunctionBodies("package p\nfunc TestX() { a() }\nfunc TestX() { b() }\n");
  ASSERT_TRUE(twice);
  EXPECT_EQ(twice->at("TestX"), "BlockStmt;ExprStmt;CallExpr;i:b;");
}

TEST(BodySignature, NodesAndTokens) {
  // Wraps the statements in a one-function file and returns that function's signature. Bodies that
  // fail to parse all give the same "parse error" text, so an equality check between two calls
  // means something only for bodies that parse.
  auto sig = [](std::string_view body) {
    auto b = testFunctionBodies("package p\nfunc TestX() {\n" + std::string(body) + "\n}\n");
    return b ? b->at("TestX") : "parse error";
  };
  // Unary minus binds tighter than ==, so the comparison is the outer node and comes first,
  // followed by the minus with its operand a, and then the literal.
  EXPECT_EQ(sig("return -a == 'c'"), "BlockStmt;ReturnStmt;o:==;u:-;i:a;l:'c';");
  // Both are the same kind of node and differ only in the token, which the signature leaves out.
  // The next check does the same for two assignment tokens.
  EXPECT_EQ(sig("break"), sig("continue"));
  EXPECT_EQ(sig("x += 1"), sig("x -= 1"));
  EXPECT_NE(sig("x = a + b"), sig("x = a * b"));
  EXPECT_NE(sig("x = -a"), sig("x = !a"));
  // Literals are compared by their source text, not by their value.
  EXPECT_NE(sig("f(1)"), sig("f(1.0)"));
  EXPECT_NE(sig("x := []int{1}"), sig("x := [1]int{1}"));
}

TEST(IsTestFunctionName, Prefixes) {
  // The last name goes on with byte 0xC3, which passes as a non-ASCII lead byte without being an
  // upper-case letter.
  for (const char* yes : {"Test", "TestParse", "ExampleBuilder", "Benchmark", "BenchmarkX", "FuzzParse", "Fuzz",
                          "Example", "Test\xc3\xa9t\xc3\xa9"}) {
    EXPECT_TRUE(isTestFunctionName(yes)) << yes;
  }
  // A digit or an underscore after the prefix is not upper case, and "Tes" is shorter than the
  // prefix it resembles.
  for (const char* no : {"Testing", "Test_parse", "Test1", "testParse", "Benchmarks", "Examples", "Tes", ""}) {
    EXPECT_FALSE(isTestFunctionName(no)) << no;
  }
}

TEST(Lines, DistinctAndChanged) {
  // Trailing blanks go but leading ones stay, so " a" is a different line from "a", while the
  // later "a" and "\tb" are repeats.
  EXPECT_EQ(distinctLines("a  \r\n\tb\t\n\n a\na\n\tb"), (std::vector<std::string>{"a", "\tb", " a"}));
  EXPECT_TRUE(ChangedLines("x\ny  \r\n", "x \ny\n").empty());
  // The added line comes before the removed one, and its repeat is dropped.
  EXPECT_EQ(ChangedLines("keep\nold\n", "keep\nnew\nnew\n"), (std::vector<std::string>{"new", "old"}));

  std::string before, after;
  // This gives 200 added and 200 removed lines, 400 candidates with the added ones first, so the
  // old lines begin halfway through the sample.
  for (int k = 0; k < 200; k++) {
    before += "old line " + std::to_string(k) + "\n";
    after += "new line " + std::to_string(k) + "\n";
  }
  const auto changed = ChangedLines(before, after);
  ASSERT_EQ(changed.size(), 64u);
  EXPECT_EQ(changed.front(), "new line 0");
  EXPECT_EQ(changed[1], "new line 6");   // floor(1 * 400 / 64)
  EXPECT_EQ(changed[32], "old line 0");  // floor(32 * 400 / 64) = 200

  // Sixty-four lines are exactly at the limit and pass unsampled; one more line starts the
  // sampling.
  std::string text64, text65;
  for (int k = 0; k < 64; k++) text64 += "l" + std::to_string(k) + "\n";
  text65 = text64 + "l64\n";
  EXPECT_EQ(ContentLines(text64).size(), 64u);
  EXPECT_EQ(ContentLines(text65).size(), 64u);
  EXPECT_EQ(ContentLines(text65).back(), "l63");  // floor(63 * 65 / 64) = 63
}

TEST(Lines, OutputShowsLines) {
  const std::vector<std::string> witness = {"\treturn x + 1", "func f() int {"};
  // Line-number prefixes do not matter because each witness is sought as a substring, and the
  // witnesses may appear in another order than listed.
  EXPECT_TRUE(OutputShowsLines("  10\tfunc f() int {\r\n  11\t\treturn x + 1\r\n", witness));
  EXPECT_FALSE(OutputShowsLines("func f() int {\n  return x + 1\n", witness));  // re-indented
  EXPECT_FALSE(OutputShowsLines(" \n\t", witness));
  EXPECT_FALSE(OutputShowsLines("anything", {}));
}

TEST(LedgerCriteria, RewrittenCriteria) {
  // The fixed path style keeps the result independent of the host.
  Ledger l(PathStyle::Posix);
  Receipt a;
  a.ToolName = "edit_file";
  a.Success = true;
  a.CriteriaRewritten = {"TestA", ""};
  Receipt b = a;
  b.CriteriaRewritten = {"TestB", "TestA"};
  Receipt failed = a;
  failed.Success = false;
  failed.CriteriaRewritten = {"TestC"};
  l.Record(a);
  l.Record(failed);
  l.Record(b);
  // TestA comes from the first receipt, whose empty name is dropped. The failed receipt adds
  // nothing, and the last one adds only TestB, since TestA was already seen.
  EXPECT_EQ(l.RewrittenCriteria(), (std::vector<std::string>{"TestA", "TestB"}));
  Ledger empty(PathStyle::Posix);
  EXPECT_TRUE(empty.RewrittenCriteria().empty());
}

}  // namespace
}  // namespace qm::evidence
