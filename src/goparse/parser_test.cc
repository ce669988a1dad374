/*
 * These GoogleTest cases check the scanner and the parser by feeding them short Go sources and
 * comparing what comes back. The scanner cases look at token kinds, texts and inserted semicolons.
 * The parser cases call ParseFile, directly or through BodyOf, and turn function bodies into
 * one-line strings with Render, so that a whole tree can be compared as text. Failure cases check
 * that a Result holds an error, some of them with its exact line and column. Each case builds its
 * own input and shares no state with the others.
 */
#include "goparse/parser.h"

#include <gtest/gtest.h>

#include "goparse/scanner.h"

namespace qm::goparse {
namespace {

// A compact rendering of a tree: Kind, Kind:text, children in parentheses.
std::string Render(const Node& n) {
  // Empty text drops the colon and an empty child list drops the parentheses, so an empty block
  // prints as plain BlockStmt. Text that itself starts with a colon gives a double one: x := 1
  // becomes AssignStmt::=(Ident:x BasicLit:1).
  std::string out = n.Kind;
  if (!n.Text.empty()) out += ":" + n.Text;
  if (!n.Children.empty()) {
    out += "(";
    for (size_t k = 0; k < n.Children.size(); k++) {
      if (k > 0) out += " ";
      out += Render(n.Children[k]);
    }
    out += ")";
  }
  return out;
}

// Returns the first declaration with that name, whether or not it has a receiver, or null. The
// pointer refers into f.Funcs, so the File must outlive it and its vector must stay unchanged.
const FuncDecl* Find(const File& f, std::string_view name) {
  for (const auto& fd : f.Funcs) {
    if (fd.Name == name) return &fd;
  }
  return nullptr;
}

// The body of func F in a file made of the given declarations.
std::string BodyOf(std::string_view decls) {
  auto f = ParseFile("package p\n" + std::string(decls));
  if (!f) return "error: " + f.error().Message();
  const FuncDecl* fd = Find(*f, "F");
  if (fd == nullptr || !fd->Body) return "no body";
  return Render(*fd->Body);
}

TEST(GoScan, SemicolonsAtLineEnds) {
  auto toks = Scan("x := a[i]++\n// c\ny /* a\nb */ z\nreturn\n}");
  ASSERT_TRUE(toks) << toks.error().Message();
  std::string got;
  for (const auto& t : *toks)
    got += (t.kind == TokenKind::Semicolon ? std::string(t.text == "\n" ? "NL" : ";") : t.text) + " ";
  // NL marks a semicolon the scanner inserted, whose text is a newline. The comment after y spans
  // a line end and so ends the statement like a newline, while the line holding only a comment
  // adds nothing. The closing brace gets its NL from the end of input, and the last token has
  // empty text, which leaves the second trailing space.
  EXPECT_EQ(got, "x := a [ i ] ++ NL y NL z NL return NL } NL  ");
}

TEST(GoScan, Literals) {
  auto toks = Scan("0x1F_ff 1.5e-3 .5 07 1i 'a' '\\'' \"s\\\"q\" `raw\nline` 0b101 0x1p-2");
  ASSERT_TRUE(toks) << toks.error().Message();
  // Token text stays exactly as written, with quotes, escapes and digit separators. The p exponent
  // makes 0x1p-2 a Float although 0x1F_ff is an Int.
  std::vector<std::pair<TokenKind, std::string>> want = {
      {TokenKind::Int, "0x1F_ff"}, {TokenKind::Float, "1.5e-3"},      {TokenKind::Float, ".5"},
      {TokenKind::Int, "07"},      {TokenKind::Imag, "1i"},           {TokenKind::Char, "'a'"},
      {TokenKind::Char, "'\\''"},  {TokenKind::String, "\"s\\\"q\""}, {TokenKind::String, "`raw\nline`"},
      {TokenKind::Int, "0b101"},   {TokenKind::Float, "0x1p-2"}};
  // The scanner appends further tokens after the last literal, so the sizes can't be equal. The
  // check also guards the indexing below.
  ASSERT_GE(toks->size(), want.size());
  for (size_t k = 0; k < want.size(); k++) {
    EXPECT_EQ((*toks)[k].kind, want[k].first) << k;
    EXPECT_EQ((*toks)[k].text, want[k].second) << k;
  }
}

TEST(GoScan, Errors) {
  for (const char* src : {"\"open", "'", "`raw", "/* open", "a @ b", "1e+", "x := ''"}) {
    EXPECT_FALSE(Scan(src)) << src;
  }
  // The position is where the literal opens, not where the input runs out: the quote follows two
  // spaces on the second line, hence 2:3.
  auto bad = Scan("a\n  \"x");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "2:3: string literal not terminated");
}

TEST(GoParse, ExpressionTrees) {
  // The expected strings fix precedence and child order. In the last case == binds tighter than
  // &&, which binds tighter than ||, so || ends up at the root. A slice expression lists its
  // operand and then its bounds as plain siblings, and the dots after d leave no mark in the tree.
  struct Case {
    const char* body;
    const char* want;
  } cases[] = {
      {"x = a + b*c", "BlockStmt(AssignStmt:=(Ident:x BinaryExpr:+(Ident:a BinaryExpr:*(Ident:b Ident:c))))"},
      {"x := -a.b(c, d...)",
       "BlockStmt(AssignStmt::=(Ident:x UnaryExpr:-(CallExpr(SelectorExpr(Ident:a Ident:b) Ident:c Ident:d))))"},
      {"p := &T{A: 1, B: []int{2}}",
       "BlockStmt(AssignStmt::=(Ident:p UnaryExpr:&(CompositeLit(Ident:T KeyValueExpr(Ident:A BasicLit:1) "
       "KeyValueExpr(Ident:B CompositeLit(ArrayType(Ident:int) BasicLit:2))))))"},
      {"v := m[k][1:n:cap(s)]",
       "BlockStmt(AssignStmt::=(Ident:v SliceExpr(IndexExpr(Ident:m Ident:k) BasicLit:1 Ident:n CallExpr(Ident:cap "
       "Ident:s))))"},
      {"y := *p.(*T)", "BlockStmt(AssignStmt::=(Ident:y StarExpr(TypeAssertExpr(Ident:p StarExpr(Ident:T)))))"},
      {"r := Map[int, string](xs, f)",
       "BlockStmt(AssignStmt::=(Ident:r CallExpr(IndexListExpr(Ident:Map Ident:int Ident:string) Ident:xs Ident:f)))"},
      {"ch <- <-in", "BlockStmt(SendStmt(Ident:ch UnaryExpr:<-(Ident:in)))"},
      {"i++", "BlockStmt(IncDecStmt:++(Ident:i))"},
      {"b := []byte(\"x\")", "BlockStmt(AssignStmt::=(Ident:b CallExpr(ArrayType(Ident:byte) BasicLit:\"x\")))"},
      {"ok := a || b && !c == (d != e)",
       "BlockStmt(AssignStmt::=(Ident:ok BinaryExpr:||(Ident:a BinaryExpr:&&(Ident:b "
       "BinaryExpr:==(UnaryExpr:!(Ident:c) "
       "ParenExpr(BinaryExpr:!=(Ident:d Ident:e)))))))"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BodyOf(std::string("func F() {\n") + c.body + "\n}\n"), c.want) << c.body;
  }
}

// RangeStmt carries its assignment operator as text and holds key, value, operand and block side
// by side.
TEST(GoParse, CompositeLiteralsInControlClauses) {
  // A type name followed by "{" in an if, for or switch header opens the block.
  EXPECT_EQ(BodyOf("func F() {\n\tif x == y {\n\t}\n\tfor _, v := range vs {\n\t\t_ = v\n\t}\n}\n"),
            "BlockStmt(IfStmt(BinaryExpr:==(Ident:x Ident:y) BlockStmt) RangeStmt::=(Ident:_ Ident:v Ident:vs "
            "BlockStmt(AssignStmt:=(Ident:_ Ident:v))))");
  // Inside parentheses it is a literal again.
  EXPECT_EQ(BodyOf("func F() {\n\tif x == (T{}) {\n\t}\n}\n"),
            "BlockStmt(IfStmt(BinaryExpr:==(Ident:x ParenExpr(CompositeLit(Ident:T))) BlockStmt))");
  // An array type literal needs no parentheses.
  EXPECT_EQ(BodyOf("func F() {\n\tfor _, c := range []string{\"a\"} {\n\t}\n}\n"),
            "BlockStmt(RangeStmt::=(Ident:_ Ident:c CompositeLit(ArrayType(Ident:string) BasicLit:\"a\") BlockStmt))");
}

TEST(GoParse, TableDrivenTestFile) {
  // Brackets after a type name have two readings here: List[T any] opens type parameters, while
  // Grid [3][3]byte is an array type. The source also mixes tagged and embedded fields, constraint
  // unions, and range loops with and without variables.
  const char* src = R"go(// Package calc does sums.
package calc

import (
	"errors"
	"testing"

	tt "example.com/tt"
)

import . "strings"

type pair struct {
	a, b int
	name string `json:"name,omitempty"`
	*Inner
	tt.Embedded
	arr  [4]int
	list List[int]
}

type Number interface {
	~int | ~int64 | float64
	String() string
}

type List[T any] struct{ items []T }

type Set[K comparable] map[K]struct{}

type Fn func(ctx context.Context, args ...string) (int, error)

type Grid [3][3]byte

const (
	A = iota
	B
	C
)

var errBad = errors.New("bad")

func Sum[T Number](xs ...T) (total T) {
	for _, x := range xs {
		total += x
	}
	return
}

func (l *List[T]) Push(v T) { l.items = append(l.items, v) }

func TestSum(t *testing.T) {
	cases := []struct {
		name string
		in   []int
		want int
	}{
		{"empty", nil, 0},
		{name: "two", in: []int{1, 2}, want: 3},
	}
	for _, tc := range cases {
		t.Run(tc.name, func(t *testing.T) {
			if got := Sum(tc.in...); got != tc.want {
				t.Fatalf("Sum(%v) = %d, want %d", tc.in, got, tc.want)
			}
		})
	}
}

func BenchmarkSum(b *testing.B) {
	for i := 0; i < b.N; i++ {
		_ = Sum(1, 2, 3)
	}
	for range 3 {
	}
	for i := range 10 {
		_ = i
	}
}

func external(x int) int
)go";
  // A stray ")" at the end is a syntax error.
  EXPECT_FALSE(ParseFile(std::string(src) + ")\n"));
  auto f = ParseFile(src);
  ASSERT_TRUE(f) << f.error().Message();
  EXPECT_EQ(f->Package, "calc");
  // Only the path is kept, so the tt alias and the dot import leave no trace, and grouped and
  // single imports join one list in source order.
  EXPECT_EQ(f->Imports, (std::vector<std::string>{"errors", "testing", "example.com/tt", "strings"}));
  std::vector<std::string> names;
  // A star marks a method and a minus a function without a body, so one list checks names,
  // receivers and bodies together.
  for (const auto& fd : f->Funcs) names.push_back(fd.Name + (fd.HasReceiver ? "*" : "") + (fd.Body ? "" : "-"));
  EXPECT_EQ(names, (std::vector<std::string>{"Sum", "Push*", "TestSum", "BenchmarkSum", "external-"}));
}

TEST(GoParse, StatementShapes) {
  const char* src = R"go(package p

func F(ctx context.Context, ch chan<- int, in <-chan string, done chan struct{}) (err error) {
	defer func() {
		if r := recover(); r != nil {
			err = fmt.Errorf("panic: %v", r)
		}
	}()
	var (
		n   int
		buf [8]byte
		m   = map[string][]int{"a": {1, 2}}
	)
	const limit = 1 << 10
	type local struct{ x int }
	go worker(ctx, ch)
outer:
	for i := 0; i < limit; i++ {
		select {
		case v, ok := <-in:
			if !ok {
				break outer
			}
			n += len(v)
		case ch <- n:
			continue outer
		case <-ctx.Done():
			return ctx.Err()
		default:
		}
	}
	switch v := any(n).(type) {
	case int, int64:
		_ = v
	case []int, map[string]int, *local, func() error, chan int:
	case nil:
		fallthrough
	default:
	}
	switch x := n % 3; {
	case x == 0:
	}
	switch {
	}
	if n > 0 {
		goto end
	} else if n < 0 {
	} else {
	}
end:
	_ = buf[:]
	_ = m
	x := struct{ a int }{a: 1}
	fn := func(a, b int) (int, bool) { return a + b, true }
	_, _ = fn(x.a, 2)
	p := (*local)(nil)
	_ = p
	var iface interface{ Close() error }
	_ = iface
	{
		;
	}
	return nil
}
)go";
  auto f = ParseFile(src);
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Funcs.size(), 1u);
  // Optional parts that are absent leave no child, so buf[:] renders as SliceExpr(Ident:buf), and
  // a switch with only an init statement has that statement directly followed by its block.
  const std::string body = Render(*f->Funcs[0].Body);
  for (const char* part :
       {"DeferStmt(CallExpr(FuncLit(", "LabeledStmt(Ident:outer ForStmt(", "SelectStmt(BlockStmt(CommClause(",
        "BranchStmt:break(Ident:outer)", "TypeSwitchStmt(AssignStmt::=(Ident:v TypeAssertExpr(",
        "BranchStmt:fallthrough", "LabeledStmt(Ident:end AssignStmt:=(Ident:_ SliceExpr(Ident:buf)))",
        "GoStmt(CallExpr(Ident:worker", "DeclStmt(GenDecl:const(ValueSpec(Ident:limit BinaryExpr:<<(",
        "BlockStmt(EmptyStmt)", "SwitchStmt(AssignStmt::=(Ident:x BinaryExpr:%(Ident:n BasicLit:3)) BlockStmt("}) {
    // Many fragments stop at an open parenthesis, which pins a node and its first children while
    // leaving the rest of the subtree free.
    EXPECT_NE(body.find(part), std::string::npos) << part << "\n" << body;
  }
}

TEST(GoParse, ByteOrderMarkAndNonASCIINames) {
  auto f = ParseFile(
      "\xEF\xBB\xBFpackage p\r\n\r\nfunc Test\xC3\xA9t\xC3\xA9() {\r\n\t\xCF\x80 := 3.14\r\n\t_ = \xCF\x80\r\n}\r\n");
  ASSERT_TRUE(f) << f.error().Message();
  ASSERT_EQ(f->Funcs.size(), 1u);
  // The escapes spell UTF-8 bytes, and the name must come back byte for byte. A hex escape runs on
  // over following hex digits; the t after \xA9 is not one, so it ends there.
  EXPECT_EQ(f->Funcs[0].Name, "Test\xC3\xA9t\xC3\xA9");
}

TEST(GoParse, LayoutAndCommentsDoNotMatter) {
  const char* a = "package p\nfunc F() { x := f(1, 2); if x > 0 { g() } }\n";
  const char* b =
      "package p\n\n// F does things.\nfunc F() {\n\tx := f(\n\t\t1, // one\n\t\t2,\n\t)\n\t/* check */\n\tif x > 0 "
      "{\n\t\tg()\n\t}\n}\n";
  auto fa = ParseFile(a);
  auto fb = ParseFile(b);
  ASSERT_TRUE(fa && fb);
  // Nodes hold no offsets, so equality compares only kind, text and children. The comma after 2 in
  // the second source is needed, since the line end would otherwise insert a semicolon inside the
  // call.
  EXPECT_EQ(*fa->Funcs[0].Body, *fb->Funcs[0].Body);
}

TEST(GoParse, SyntaxErrors) {
  struct Case {
    const char* src;
    const char* message;
  } cases[] = {
      {"func F() {}\n", "1:1: expected package, found keyword func"},
      {"package p\nfunc F() {\n", "3:1: expected '}', found EOF"},
      {"package p\nfunc F() { x := }\n", "2:17: expected expression, found '}'"},
      {"package p\nx := 1\n", "2:1: non-declaration statement outside function body"},
      {"package p\nfunc F() { if { } }\n", "2:15: missing condition in if statement"},
      {"package p\nfunc F() {\n\tx := []int{\n\t\t1,\n\t\t2\n\t}\n}\n", ""},
      {"package p\nfunc F() { go f }\n", ""},
      {"package p\nfunc F(a int, string) {}\n", ""},
      {"package p\nfunc F() { a, b }\n", ""},
      {"package p\nimport \"fmt\"\nfunc F() {}\nimport \"os\"\n", ""},
  };
  for (const auto& c : cases) {
    auto f = ParseFile(c.src);
    ASSERT_FALSE(f) << c.src;
    if (*c.message) {
      EXPECT_EQ(f.error().Message(), c.message) << c.src;
    }
  }
}

TEST(GoParse, DeepNestingFailsCleanly) {
  std::string src = "package p\nfunc F() { x := " + std::string(5000, '(') + "1" + std::string(5000, ')') + " }\n";
  auto f = ParseFile(src);
  ASSERT_FALSE(f);
  EXPECT_NE(f.error().Message().find("nesting too deep"), std::string::npos);
  // Unary operators nest without any brackets, so they must count towards the same limit.
  EXPECT_FALSE(ParseFile("package p\nfunc F() { x := " + std::string(5000, '!') + "a }\n"));

  // Operator chains grow the tree as deep as nesting does: a long one parses,
  // an absurd one fails the same clean way.
  auto chain = [](int terms) {
    std::string s = "package p\nfunc F() { x := a";
    // Addition groups to the left, so each term puts one more BinaryExpr above the previous ones.
    // Recursive walks such as Render go as deep as the tree, even where the source has no nested
    // brackets. The test accepts 100 terms and rejects 20000, leaving the exact limit open.
    for (int k = 0; k < terms; k++) s += " + a.b(c)[0]";
    return s + " }\n";
  };
  auto g = ParseFile(chain(100));
  ASSERT_TRUE(g) << g.error().Message();
  auto h = ParseFile(chain(20000));
  ASSERT_FALSE(h);
  EXPECT_NE(h.error().Message().find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace qm::goparse
