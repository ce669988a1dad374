// The [[ ]] conditional command: its or/and structure, operators and operands.
#include "shellparse/parser_internal.h"

namespace qm::shellparse::internal {

// A letter outside the set leaves the word an ordinary operand: in "[[ -q a ]]" the "-q" is the
// left side, and "a" then fails as a binary operator.
bool Parser::IsUnaryTestOp(const Lit* l) {
  if (l == nullptr || l->value.size() != 2 || l->value[0] != '-') return false;
  return std::strchr("abcdefghkprstuwxGLNOSovRzn", l->value[1]) != nullptr;
}

// "<" and ">" are missing here because inside [[ ]] they arrive as tokens of their own, not as
// words.
bool Parser::IsBinaryTestOp(const Lit* l) {
  if (l == nullptr) return false;
  std::string_view v = l->value;
  return v == "=" || v == "==" || v == "!=" || v == "=~" || v == "-eq" || v == "-ne" || v == "-lt" || v == "-le" ||
         v == "-gt" || v == "-ge" || v == "-nt" || v == "-ot" || v == "-ef";
}

// Calling TestAnd for each side makes && bind tighter than ||. The words land in one flat list
// without &&, ||, "!", parentheses, "<" or ">": "[[ a < b && ! c ]]" leaves a, b, c.
void Parser::TestOr(TestClause* tc) {
  DepthGuard g(*this, i_);
  if (failed()) return;
  TestAnd(tc);
  while (!failed()) {
    const Token& t = Peek(Ctx::Test);
    if (t.t != T::OrOr) break;
    Consume();
    TestAnd(tc);
  }
}

void Parser::TestAnd(TestClause* tc) {
  TestTerm(tc);
  while (!failed()) {
    const Token& t = Peek(Ctx::Test);
    if (t.t != T::AndAnd) break;
    Consume();
    TestTerm(tc);
  }
}

void Parser::TestTerm(TestClause* tc) {
  // "!" and "(" both recurse, so the depth is bounded here; a parenthesis costs two levels, one
  // here and one in TestOr.
  DepthGuard g(*this, i_);
  if (failed()) return;
  // Newlines may precede a term, hence also follow &&, ||, "(" and "!", but not stand between an
  // operand and its operator.
  SkipNewlines(Ctx::Test);
  if (failed()) return;
  const Token& t = Peek(Ctx::Test);
  if (IsPlainWord(t, "]]")) {
    // bash lets an operand go missing here; "[[ ]] ]]" tests the word "]]".
    size_t after = i_;
    // Peek has already moved i_ past this "]]", so the look ahead starts behind it and i_ is put
    // back afterwards.
    SkipBlanks(false);
    bool operand = IsPlainRBrackets();
    i_ = after;
    if (!operand) return;
  }
  if (t.t == T::LParen) {
    Consume();
    TestOr(tc);
    if (failed()) return;
    const Token& c = Peek(Ctx::Test);
    if (c.t != T::RParen) {
      Fail(c.start, "unexpected token " + TokDesc(c) + ", expected `)'");
      return;
    }
    Consume();
    return;
  }
  if (IsPlainWord(t, "!")) {
    Consume();
    TestTerm(tc);
    return;
  }
  if (t.t != T::Word) {
    Fail(t.start, "unexpected token " + TokDesc(t) + " in conditional command");
    return;
  }
  Word* first = t.word;
  Consume();
  tc->words.push_back(first);
  // Tested before any binary operator, so in "[[ -n == ]]" the "==" is the operand of -n.
  if (IsUnaryTestOp(PlainLit(first))) {
    const Token& a = Peek(Ctx::Test);
    if (a.t != T::Word || IsPlainWord(a, "]]")) {
      Fail(a.start, "unexpected argument " + TokDesc(a) + " to conditional unary operator");
      return;
    }
    tc->words.push_back(a.word);
    Consume();
    return;
  }
  const Token& op = Peek(Ctx::Test);
  // A lone word is a complete test; the token stays unconsumed for whichever caller expects it.
  if (op.t == T::AndAnd || op.t == T::OrOr || op.t == T::RParen || IsPlainWord(op, "]]")) return;
  bool binop = op.t == T::Less || op.t == T::Greater || IsBinaryTestOp(PlainLit(op.word));
  if (!binop) {
    Fail(op.start, op.t == T::Newline ? "unexpected token `newline', conditional binary operator expected"
                                      : "conditional binary operator expected");
    return;
  }
  // Settled before Consume, while the operator is still the current token.
  bool regex = IsPlainWord(op, "=~");
  if (op.t == T::Word) tc->words.push_back(op.word);
  Consume();
  if (regex) {
    // The regex is lexed straight from i_ with no Peek before it, as a token read in Ctx::Test
    // would split it by the ordinary word rules.
    SkipBlanks(false);
    // A "#" starting the regex starts a comment.
    if (AtEof() || Cur() == '\n' || Cur() == '#' || IsPlainRBrackets()) {
      Fail(i_, "unexpected argument to conditional binary operator");
      return;
    }
    Word* rx = LexWord(Mode::Regex);
    if (failed()) return;
    if (rx->parts.empty()) {
      Fail(i_, "unexpected argument to conditional binary operator");
      return;
    }
    tc->words.push_back(rx);
    return;
  }
  const Token& rhs = Peek(Ctx::Test);
  if (rhs.t != T::Word || IsPlainWord(rhs, "]]")) {
    Fail(rhs.start, "unexpected argument " + TokDesc(rhs) + " to conditional binary operator");
    return;
  }
  tc->words.push_back(rhs.word);
  Consume();
}

// The brackets count only as a whole word: "]];" qualifies, "]]x" doesn't.
bool Parser::IsPlainRBrackets() const { return StartsWith(i_, "]]") && (Eof(i_ + 2) || IsMeta(C(i_ + 2))); }

}  // namespace qm::shellparse::internal
