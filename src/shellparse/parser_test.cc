/*
 * Parses short shell texts and checks the resulting trees, byte offsets, flags and error messages,
 * along with brace splitting, nesting limits and the sharing of parsed trees. Tests that need a
 * tree mostly go through MustParse, walk down from File to statement, command and word, and cast
 * with As to the node type they expect. Nodes are made through the File and held as raw pointers,
 * so a test keeps its File in a local variable while it looks at them. Tables of cases print the
 * offending text on failure, because the loops share one assertion.
 */
#include "shellparse/parser.h"

#include <algorithm>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "shellparse/analysis.h"
#include "shellparse/shellparse.h"

namespace qm::shellparse {
namespace {

// Uses EXPECT because ASSERT macros return without a value and so cannot stand in a function that
// returns a File. A failed parse is recorded with its message and yields an empty File, which a
// following ASSERT on the statement count then catches.
File MustParse(std::string_view text) {
  auto f = ParseBash(text);
  EXPECT_TRUE(f.has_value()) << text << ": " << (f ? "" : f.error().Message());
  return f ? std::move(*f) : File{};
}

// Positions form a half-open range, so the length is end minus pos. The redirect "2>&1" at offsets
// 37 to 41 in the first test gives 4 bytes.
std::string Slice(std::string_view text, const Node* n) {
  return std::string(text.substr(n->pos.Offset(), n->end.Offset() - n->pos.Offset()));
}

// Kinds of all nodes in walk order, for shape checks.
std::string Shape(File& f) {
  // File and Word are left out of the string because they only wrap other nodes, but the callback
  // still returns true for them so that the walk reaches their children.
  std::string out;
  Walk(&f, [&](Node& n) {
    if (n.kind == Kind::File || n.kind == Kind::Word) return true;
    if (!out.empty()) out += ' ';
    out += KindName(n.kind);
    return true;
  });
  return out;
}

TEST(ParseBash, StatementsFlagsAndPositions) {
  std::string text = "! a | b && c; d &\n# only a comment\ne 2>&1";
  File f = MustParse(text);
  // Three statements: the list up to ";", then "d &", then "e 2>&1". The comment line adds none.
  ASSERT_EQ(f.stmts.size(), 3u);

  Stmt* s0 = f.stmts[0];
  EXPECT_EQ(s0->pos.Offset(), 0u);
  ASSERT_TRUE(s0->semicolon.IsValid());
  // The semicolon is kept as a position at offset 12, apart from the statement's own text, which
  // the source check below expects to end at "c".
  EXPECT_EQ(text[s0->semicolon.Offset()], ';');
  auto* andor = As<BinaryCmd>(s0->cmd);
  ASSERT_NE(andor, nullptr);
  EXPECT_EQ(andor->op, BinOp::AndStmt);
  EXPECT_TRUE(andor->x->negated);  // "!" covers the pipeline a | b
  // The pipe sits below the "&&" node, since "|" binds tighter than "&&".
  auto* pipe = As<BinaryCmd>(andor->x->cmd);
  ASSERT_NE(pipe, nullptr);
  EXPECT_EQ(pipe->op, BinOp::Pipe);
  EXPECT_EQ(SourceForStmt(text, *s0), "! a | b && c");

  Stmt* s1 = f.stmts[1];
  EXPECT_TRUE(s1->background);
  // The "&" shows up only as the background flag, not in the statement's source.
  EXPECT_EQ(SourceForStmt(text, *s1), "d");

  Stmt* s2 = f.stmts[2];
  ASSERT_EQ(s2->redirs.size(), 1u);
  Redirect* r = s2->redirs[0];
  EXPECT_EQ(r->op, RedirOp::DplOut);
  ASSERT_NE(r->n, nullptr);
  EXPECT_EQ(r->n->value, "2");
  // The redirect starts at its descriptor, offset 37, while op_pos points at the operator itself,
  // offset 38. The two differ only when a descriptor is written.
  EXPECT_EQ(text[r->op_pos.Offset()], '>');
  EXPECT_EQ(Slice(text, r), "2>&1");
  EXPECT_EQ(SourceForStmt(text, *s2), "e 2>&1");
}

TEST(ParseBash, RedirectionOperators) {
  struct Case {
    const char* text;
    RedirOp op;
    const char* fd;
  };
  // Several operators begin with a shorter one, as "<<-" and "<<<" begin with "<<", so the rows
  // also check that the longest spelling wins. The fd column holds the text written before the
  // operator, braces included, and is empty when there is none.
  const Case cases[] = {
      {"a > f", RedirOp::RdrOut, ""},     {"a >> f", RedirOp::AppOut, ""},
      {"a < f", RedirOp::RdrIn, ""},      {"a <> f", RedirOp::RdrInOut, ""},
      {"a 0<&3", RedirOp::DplIn, "0"},    {"a >&2", RedirOp::DplOut, ""},
      {"a >| f", RedirOp::ClbOut, ""},    {"a <<< w", RedirOp::WordHdoc, ""},
      {"a &> f", RedirOp::RdrAll, ""},    {"a &>> f", RedirOp::AppAll, ""},
      {"a 10>f", RedirOp::RdrOut, "10"},  {"a {fd}>f", RedirOp::RdrOut, "{fd}"},
      {"a <<E\nx\nE", RedirOp::Hdoc, ""}, {"a <<-E\n\tx\n\tE", RedirOp::DashHdoc, ""},
  };
  for (const auto& c : cases) {
    File f = MustParse(c.text);
    ASSERT_EQ(f.stmts.size(), 1u) << c.text;
    ASSERT_EQ(f.stmts[0]->redirs.size(), 1u) << c.text;
    Redirect* r = f.stmts[0]->redirs[0];
    EXPECT_EQ(r->op, c.op) << c.text;
    EXPECT_EQ(r->n ? r->n->value : "", c.fd) << c.text;
    bool heredoc = c.op == RedirOp::Hdoc || c.op == RedirOp::DashHdoc;
    // Only the two here-document operators carry a body. The here-string "<<<" takes a plain word,
    // so its hdoc stays null.
    EXPECT_EQ(r->hdoc != nullptr, heredoc) << c.text;
  }
}

TEST(ParseBash, HereDocuments) {
  // The body starts on the line after the whole command line, so "| grep $x; echo after" must
  // still be parsed as commands before the body is read.
  std::string text = "cat <<EOF | grep $x; echo after\nline $HOME\n`date`\nEOF\nls\n";
  File f = MustParse(text);
  ASSERT_EQ(f.stmts.size(), 3u);  // the pipeline, echo, ls
  auto* pipe = As<BinaryCmd>(f.stmts[0]->cmd);
  ASSERT_NE(pipe, nullptr);
  // The redirect belongs to the left side of the pipeline, the "cat" statement, and not to the
  // pipeline as a whole.
  Redirect* r = pipe->x->redirs[0];
  ASSERT_NE(r->hdoc, nullptr);
  // The body keeps its last newline and stops before the delimiter line.
  EXPECT_EQ(Slice(text, r->hdoc), "line $HOME\n`date`\n");
  std::string kinds;
  for (Node* p : r->hdoc->parts) kinds += std::string(KindName(p->kind)) + " ";
  // Five parts: "line ", $HOME, a newline, the backquoted date and the final newline. An unquoted
  // delimiter leaves expansions active.
  EXPECT_EQ(kinds, "Lit ParamExp Lit CmdSubst Lit ");
  EXPECT_EQ(SourceForStmt(text, *f.stmts[2]), "ls");

  // Quoted delimiters keep the body literal; <<- strips tabs before the delimiter.
  File q = MustParse("cat <<'E' ; cat <<-\"F\"\n$a\nE\n\t$b\n\tF\n");
  // Two here-documents open on one line, and their bodies follow in the same order: the first ends
  // at "E", the second at the tab-indented "F".
  ASSERT_EQ(q.stmts.size(), 2u);
  Word* b1 = q.stmts[0]->redirs[0]->hdoc;
  // A single Lit shows that "$a" was not split off as an expansion.
  ASSERT_EQ(b1->parts.size(), 1u);
  EXPECT_EQ(As<Lit>(b1->parts[0])->value, "$a\n");
  ASSERT_NE(q.stmts[1]->redirs[0]->hdoc, nullptr);

  // A body cut short by the end of the text is still a body (bash only warns).
  File open = MustParse("cat <<EOF\nno end");
  EXPECT_EQ(As<Lit>(open.stmts[0]->redirs[0]->hdoc->parts[0])->value, "no end");

  // Inside $( ) the delimiter may be followed by the closing parenthesis.
  File sub = MustParse("x=$(cat <<EOF\na\nEOF)\necho $x");
  // "EOF)" ends the body and its parenthesis closes the substitution, which leaves "echo $x" as
  // the second statement.
  EXPECT_EQ(sub.stmts.size(), 2u);
}

TEST(ParseBash, WordParts) {
  std::string text =
      "echo 'sq' \"dq $v ${w:-d} $(c) `b` $((1+2))\" $'a\\'b' $\"t\" ${#arr[@]} ${x//a/b} "
      "@(x|y) <(p) >(q) $[3] e\\ f";
  File f = MustParse(text);
  auto* call = As<CallExpr>(f.stmts[0]->cmd);
  ASSERT_NE(call, nullptr);
  std::vector<std::string> kinds;
  for (Word* w : call->args) {
    std::string k;
    // Kinds within one word are joined with "+", so a word that wrongly broke into several parts
    // would show up as "Lit+Lit" and not match.
    for (Node* p : w->parts) k += std::string(k.empty() ? "" : "+") + KindName(p->kind);
    kinds.push_back(k);
  }
  std::vector<std::string> want = {"Lit",      "SglQuoted", "DblQuoted", "SglQuoted", "DblQuoted", "ParamExp",
                                   "ParamExp", "ExtGlob",   "ProcSubst", "ProcSubst", "ArithmExp", "Lit"};
  EXPECT_EQ(kinds, want);
  auto* dq = As<DblQuoted>(call->args[2]->parts[0]);
  std::string inner;
  for (Node* p : dq->parts) inner += std::string(KindName(p->kind)) + " ";
  // The blanks between the expansions are Lit parts of their own, which makes ten parts and puts
  // the backquoted substitution at index 7.
  EXPECT_EQ(inner, "Lit ParamExp Lit ParamExp Lit CmdSubst Lit CmdSubst Lit ArithmExp ");
  // Both spellings give a CmdSubst; the backquotes flag is what tells them apart.
  EXPECT_TRUE(As<CmdSubst>(dq->parts[7])->backquotes);
  auto* ansi = As<SglQuoted>(call->args[3]->parts[0]);
  EXPECT_TRUE(ansi->dollar);
  // The value is the raw text between the quotes. The backslash stays, and the quote after it does
  // not end the string.
  EXPECT_EQ(ansi->value, "a\\'b");
  auto* len = As<ParamExp>(call->args[5]->parts[0]);
  EXPECT_TRUE(len->length);
  EXPECT_EQ(len->param->value, "arr");
  ASSERT_NE(len->index, nullptr);
  auto* rep = As<ParamExp>(call->args[6]->parts[0]);
  EXPECT_EQ(rep->op, "//");
  // The arguments are the pattern "a" and the replacement "b"; the slash between them belongs to
  // neither.
  EXPECT_EQ(rep->args.size(), 2u);
  // An escaped blank does not end the word, and the backslash is kept in the literal.
  EXPECT_EQ(As<Lit>(call->args[11]->parts[0])->value, "e\\ f");
  // Every part's positions cut its own text out of the command.
  EXPECT_EQ(Slice(text, call->args[2]->parts[0]).substr(0, 4), "\"dq ");
  EXPECT_EQ(Slice(text, call->args[8]), "<(p)");
}

// A word's parts live in the word up to two, and past that on the heap.
TEST(NodeList, GrowsMovesAndErasesLikeAVector) {
  File f;
  std::vector<Node*> nodes;
  // Seven nodes are more than the two that fit in the list itself, so filling the list below also
  // moves it to the heap.
  for (int k = 0; k < 7; k++) nodes.push_back(f.New<Lit>());
  NodeList list;
  EXPECT_TRUE(list.empty());
  for (Node* n : nodes) list.push_back(n);
  ASSERT_EQ(list.size(), nodes.size());
  EXPECT_TRUE(std::equal(list.begin(), list.end(), nodes.begin()));
  // Erases the half-open range at indexes 1 and 2, leaving nodes 0, 3, 4, 5 and 6.
  list.erase(list.begin() + 1, list.begin() + 3);
  EXPECT_EQ(list.size(), 5u);
  EXPECT_EQ(list[1], nodes[3]);
  EXPECT_EQ(list.back(), nodes[6]);
  list.pop_back();
  EXPECT_EQ(list.back(), nodes[5]);
  NodeList moved(std::move(list));
  // The move has to empty its source; the four remaining nodes now belong to the new list alone.
  EXPECT_TRUE(list.empty());
  EXPECT_EQ(moved.size(), 4u);
  EXPECT_EQ(moved.front(), nodes[0]);
  NodeList small;
  small.push_back(nodes[0]);
  small.push_back(nodes[1]);
  // Here a list whose two elements lie inside it replaces one that had grown to the heap, the
  // opposite case to the move above.
  moved = std::move(small);
  ASSERT_EQ(moved.size(), 2u);
  EXPECT_EQ(moved[1], nodes[1]);
  moved = std::vector<Node*>(nodes.begin(), nodes.begin() + 3);
  ASSERT_EQ(moved.size(), 3u);
  EXPECT_EQ(moved[2], nodes[2]);
  // A word of many parts, as the parser builds it.
  auto file = ParseText("echo a'b'\"c\"$d`e`f${g}h");
  ASSERT_TRUE(file);
  const auto* call = As<CallExpr>(file->stmts[0]->cmd);
  ASSERT_NE(call, nullptr);
  ASSERT_EQ(call->args.size(), 2u);
  std::vector<Kind> kinds;
  for (const Node* p : call->args[1]->parts) kinds.push_back(p->kind);
  // Eight parts from one unbroken word. A name such as $d ends at the backquote, and literal text
  // between expansions becomes separate Lit parts.
  EXPECT_EQ(kinds, (std::vector<Kind>{Kind::Lit, Kind::SglQuoted, Kind::DblQuoted, Kind::ParamExp, Kind::CmdSubst,
                                      Kind::Lit, Kind::ParamExp, Kind::Lit}));
}

TEST(ParseBash, FunctionSubstitutionForms) {
  // A blank or "|" right after "${" turns the braces into a command substitution rather than a
  // parameter expansion, and the flags checked below record which of the two was written.
  File f = MustParse("echo ${ pwd;} ${|REPLY=1;}");
  auto* call = As<CallExpr>(f.stmts[0]->cmd);
  EXPECT_TRUE(As<CmdSubst>(call->args[1]->parts[0])->temp_file);
  EXPECT_TRUE(As<CmdSubst>(call->args[2]->parts[0])->reply_var);
}

TEST(ParseBash, Assignments) {
  File f = MustParse("A=1 B+=x C[$i]=y D=(1 [k]=v \"q\") E= cmd F=2");
  auto* call = As<CallExpr>(f.stmts[0]->cmd);
  ASSERT_EQ(call->assigns.size(), 5u);
  EXPECT_EQ(call->assigns[0]->name->value, "A");
  EXPECT_TRUE(call->assigns[1]->append);
  EXPECT_NE(call->assigns[2]->index, nullptr);
  EXPECT_TRUE(call->assigns[3]->has_array);
  // The elements are 1, [k]=v and "q". Only the middle one is written with an index, as the next
  // check shows.
  EXPECT_EQ(call->assigns[3]->array.size(), 3u);
  EXPECT_NE(call->assigns[3]->array[1]->index, nullptr);
  // The blank after "E=" ends the assignment, so its value is null and "cmd" becomes the command
  // name.
  EXPECT_EQ(call->assigns[4]->value, nullptr);
  ASSERT_EQ(call->args.size(), 2u);  // F=2 after the name is an argument
  EXPECT_EQ(*StaticWord(call->args[1]), "F=2");

  File d = MustParse("local -a x=(a b) y z=$1");
  auto* decl = As<DeclClause>(d.stmts[0]->cmd);
  ASSERT_NE(decl, nullptr);
  EXPECT_EQ(decl->variant->value, "local");
  // Options count as arguments too: -a, x=(a b), y and z=$1. Both -a and y are naked because they
  // have no "=".
  ASSERT_EQ(decl->args.size(), 4u);
  EXPECT_TRUE(decl->args[0]->naked);
  EXPECT_TRUE(decl->args[1]->has_array);
  EXPECT_TRUE(decl->args[2]->naked);
  EXPECT_EQ(decl->args[2]->name->value, "y");
}

TEST(ParseBash, CompoundKinds) {
  struct Case {
    const char* text;
    Kind kind;
  };
  // Several spellings share a kind: "until" is a WhileClause like "while", and "select" and the
  // arithmetic "for" are ForClause nodes.
  const Case cases[] = {
      {"if a; then b; elif c; then d; else e; fi", Kind::IfClause},
      {"while a; do b; done", Kind::WhileClause},
      {"until a; do b; done", Kind::WhileClause},
      {"for x in a b; do c; done", Kind::ForClause},
      {"for ((i=0; i<3; i++)); do c; done", Kind::ForClause},
      {"for x; { c; }", Kind::ForClause},
      {"select x in a; do c; done", Kind::ForClause},
      {"case $x in a|b) c;; (d) e;& *) ;;& esac", Kind::CaseClause},
      {"(a; b)", Kind::Subshell},
      {"{ a; b; }", Kind::Block},
      {"(( x += 1 ))", Kind::ArithmCmd},
      {"[[ -f a && ( $b == c* || ! $d =~ ^(x|y)$ ) ]]", Kind::TestClause},
      {"declare -r x=1", Kind::DeclClause},
      {"export A", Kind::DeclClause},
      {"let x=1 y++", Kind::LetClause},
      {"time -p a | b", Kind::TimeClause},
      {"coproc NAME { a; }", Kind::CoprocClause},
      {"coproc a b", Kind::CoprocClause},
      {"f() { a; }", Kind::FuncDecl},
      {"function g { a; } > log", Kind::FuncDecl},
      {"function h() ( a )", Kind::FuncDecl},
  };
  for (const auto& c : cases) {
    File f = MustParse(c.text);
    ASSERT_EQ(f.stmts.size(), 1u) << c.text;
    ASSERT_NE(f.stmts[0]->cmd, nullptr) << c.text;
    EXPECT_EQ(f.stmts[0]->cmd->kind, c.kind) << c.text << " got " << KindName(f.stmts[0]->cmd->kind);
  }
  // (( that does not close with )) is a nested subshell, as in bash.
  File sub = MustParse("((a) )");
  EXPECT_EQ(sub.stmts[0]->cmd->kind, Kind::Subshell);
  File ar = MustParse("echo $((a) )");
  // The first unmatched ")" after "$((" is followed by a blank and not by a second ")", so the
  // text is read as a command substitution that holds a subshell.
  EXPECT_EQ(As<CallExpr>(ar.stmts[0]->cmd)->args[1]->parts[0]->kind, Kind::CmdSubst);
}

TEST(ParseBash, WalkIsInSourceOrderAndCanStopDescent) {
  File f = MustParse("a $(b) > $(c); d");
  EXPECT_EQ(Shape(f),
            "Stmt CallExpr Lit CmdSubst Stmt CallExpr Lit Redirect CmdSubst Stmt CallExpr Lit "
            "Stmt CallExpr Lit");
  int substs = 0;
  Walk(&f, [&](Node& n) {
    if (n.kind == Kind::Redirect) return false;  // skip what is below
    if (n.kind == Kind::CmdSubst) substs++;
    return true;
  });
  // There are two substitutions, but $(c) lies below the redirect, where the callback returned
  // false, so only $(b) is counted.
  EXPECT_EQ(substs, 1);
}

TEST(ParseBash, SplitBraces) {
  struct Case {
    const char* word;
    bool split;
    const char* kinds;
  };
  // Braces split only with a comma or a valid range inside. Otherwise they stay literal text, and
  // a failed group may still stand before a good one, as in "{a}{b,c}".
  const Case cases[] = {
      {"{a,b}", true, "BraceExp"},     {"x{1..3}y", true, "Lit BraceExp Lit"},
      {"{a..e..2}", true, "BraceExp"}, {"{,}", true, "BraceExp"},
      {"{a,{b,c}}", true, "BraceExp"}, {"{}", false, "Lit"},
      {"{a}", false, "Lit"},           {"{1..x}", false, "Lit"},
      {"\\{a,b}", false, "Lit"},       {"{a}{b,c}", true, "Lit BraceExp"},
      {"{$x,b}", true, "BraceExp"},
  };
  for (const auto& c : cases) {
    File f = MustParse(std::string("echo ") + c.word);
    Word* w = As<CallExpr>(f.stmts[0]->cmd)->args[1];
    // The word is rewritten in place, so its parts are read again below. When nothing splits, the
    // single Lit is expected to remain.
    EXPECT_EQ(SplitBraces(f, *w), c.split) << c.word;
    std::string kinds;
    for (Node* p : w->parts) kinds += std::string(kinds.empty() ? "" : " ") + KindName(p->kind);
    EXPECT_EQ(kinds, c.kinds) << c.word;
  }
  File f = MustParse("echo {a,b{1..2}}");
  Word* w = As<CallExpr>(f.stmts[0]->cmd)->args[1];
  ASSERT_TRUE(SplitBraces(f, *w));
  auto* be = As<BraceExp>(w->parts[0]);
  ASSERT_EQ(be->elems.size(), 2u);
  EXPECT_EQ(As<Lit>(be->elems[0]->parts[0])->value, "a");
  // The second element, b{1..2}, is split as well: a Lit "b" at index 0, then a nested BraceExp at
  // index 1.
  EXPECT_EQ(be->elems[1]->parts[1]->kind, Kind::BraceExp);
}

TEST(ParseBash, ErrorsNameThePlace) {
  struct Case {
    const char* text;
    const char* message;
  };
  // Positions are line and column, both counted from 1. Unclosed quotes and expansions are
  // reported where they open, while a missing keyword is reported where the text ends: "if a; then
  // b" has 12 bytes, hence column 13.
  const Case cases[] = {
      {"echo 'open", "1:6: reached end of file without closing quote '"},
      {"echo \"open", "1:6: reached end of file without closing quote \""},
      {"a &&", "1:5: unexpected end of file"},
      {"if a; then b", "1:13: unexpected end of file: expected `fi'"},
      {"echo )", "1:6: syntax error near unexpected token `)'"},
      {"a\nb ;;", "2:3: syntax error near unexpected token `;;'"},
      {"{ }", "1:3: syntax error near unexpected token `}'"},
      {"echo $(a", "1:6: reached end of file without matching $( with )"},
      {"echo ${x", "1:6: reached end of file without matching ${ with }"},
      {"[[ a b ]]", "1:6: conditional binary operator expected"},
      {"cat >", "1:5: > must be followed by a word"},
  };
  for (const auto& c : cases) {
    auto f = ParseBash(c.text);
    ASSERT_FALSE(f.has_value()) << c.text;
    EXPECT_EQ(f.error().Message(), c.message) << c.text;
  }
}

TEST(ParseBash, HostileNestingFailsCleanly) {
  struct Case {
    // The prefix and suffix appear once around the repeated part, as "[[ " and " ]]" must; open
    // and close are repeated once per level.
    std::string prefix, open, close, suffix;
  };
  const Case cases[] = {
      {"", "$(", ")", ""},        {"", "(", ")", ""},      {"", "{ ", "; }", ""},  {"", "\"${x:-", "}\"", ""},
      {"[[ ", "( ", " )", " ]]"}, {"", "$((", "))", ""},   {"", "<(", ")", ""},    {"", "if ", "; then a; fi", ""},
      {"", "a | ", "", ""},       {"", "\"$(", ")\"", ""}, {"", "${x:-", "}", ""}, {"", "$[", "]", ""},
  };
  for (const auto& c : cases) {
    std::string deep = c.prefix;
    // The openers are never closed, and at this depth the parser has to return an error instead of
    // using up the call stack.
    for (int k = 0; k < 100000; k++) deep += c.open;
    deep += "a";
    auto f = ParseBash(deep);
    ASSERT_FALSE(f.has_value()) << c.open;

    // Moderate nesting still parses.
    std::string ok = c.prefix;
    for (int k = 0; k < 30; k++) ok += c.open;
    ok += "a";
    for (int k = 0; k < 30; k++) ok += c.close;
    ok += c.suffix;
    EXPECT_TRUE(ParseBash(ok).has_value()) << ok;
  }
  // Texts that make the parser read a token twice at every level must not
  // take exponential time.
  for (const char* open : {"for x $(", "case $(", "coproc a $(", "[[ $("}) {
    // Reading a token twice at 150 levels would cost about 2 to the power of 150 steps, so the
    // test would never finish if the work doubled per level.
    std::string t;
    for (int k = 0; k < 150; k++) t += open;
    EXPECT_FALSE(ParseBash(t).has_value()) << open;
  }

  // Brace splitting of a hostile word stays linear and shallow.
  for (const char* piece : {"{a,", "{", "{a..b}{"}) {
    std::string word = "echo ";
    for (int k = 0; k < 50000; k++) word += piece;
    auto f = ParseBash(word);
    // Unbalanced braces are ordinary characters in a word, so the parse itself succeeds and the
    // load falls on SplitBraces.
    ASSERT_TRUE(f.has_value());
    // The result is ignored here: which of these words split does not matter, only that the call
    // returns.
    SplitBraces(*f, *As<CallExpr>(f->stmts[0]->cmd)->args[1]);
  }
  std::string nested = "echo ";
  for (int k = 0; k < 50000; k++) nested += "{a,";
  nested += "b";
  for (int k = 0; k < 50000; k++) nested += "}";
  auto nf = ParseBash(nested);
  ASSERT_TRUE(nf.has_value());
  // With the braces balanced, 50000 levels must still give at least one split.
  EXPECT_TRUE(SplitBraces(*nf, *As<CallExpr>(nf->stmts[0]->cmd)->args[1]));

  std::string chain = "a";
  // This chain nests no brackets, yet it has to run into the same depth limit as real nesting.
  for (int k = 0; k < 100000; k++) chain += " && a";
  auto f = ParseBash(chain);
  ASSERT_FALSE(f.has_value());
  EXPECT_NE(f.error().Message().find("nesting too deep"), std::string::npos);
}

}  // namespace
}  // namespace qm::shellparse

namespace qm::shellparse {
namespace {

// Once a brace node is found the callback returns false, so the walk goes no deeper. Nodes beside
// it may still be visited, which is harmless because found is never reset.
bool HasBraceExp(const File& file) {
  bool found = false;
  WalkShared(file, [&](Node& n) {
    if (n.kind == Kind::BraceExp) found = true;
    return !found;
  });
  return found;
}

// Inside a memo one text is parsed once (errors included); outside, and after
// the outermost memo ends, every parse is fresh. Analyses that rewrite words
// never touch the shared tree.
TEST(ParseMemo, SharesTreesForItsLifeOnly) {
  const std::string text = "echo {a,b} x";
  // Taken before a memo exists, as the baseline for the results computed inside one.
  const auto fresh = AnalyzeApprovalFeatures(text);
  ASSERT_TRUE(fresh);
  ASSERT_TRUE(fresh->Expansion) << "a brace expression is an expansion";
  std::shared_ptr<const File> outside = ParseShared(text);
  ASSERT_NE(outside, nullptr);
  // The first tree is still held by outside, so its address cannot be reused and comparing
  // pointers really compares trees.
  EXPECT_NE(ParseShared(text), outside);
  {
    // The memo works by its lifetime alone: it is never passed to ParseShared, and it ends with
    // this block.
    ParseMemo memo;
    auto first = ParseShared(text);
    {
      ParseMemo inner;
      EXPECT_EQ(ParseShared(text), first);
    }
    EXPECT_EQ(ParseShared(text), first) << "an inner memo must not end the outer one";
    EXPECT_NE(ParseShared("echo y"), first);

    auto features = AnalyzeApprovalFeatures(text);
    ASSERT_TRUE(features);
    EXPECT_EQ(features->CommandPrefix, fresh->CommandPrefix);
    EXPECT_TRUE(features->Expansion);
    // The analysis reported an expansion for this text, yet the shared tree still has no brace
    // node, so the splitting was done elsewhere.
    EXPECT_FALSE(HasBraceExp(*ParseShared(text)));
    EXPECT_EQ(AnalyzeApprovalFeatures(text)->CommandPrefix, features->CommandPrefix);

    ParseError e1, e2;
    EXPECT_EQ(ParseShared("echo 'open", &e1), nullptr);
    // Failures return null, which says nothing about sharing, so the second call is checked by the
    // error it fills in.
    EXPECT_EQ(ParseShared("echo 'open", &e2), nullptr);
    EXPECT_FALSE(e1.message.empty());
    EXPECT_EQ(e1.Text(), e2.Text());
  }
  EXPECT_NE(ParseShared(text), outside);
}

}  // namespace
}  // namespace qm::shellparse
