// Statements: lists, and-or chains, pipelines, simple and compound commands.
#include "base/ascii.h"
#include "shellparse/parser_internal.h"

namespace qm::shellparse::internal {

// Tells whether t ends a list whose allowed endings are the bits in stop. Closing words count only
// as plain literals, and only where their bit is set: "done" ends a loop body but not the list
// inside "( )".
bool Parser::StopsAt(const Token& t, unsigned stop) const {
  switch (t.t) {
    case T::Eof: return true;  // the caller reports what is missing
    case T::RParen: return (stop & kStopRParen) != 0;
    case T::DSemi:
    case T::SemiAnd:
    case T::DSemiAnd: return (stop & kStopCaseEnd) != 0;
    case T::Word: break;
    default: return false;
  }
  const Lit* l = PlainLit(t.word);
  if (l == nullptr) return false;
  std::string_view v = l->value;
  // No closing word is longer than four letters, so longer words skip the comparisons.
  if (v.size() > 4) return false;
  return ((stop & kStopRBrace) && v == "}") || ((stop & kStopThen) && v == "then") ||
         ((stop & kStopElif) && v == "elif") || ((stop & kStopElse) && v == "else") ||
         ((stop & kStopFi) && v == "fi") || ((stop & kStopDo) && v == "do") || ((stop & kStopDone) && v == "done") ||
         ((stop & kStopEsac) && v == "esac");
}

// ctx should be the context in which the caller reads the token after the newlines, since that
// token is already lexed when this returns.
void Parser::SkipNewlines(Ctx ctx) {
  while (!failed() && Peek(ctx).t == T::Newline) Consume();
}

// Reads statements until a token allowed by stop, and leaves that token buffered for the caller to
// check and consume. The result may be empty, and after a failure it holds just the statements
// finished so far.
std::vector<Stmt*> Parser::StmtList(unsigned stop) {
  std::vector<Stmt*> out;
  for (;;) {
    SkipNewlines(Ctx::Cmd);
    if (failed()) return out;
    const Token& t = Peek(Ctx::Cmd);
    if (StopsAt(t, stop)) return out;
    Stmt* s = AndOr();
    if (failed()) return out;
    out.push_back(s);
    const Token& term = Peek(Ctx::Arg);
    if (term.t == T::Semi || term.t == T::Amp) {
      // The statement's range grows to take in its ";" or "&". Both positions are copied before
      // Consume gives up the token.
      s->semicolon = P(term.start);
      s->end = P(term.end);
      s->background = term.t == T::Amp;
      Consume();
      continue;
    }
    if (term.t == T::Newline) {
      Consume();
      continue;
    }
    // A closing token may follow without a separator, as ")" does in "(a)". Anything else here,
    // such as a stray ")", is an error.
    if (StopsAt(term, stop)) return out;
    Unexpected(term);
    return out;
  }
}

// For places where the grammar needs at least one command. at is the start of the enclosing
// construct, so running out of text is reported there, while an early closer, as in "( )", is
// reported at the closer.
std::vector<Stmt*> Parser::NonEmptyList(unsigned stop, size_t at) {
  auto stmts = StmtList(stop);
  if (failed()) return stmts;
  if (stmts.empty()) {
    const Token& t = Peek(Ctx::Cmd);
    if (t.t == T::Eof) {
      Fail(at, "unexpected end of file");
    } else {
      Unexpected(t);
    }
  }
  return stmts;
}

// Joins two statements under a new one whose range runs from the start of x to the end of y.
Stmt* Parser::Combine(Stmt* x, Stmt* y, BinOp op, size_t op_at) {
  Stmt* s = sh_.file.New<Stmt>();
  BinaryCmd* b = sh_.file.New<BinaryCmd>();
  b->op = op;
  b->op_pos = P(op_at);
  b->x = x;
  b->y = y;
  b->pos = x->pos;
  b->end = y->end;
  s->pos = x->pos;
  s->end = y->end;
  s->cmd = b;
  return s;
}

// Folds operators to the left as they are read, so "a && b || c" becomes (a && b) || c, with both
// operators at equal rank. and_or picks which pair of operators this level accepts; any other
// token ends the chain and stays buffered. If the first operand failed, the loop does not run and
// first is returned unchanged.
Stmt* Parser::BinaryChain(Stmt* first, Stmt* (Parser::*operand)(), bool and_or) {
  Stmt* s = first;
  int chain = 0;
  while (!failed()) {
    const Token& t = Peek(Ctx::Arg);
    BinOp op = BinOp::AndStmt;
    if (and_or && (t.t == T::AndAnd || t.t == T::OrOr)) {
      op = t.t == T::AndAnd ? BinOp::AndStmt : BinOp::OrStmt;
    } else if (!and_or && (t.t == T::Pipe || t.t == T::PipeAll)) {
      op = t.t == T::Pipe ? BinOp::Pipe : BinOp::PipeAll;
    } else {
      break;
    }
    // t refers to the token buffer, which the next operand overwrites, so the operator's position
    // is saved now.
    size_t at = t.start;
    // Each operator pushes the tree built so far one level down without any recursion, so the
    // chain length is added to the depth by hand. At depth 5, the third operator is tested as 5 +
    // 3.
    if (sh_.depth + ++chain > kMaxNesting) {
      Fail(at, "nesting too deep");
      return s;
    }
    Consume();
    // An operator may end a line; its right operand can start on a later one.
    SkipNewlines(Ctx::Cmd);
    if (failed()) return s;
    Stmt* y = (this->*operand)();
    if (failed()) return s;
    s = Combine(s, y, op, at);
  }
  return s;
}

// Pipelines are the operands here, so "|" binds tighter than "&&" and "||".
Stmt* Parser::AndOr() { return BinaryChain(Pipeline(), &Parser::Pipeline, true); }

// Handles leading "!" words, then the chain of commands joined by pipes. The negation applies to
// the whole pipeline: in "! a | b" it is set on the statement that holds the pipe.
Stmt* Parser::Pipeline() {
  const Token& t = Peek(Ctx::Cmd);
  if (IsPlainWord(t, "!")) {
    size_t bang = t.start;
    size_t bang_end = t.end;
    bool negated = false;
    while (!failed() && IsPlainWord(Peek(Ctx::Cmd), "!")) {
      bang_end = Peek(Ctx::Cmd).end;
      // Each "!" flips the flag, so "! ! a" ends up not negated.
      negated = !negated;
      Consume();
    }
    if (failed()) return nullptr;
    const Token& n = Peek(Ctx::Cmd);
    Stmt* s = nullptr;
    if (n.t == T::Eof || n.t == T::Newline || n.t == T::Semi || n.t == T::Amp || n.t == T::RParen) {
      // A lone "!" negates the status of nothing.
      s = sh_.file.New<Stmt>();
      s->end = P(bang_end);
    } else {
      // The loop has used up every leading "!", so this call goes straight to the pipe chain and
      // does not recurse further for them.
      s = Pipeline();
      if (failed()) return s;
    }
    s->negated = negated;
    // Moves the start back to the first "!", which the inner statement knew nothing about.
    s->pos = P(bang);
    return s;
  }
  return BinaryChain(Command(), &Parser::Command, false);
}

bool Parser::IsReservedStart(const Lit* l) {
  // "function" is the longest entry at eight letters, so longer words need no lookup.
  if (l == nullptr || l->value.size() > 8) return false;
  return ascii::OneOf(l->value, {"if", "while", "until", "for", "select", "case", "{", "[[", "function", "time", "coproc"});
}

// Words that have a meaning only inside or after another construct. Command rejects them where a
// command should start.
bool Parser::IsMisplacedReserved(const Lit* l) {
  if (l == nullptr || l->value.size() > 4) return false;
  return ascii::OneOf(l->value, {"then", "else", "elif", "fi", "do", "done", "esac", "}", "!", "in"});
}

bool Parser::IsReservedWord(const Lit* l) {
  if (l == nullptr) return false;
  std::string_view v = l->value;
  return IsReservedStart(l) || IsMisplacedReserved(l) || v == "]]";
}

// Takes the furthest end among the command and its redirections. Redirections can stand before or
// between words, as in ">f cmd", so the last one is not necessarily the end. Without a command it
// starts from the end that was set earlier.
void Parser::FinishStmt(Stmt* s) {
  Pos end = s->cmd != nullptr ? s->cmd->end : s->end;
  for (Redirect* r : s->redirs)
    if (r->end.Offset() > end.Offset()) end = r->end;
  s->end = end;
}

// After a compound command only redirections may follow. A further word, as in "{ a; } b", is an
// error, while separators and closers are left for the caller.
void Parser::TrailingRedirects(Stmt* s) {
  while (!failed()) {
    const Token& t = Peek(Ctx::Arg);
    if (t.t == T::Redir) {
      Redirection(s);
      continue;
    }
    // A reserved word may follow a compound command directly, as in
    // "{ while x; do y; done }"; the enclosing list decides if it fits.
    if (t.t == T::Word && IsReservedWord(PlainLit(t.word))) break;
    if (t.t == T::Word || t.t == T::Assign || t.t == T::LParen) Unexpected(t);
    break;
  }
}

// Picks the kind of command from its first token. The statement is returned even after most
// failures, partly filled, so callers must test failed() before using it.
Stmt* Parser::Command() {
  const Token& t = Peek(Ctx::Cmd);
  if (failed()) return nullptr;
  Stmt* s = sh_.file.New<Stmt>();
  s->pos = P(t.start);
  s->end = P(t.start);
  size_t at = t.start;
  if (t.t == T::LParen) {
    // The guard lasts until this block returns, so the nested list is parsed with the extra level
    // counted.
    DepthGuard g(*this, at);
    if (failed()) return s;
    Consume();
    Subshell* sub = New<Subshell>(at, at);
    sub->stmts = NonEmptyList(kStopRParen, at);
    if (failed()) return s;
    const Token& c = Peek(Ctx::Arg);
    if (c.t != T::RParen) {
      Unexpected(c);
      return s;
    }
    sub->end = P(c.end);
    Consume();
    s->cmd = sub;
    TrailingRedirects(s);
    FinishStmt(s);
    return s;
  }
  // The lexer has already read the whole "((...))", so the expression is taken from the token.
  if (t.t == T::DLParen) {
    ArithmCmd* a = New<ArithmCmd>(at, t.end);
    a->x = t.word;
    Consume();
    s->cmd = a;
    TrailingRedirects(s);
    FinishStmt(s);
    return s;
  }
  if (t.t == T::Word) {
    const Lit* l = PlainLit(t.word);
    if (IsReservedStart(l)) {
      DepthGuard g(*this, at);
      if (failed()) return s;
      std::string v = l->value;
      Compound(s, v);
      if (failed()) return s;
      // These three hand their redirections to the statement inside them: in "function f { a; }
      // >x" the redirection belongs to the body.
      if (v != "time" && v != "coproc" && v != "function") TrailingRedirects(s);
      FinishStmt(s);
      return s;
    }
    if (IsMisplacedReserved(l)) {
      Unexpected(t);
      return s;
    }
  }
  if (t.t == T::Word || t.t == T::Assign || t.t == T::Redir) {
    Simple(s, nullptr);
    FinishStmt(s);
    return s;
  }
  Unexpected(t);
  return s;
}

// Reads one operator and its target, and adds the result to s. The caller must have seen a Redir
// token.
void Parser::Redirection(Stmt* s) {
  // Copied, not referenced: the operator's fields are still needed after the target word has
  // replaced it in the buffer.
  Token t = Peek(Ctx::Arg);
  Consume();
  Redirect* r = sh_.file.New<Redirect>();
  r->op = t.rop;
  r->n = t.fd;
  // The token may begin with a descriptor, so the operator is located from its end. For "2>>f" at
  // 10 the token ends at 13, giving an operator position of 13 - 2 = 11 and a redirection start of
  // 10.
  r->op_pos = P(t.end - RedirOpLen(t.rop));
  r->pos = t.fd != nullptr ? t.fd->pos : r->op_pos;
  const Token& w = Peek(Ctx::Arg);
  if (w.t != T::Word) {
    Fail(t.start, std::string(RedirOpText(t.rop)) + " must be followed by a word");
    return;
  }
  r->word = w.word;
  r->end = w.word->end;
  size_t ws = w.start, we = w.end;
  Consume();
  // The body is not known yet; the lexer fills r->hdoc when it reaches the end of the line. This
  // has to be queued before the next token is peeked, because lexing that newline is what reads
  // the queue. The delimiter comes from the source text, where its quotes are still visible.
  if (t.rop == RedirOp::Hdoc || t.rop == RedirOp::DashHdoc) {
    bool quoted = false;
    std::string delim = HeredocDelim(src_.substr(ws, we - ws), quoted);
    pending_.push_back(PendingHeredoc{r, std::move(delim), quoted, t.rop == RedirOp::DashHdoc});
  }
  s->redirs.push_back(r);
}

// Commands whose arguments may be assignments, including arrays, which Decl reads in its own
// context.
bool Parser::IsDeclName(std::string_view v) {
  return ascii::OneOf(v, {"declare", "local", "export", "readonly", "typeset", "nameref"});
}

// Reads assignments, words and redirections of a plain command. first is null unless the caller
// has already consumed the first word, as coproc does; in that case no leading assignments are
// looked for. It may turn the statement into a declaration, a let or a function instead.
void Parser::Simple(Stmt* s, Word* first) {
  CallExpr* ce = sh_.file.New<CallExpr>();
  bool have_pos = false;
  // Stretches the command over its assignments and words. Redirections are left out here and added
  // to the statement's range by FinishStmt.
  auto cover = [&](Node* n) {
    if (!have_pos) {
      ce->pos = n->pos;
      have_pos = true;
    }
    ce->end = n->end;
  };
  if (first == nullptr) {
    while (!failed()) {
      // The command context lasts until the first word, so "A=1 B=2 cmd C=3" gives two
      // assignments, and then C=3 as an ordinary argument.
      const Token& t = Peek(Ctx::Cmd);
      if (t.t == T::Assign) {
        ce->assigns.push_back(t.assign);
        cover(t.assign);
        Consume();
      } else if (t.t == T::Redir) {
        Redirection(s);
      } else {
        break;
      }
    }
    if (failed()) return;
    const Token& t = Peek(Ctx::Cmd);
    if (t.t == T::Word) {
      first = t.word;
      size_t first_at = t.start;
      Consume();
      const Lit* l = PlainLit(first);
      // These forms need the name to come first. In "A=1 export B=2" there is already an
      // assignment, so export is kept as a plain command and B=2 as a word.
      if (l != nullptr && ce->assigns.empty() && s->redirs.empty()) {
        if (IsDeclName(l->value)) {
          Decl(s, first);
          return;
        }
        if (l->value == "let") {
          Let(s, first);
          return;
        }
        const Token& n = Peek(Ctx::Arg);
        if (n.t == T::LParen) {
          FuncDef(s, first, first_at, false);
          return;
        }
      }
    }
  }
  if (first != nullptr) {
    ce->args.reserve(8);  // most commands have a few words: one allocation, not four
    ce->args.push_back(first);
    cover(first);
    while (!failed()) {
      const Token& t = Peek(Ctx::Arg);
      if (t.t == T::Word) {
        ce->args.push_back(t.word);
        cover(t.word);
        Consume();
      } else if (t.t == T::Redir) {
        Redirection(s);
      } else {
        break;
      }
    }
  }
  if (failed()) return;
  // Nothing but redirections, as in ">f", is a valid statement with a null cmd. Its end must be
  // set here because FinishStmt has no command to take it from.
  if (ce->assigns.empty() && ce->args.empty()) {
    if (s->redirs.empty()) {
      Unexpected(Peek(Ctx::Cmd));
      return;
    }
    s->cmd = nullptr;
    s->end = s->redirs.back()->end;
    return;
  }
  s->cmd = ce;
}

// Expects variant to be a single literal, which Simple has checked. Reading under Ctx::Decl lets
// "declare a=(1 2)" yield an assignment with an array rather than a word and a parenthesis.
void Parser::Decl(Stmt* s, Word* variant) {
  DeclClause* d = sh_.file.New<DeclClause>();
  d->pos = variant->pos;
  d->end = variant->end;
  d->variant = As<Lit>(variant->parts[0]);
  while (!failed()) {
    const Token& t = Peek(Ctx::Decl);
    if (t.t == T::Assign) {
      d->args.push_back(t.assign);
      d->end = t.assign->end;
      Consume();
    } else if (t.t == T::Word) {
      Assign* a = sh_.file.New<Assign>();
      // An argument without "=" is marked naked. A valid name goes into name, anything else into
      // value: in "export -p X", "-p" is a value and "X" a name.
      a->naked = true;
      a->pos = t.word->pos;
      a->end = t.word->end;
      const Lit* l = PlainLit(t.word);
      bool name = l != nullptr && !l->value.empty() && IsNameStart(l->value[0]);
      for (size_t k = 0; name && k < l->value.size(); k++) name = IsNameChar(l->value[k]);
      if (name) {
        a->name = As<Lit>(t.word->parts[0]);
      } else {
        a->value = t.word;
      }
      d->args.push_back(a);
      d->end = t.word->end;
      Consume();
    } else if (t.t == T::Redir) {
      Redirection(s);
    } else {
      break;
    }
  }
  s->cmd = d;
}

// Arguments are kept as words; their arithmetic is not parsed at this point. Redirections may
// stand between them.
void Parser::Let(Stmt* s, Word* let) {
  LetClause* lc = sh_.file.New<LetClause>();
  lc->pos = let->pos;
  lc->end = let->end;
  while (!failed()) {
    const Token& t = Peek(Ctx::Arg);
    if (t.t == T::Word) {
      lc->exprs.push_back(t.word);
      lc->end = t.word->end;
      Consume();
    } else if (t.t == T::Redir) {
      Redirection(s);
    } else {
      break;
    }
  }
  s->cmd = lc;
}

// Called once the name is consumed. rsrv says the function keyword was used, which makes the "()"
// optional. s->cmd is set last, so it stays null if the definition fails.
void Parser::FuncDef(Stmt* s, Word* name, size_t at, bool rsrv) {
  FuncDecl* f = sh_.file.New<FuncDecl>();
  f->pos = P(at);
  f->rsrv_word = rsrv;
  const Lit* l = PlainLit(name);
  if (l == nullptr) {
    Fail(at, "invalid function name");
    return;
  }
  f->name = const_cast<Lit*>(l);
  const Token& t = Peek(Ctx::Arg);
  if (t.t == T::LParen) {
    // Peeks at the raw text for ")" so that "(" is consumed only when the pair is empty. In "f (
    // )" the "(" ends at 3, k stops at 4 and reading goes on at 5.
    size_t k = t.end;
    while (k < limit_ && IsBlank(src_[k])) k++;
    if (Has(k, ')')) {
      Consume();
      Consume();
      i_ = k + 1;
      f->parens = true;
    } else if (!rsrv) {
      Unexpected(t);
      return;
    }
    // "function f ( cmd )": the parenthesis opens the body.
  }
  SkipNewlines(Ctx::Cmd);
  if (failed()) return;
  const Token& b = Peek(Ctx::Cmd);
  const Lit* bl = b.t == T::Word ? PlainLit(b.word) : nullptr;
  // The body has to be a compound command: "f() { a; }" and "f() (a)" pass, while "f() a" is
  // rejected.
  bool compound =
      b.t == T::LParen || b.t == T::DLParen ||
      (bl != nullptr && (bl->value == "{" || bl->value == "[[" || bl->value == "if" || bl->value == "while" ||
                         bl->value == "until" || bl->value == "for" || bl->value == "select" || bl->value == "case"));
  if (!compound) {
    Unexpected(b);
    return;
  }
  // Command also reads redirections after the body, so they are attached to the body's statement.
  f->body = Command();
  if (failed()) return;
  f->end = f->body->end;
  s->cmd = f;
}

// Consumes the given word and returns its literal, or returns null after recording an error.
// Callers therefore need no separate failed() test, and those that need the end position take it
// from the literal.
const Lit* Parser::ExpectReserved(Ctx ctx, const char* word) {
  const Token& t = Peek(ctx);
  if (!IsPlainWord(t, word)) {
    if (t.t == T::Eof) {
      Fail(t.start, std::string("unexpected end of file: expected `") + word + "'");
    } else {
      Unexpected(t);
    }
    return nullptr;
  }
  const Lit* l = PlainLit(t.word);
  Consume();
  return l;
}

// Parses the construct that the reserved word v starts; that word must be the next token. Errors
// are reported through failed(), not by a null cmd, because For and Case attach their node before
// it is complete.
void Parser::Compound(Stmt* s, const std::string& v) {
  // A copy, since time and coproc still need the keyword's end once later tokens have been read.
  Token kw = Peek(Ctx::Cmd);
  size_t at = kw.start;
  Consume();
  if (v == "{") {
    Block* b = New<Block>(at, at);
    b->stmts = NonEmptyList(kStopRBrace, at);
    if (failed()) return;
    const Lit* e = ExpectReserved(Ctx::Cmd, "}");
    if (e == nullptr) return;
    b->end = e->end;
    s->cmd = b;
    return;
  }
  if (v == "if") {
    IfClause* c = New<IfClause>(at, at);
    // Each pass reads one condition and its "then" part. "if a; then b; elif c; then d; else e;
    // fi" gives two branches, with e in else_stmts.
    for (;;) {
      IfClause::Branch br;
      br.cond = NonEmptyList(kStopThen, at);
      if (failed()) return;
      if (ExpectReserved(Ctx::Cmd, "then") == nullptr) return;
      // All three words can end this part; which one it was is decided below from the token left
      // in the buffer.
      br.then = NonEmptyList(kStopElif | kStopElse | kStopFi, at);
      if (failed()) return;
      c->branches.push_back(std::move(br));
      const Token& t = Peek(Ctx::Cmd);
      if (IsPlainWord(t, "elif")) {
        Consume();
        continue;
      }
      if (IsPlainWord(t, "else")) {
        Consume();
        c->has_else = true;
        c->else_stmts = NonEmptyList(kStopFi, at);
        if (failed()) return;
      }
      break;
    }
    const Lit* e = ExpectReserved(Ctx::Cmd, "fi");
    if (e == nullptr) return;
    c->end = e->end;
    s->cmd = c;
    return;
  }
  if (v == "while" || v == "until") {
    WhileClause* w = New<WhileClause>(at, at);
    w->until = v == "until";
    w->cond = NonEmptyList(kStopDo, at);
    if (failed()) return;
    if (ExpectReserved(Ctx::Cmd, "do") == nullptr) return;
    w->body = NonEmptyList(kStopDone, at);
    if (failed()) return;
    const Lit* e = ExpectReserved(Ctx::Cmd, "done");
    if (e == nullptr) return;
    w->end = e->end;
    s->cmd = w;
    return;
  }
  if (v == "for" || v == "select") {
    For(s, at, v == "select");
    return;
  }
  if (v == "case") {
    Case(s, at);
    return;
  }
  if (v == "[[") {
    TestClause* tc = New<TestClause>(at, at);
    TestOr(tc);
    if (failed()) return;
    // TestOr stops at the first token it cannot use, which has to be the closing "]]". It is
    // peeked in the test context so that "<" and ">" are not read as redirections.
    const Token& t = Peek(Ctx::Test);
    if (!IsPlainWord(t, "]]")) {
      if (t.t == T::Eof) {
        Fail(at, "reached end of file without matching [[ with ]]");
      } else {
        Fail(t.start, "syntax error in conditional expression: unexpected token " + TokDesc(t));
      }
      return;
    }
    tc->end = P(t.end);
    Consume();
    s->cmd = tc;
    return;
  }
  if (v == "function") {
    const Token& n = Peek(Ctx::Arg);
    if (n.t != T::Word) {
      Unexpected(n);
      return;
    }
    Word* name = n.word;
    Consume();
    FuncDef(s, name, at, true);
    if (s->cmd != nullptr) s->cmd->pos = P(at);
    return;
  }
  if (v == "time") {
    TimeClause* tc = New<TimeClause>(at, kw.end);
    const Token& n = Peek(Ctx::Cmd);
    if (IsPlainWord(n, "-p")) {
      tc->posix = true;
      tc->end = P(n.end);
      Consume();
    }
    const Token& n2 = Peek(Ctx::Cmd);
    // time may stand alone. If the next token ends the statement or closes an outer construct, as
    // in "{ time; }", stmt stays unset and the token is left for the caller.
    if (n2.t != T::Eof && n2.t != T::Newline && n2.t != T::Semi && n2.t != T::Amp && n2.t != T::RParen &&
        n2.t != T::AndAnd && n2.t != T::OrOr && n2.t != T::Pipe && n2.t != T::PipeAll &&
        !StopsAt(n2, kStopRBrace | kStopThen | kStopFi | kStopDone | kStopEsac | kStopCaseEnd | kStopDo | kStopElse |
                         kStopElif)) {
      tc->stmt = Pipeline();
      if (failed()) return;
      tc->end = tc->stmt->end;
    }
    s->cmd = tc;
    return;
  }
  if (v == "coproc") {
    CoprocClause* cc = New<CoprocClause>(at, kw.end);
    const Token& n = Peek(Ctx::Cmd);
    const Lit* nl = n.t == T::Word ? PlainLit(n.word) : nullptr;
    // A compound command right after coproc means that no name was given.
    if (n.t == T::LParen || n.t == T::DLParen || (nl != nullptr && IsReservedStart(nl))) {
      cc->stmt = Command();
    } else if (n.t == T::Word) {
      Word* w = n.word;
      Consume();
      const Token& n2 = Peek(Ctx::Arg);
      const Lit* l2 = n2.t == T::Word ? PlainLit(n2.word) : nullptr;
      // The token after the first word decides what that word is. In "coproc W { cat; }" it is a
      // name, because "{" opens a compound command; in "coproc cat f" it is the command itself.
      if (n2.t == T::LParen || (l2 != nullptr && IsReservedStart(l2) && l2->value != "time" &&
                                l2->value != "function" && l2->value != "coproc")) {
        cc->name = w;
        if (n2.t == T::LParen) {
          // The "(" was read as an argument. Command peeks at it in its own context, so "((" can
          // be read again there as arithmetic.
          cc->stmt = Command();
        } else {
          Stmt* inner = sh_.file.New<Stmt>();
          inner->pos = P(n2.start);
          std::string word = l2->value;
          Compound(inner, word);
          if (failed()) return;
          TrailingRedirects(inner);
          FinishStmt(inner);
          cc->stmt = inner;
        }
      } else {
        Stmt* inner = sh_.file.New<Stmt>();
        inner->pos = w->pos;
        // The first word is already consumed, so it is passed in for Simple to continue with the
        // arguments.
        Simple(inner, w);
        if (failed()) return;
        FinishStmt(inner);
        cc->stmt = inner;
      }
    } else {
      Simple(s, nullptr);
      return;
    }
    if (failed()) return;
    cc->end = cc->stmt->end;
    s->cmd = cc;
    return;
  }
}

// Accepts "do ... done" or "{ ... }" as the body, after optional newlines. at is the start of the
// loop, used for reporting an early end of text.
void Parser::LoopBody(ForClause* f, size_t at) {
  SkipNewlines(Ctx::Cmd);
  if (failed()) return;
  const Token& t = Peek(Ctx::Cmd);
  if (IsPlainWord(t, "{")) {
    Consume();
    f->body = NonEmptyList(kStopRBrace, at);
    if (failed()) return;
    const Lit* e = ExpectReserved(Ctx::Cmd, "}");
    if (e == nullptr) return;
    f->end = e->end;
    return;
  }
  if (ExpectReserved(Ctx::Cmd, "do") == nullptr) return;
  f->body = NonEmptyList(kStopDone, at);
  if (failed()) return;
  const Lit* e = ExpectReserved(Ctx::Cmd, "done");
  if (e == nullptr) return;
  f->end = e->end;
}

void Parser::For(Stmt* s, size_t at, bool select) {
  ForClause* f = New<ForClause>(at, at);
  f->select = select;
  // Attached before parsing, so after a failure s may hold an incomplete loop.
  s->cmd = f;
  SkipBlanks(false);
  // Looks for "((" in the raw text, which works only while no token is buffered: otherwise i_
  // would already be past the next token. The three expressions are then read directly from i_
  // rather than as tokens.
  if (!select && !has_tok_ && StartsWith(i_, "((")) {
    f->c_style = true;
    size_t open = i_;
    i_ += 2;
    // The first two expressions must stop on ";", and the last one on "))". In "for ((i=0; i<3;
    // i++))" they are "i=0", "i<3" and "i++".
    f->init = ArithWord(Mode::ArithFor, open);
    if (failed()) return;
    if (Cur() != ';') {
      Fail(open, "expected `;' in for (( ))");
      return;
    }
    i_++;
    f->cond_expr = ArithWord(Mode::ArithFor, open);
    if (failed()) return;
    if (Cur() != ';') {
      Fail(open, "expected `;' in for (( ))");
      return;
    }
    i_++;
    f->post = ArithWord(Mode::Arith, open);
    if (failed()) return;
    if (!StartsWith(i_, "))")) {
      Fail(open, "reached end of file without matching (( with ))");
      return;
    }
    i_ += 2;
    const Token& t = Peek(Ctx::Arg);
    // The ";" between "))" and the body is optional; LoopBody skips newlines itself.
    if (t.t == T::Semi) Consume();
    LoopBody(f, at);
    return;
  }
  const Token& n = Peek(Ctx::Arg);
  const Lit* name = n.t == T::Word ? PlainLit(n.word) : nullptr;
  if (name == nullptr) {
    Unexpected(n);
    return;
  }
  f->name = const_cast<Lit*>(name);
  Consume();
  SkipNewlines(Ctx::Arg);
  if (failed()) return;
  const Token& t = Peek(Ctx::Arg);
  if (IsPlainWord(t, "in")) {
    Consume();
    // Tells "for x in; do", which has an empty list, from "for x; do", which has no list. items is
    // empty in both.
    f->in = true;
    while (!failed()) {
      // Words are taken until ";" or a newline, so in "for x in a do" the "do" is one more item.
      // Other tokens, including the end of the text, are errors.
      const Token& w = Peek(Ctx::Arg);
      if (w.t == T::Word) {
        f->items.push_back(w.word);
        Consume();
        continue;
      }
      if (w.t == T::Semi || w.t == T::Newline) {
        Consume();
        break;
      }
      Unexpected(w);
      return;
    }
  } else if (t.t == T::Semi) {
    Consume();
  }
  if (failed()) return;
  LoopBody(f, at);
}

// Reads the subject word, "in", and then items until "esac". Patterns are peeked as arguments, so
// "a=b" or "then" is an ordinary pattern.
void Parser::Case(Stmt* s, size_t at) {
  CaseClause* c = New<CaseClause>(at, at);
  s->cmd = c;
  const Token& w = Peek(Ctx::Arg);
  if (w.t != T::Word) {
    Unexpected(w);
    return;
  }
  c->word = w.word;
  Consume();
  SkipNewlines(Ctx::Arg);
  if (failed()) return;
  if (ExpectReserved(Ctx::Arg, "in") == nullptr) return;
  for (;;) {
    SkipNewlines(Ctx::Arg);
    if (failed()) return;
    const Token& t = Peek(Ctx::Arg);
    // Checked before an optional "(", so a bare "esac" closes the construct, while "(esac)" can
    // still be used as a pattern.
    if (IsPlainWord(t, "esac")) {
      c->end = P(t.end);
      Consume();
      return;
    }
    CaseItem* item = New<CaseItem>(t.start, t.start);
    if (t.t == T::LParen) {
      Consume();
    }
    // Collects the alternatives of one item: "a|b)" adds two patterns and leaves with the ")"
    // consumed.
    for (;;) {
      const Token& p = Peek(Ctx::Arg);
      if (p.t != T::Word) {
        if (p.t == T::Eof) {
          Fail(at, "reached end of file without matching case with esac");
        } else {
          Unexpected(p);
        }
        return;
      }
      item->patterns.push_back(p.word);
      Consume();
      const Token& sep = Peek(Ctx::Arg);
      if (sep.t == T::Pipe) {
        Consume();
        continue;
      }
      if (sep.t == T::RParen) {
        Consume();
        break;
      }
      Unexpected(sep);
      return;
    }
    // StmtList is used, not NonEmptyList, because an item may have no commands, as in "a) ;;".
    item->stmts = StmtList(kStopCaseEnd | kStopEsac);
    if (failed()) return;
    const Token& e = Peek(Ctx::Cmd);
    c->items.push_back(item);
    // The terminator's text is kept in op, since ";;", ";&" and ";;&" all lead on to the next item
    // here.
    if (e.t == T::DSemi || e.t == T::SemiAnd || e.t == T::DSemiAnd) {
      item->op = TokText(e.t);
      item->end = P(e.end);
      Consume();
      continue;
    }
    // The last item may leave out its terminator. It then ends where "esac" starts, and op is not
    // set.
    if (IsPlainWord(e, "esac")) {
      item->end = P(e.start);
      c->end = P(e.end);
      Consume();
      return;
    }
    if (e.t == T::Eof) {
      Fail(at, "reached end of file without matching case with esac");
    } else {
      Unexpected(e);
    }
    return;
  }
}

}  // namespace qm::shellparse::internal
