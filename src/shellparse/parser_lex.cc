// Lexing on demand: tokens, assignments and arrays, here-document bodies.
#include "shellparse/parser_internal.h"

namespace qm::shellparse::internal {

// Holds one token of lookahead in tok_. The buffered token is handed back while its reading suits
// ctx; otherwise i_ goes back to its start and the same text is lexed again. The result refers to
// tok_ itself, so the next Peek that lexes overwrites it: copy any field needed after that point.
const Token& Parser::Peek(Ctx ctx) {
  if (has_tok_) {
    bool ctx_matters = tok_.t == T::Word || tok_.t == T::Assign || tok_.t == T::Redir || tok_.t == T::LParen ||
                       tok_.t == T::DLParen || tok_.t == T::Less || tok_.t == T::Greater;
    // After a failure the buffered token is returned even if it was read for another context, so
    // error paths do no further lexing here.
    if (tok_.ctx == ctx || !ctx_matters || failed() || !NeedsRelex(tok_, ctx)) return tok_;
    // Read it again the way this place needs it. Re-reading is bounded so
    // that no text can make the parser read it over and over.
    relexed_ += tok_.end - tok_.start;
    // The allowance grows with the source: a 1,000-byte source permits 4 * 1000 + 65536 = 69,536
    // re-read bytes before the parse fails.
    if (relexed_ > 4 * src_.size() + 65536) {
      Fail(tok_.start, "command too complex");
      return tok_;
    }
    i_ = tok_.start;
    // Lexing a word can queue here-documents from commands nested inside it. Cutting the queue
    // back to its length before this token keeps the second reading from queuing them twice.
    pending_.resize(tok_.pending_before);
    has_tok_ = false;
  }
  Lex(ctx);
  has_tok_ = true;
  return tok_;
}

// Tells whether lexing from the same start under "to" could give a different token. "a=1" read as
// an argument is a Word, but where assignments are allowed it becomes an Assign, and the reverse
// holds too.
bool Parser::NeedsRelex(const Token& t, Ctx to) const {
  bool was_test = t.ctx == Ctx::Test, is_test = to == Ctx::Test;
  bool assigns = to == Ctx::Cmd || to == Ctx::Decl;
  switch (t.t) {
    case T::Word:
      if (assigns && LooksLikeAssignAt(t.start)) return true;
      // Outside a test, "2>" at the start of "2>f" belongs to one redirection token. Inside a
      // test, "2" is a word and ">" is an operator of its own.
      return was_test != is_test && (C(t.end) == '<' || C(t.end) == '>');
    case T::Assign: return !assigns;
    case T::Redir:
    case T::Less:
    case T::Greater:
    case T::Amp: return was_test != is_test;
    // "((" read as an argument gives a bare LParen; at the start of a command it may be a whole
    // arithmetic command.
    case T::LParen: return to == Ctx::Cmd && StartsWith(t.start, "((");
    case T::DLParen: return to != Ctx::Cmd;
    default: return false;
  }
}

// A word of several parts never matches, even if its text would add up to w, because the
// comparison needs one part that is a literal.
bool Parser::IsPlainWord(const Token& t, std::string_view w) const {
  if (t.t != T::Word || t.word == nullptr || t.word->parts.size() != 1) return false;
  const Lit* l = As<Lit>(t.word->parts[0]);
  return l != nullptr && std::string_view(l->value) == w;
}

// Gives null for a null word, for several parts and for a single part that is not a literal, so
// callers can test keywords and names without checking the word first.
const Lit* Parser::PlainLit(const Word* w) {
  if (w == nullptr || w->parts.size() != 1) return nullptr;
  return As<Lit>(w->parts[0]);
}

// Stops on a newline instead of skipping it, since a newline is a token and here-document bodies
// start after it. A backslash before a newline joins the lines and counts as a blank. Without
// comments, "#" stays unread.
void Parser::SkipBlanks(bool comments) {
  while (!AtEof()) {
    char c = Cur();
    if (IsBlank(c)) {
      i_++;
    } else if (c == '\\' && Has(i_ + 1, '\n')) {
      i_ += 2;
    } else if (c == '#' && comments) {
      while (!AtEof() && Cur() != '\n') i_++;
    } else {
      break;
    }
  }
}

void Parser::Lex(Ctx ctx) {
  Token tk;
  LexInto(tk, ctx);
  tok_ = tk;
}

// Reads one token at i_. Here-document count and start are recorded before anything is consumed,
// which is what lets Peek rewind. On failure it returns with the token partly filled, so callers
// must test failed() before trusting its type.
void Parser::LexInto(Token& tok, Ctx ctx) {
  tok.ctx = ctx;
  tok.pending_before = pending_.size();
  SkipBlanks(true);
  tok.start = i_;
  if (AtEof()) {
    // Text may end on the line that holds the operator, as in "cat <<EOF" with nothing after it.
    // Reading the queue here still gives such a redirection a body, though an empty one.
    ReadHeredocs();
    tok.t = T::Eof;
    tok.end = i_;
    return;
  }
  char c = Cur();
  auto op = [&](T t, size_t len) {
    tok.t = t;
    i_ += len;
    tok.end = i_;
  };
  switch (c) {
    case '\n':
      i_++;
      tok.t = T::Newline;
      tok.end = i_;
      // Bodies start right after the newline, so they are read before the next token. tok.end
      // stays just past the newline while i_ moves beyond the bodies.
      ReadHeredocs();
      return;
    case ';':
      // Longer operators are tried first; testing ";;" before ";;&" would split the latter into
      // two tokens.
      if (StartsWith(i_, ";;&")) return op(T::DSemiAnd, 3);
      if (StartsWith(i_, ";;")) return op(T::DSemi, 2);
      if (StartsWith(i_, ";&")) return op(T::SemiAnd, 2);
      return op(T::Semi, 1);
    case '&':
      if (StartsWith(i_, "&&")) return op(T::AndAnd, 2);
      if (ctx != Ctx::Test) {
        if (StartsWith(i_, "&>>")) return RedirTok(tok, RedirOp::AppAll, 3, nullptr);
        if (StartsWith(i_, "&>")) return RedirTok(tok, RedirOp::RdrAll, 2, nullptr);
      }
      return op(T::Amp, 1);
    case '|':
      if (StartsWith(i_, "||")) return op(T::OrOr, 2);
      if (StartsWith(i_, "|&")) return op(T::PipeAll, 2);
      return op(T::Pipe, 1);
    case '(':
      // If ArithCloses accepts the text, the whole "((...))" becomes one DLParen token carrying
      // its expression. Otherwise the first "(" is returned alone, so "((a); b)" can be read as
      // nested subshells.
      if (ctx == Ctx::Cmd && Has(i_ + 1, '(') && ArithCloses(i_ + 2)) {
        size_t start = i_;
        i_ += 2;
        Word* w = ArithWord(Mode::Arith, start);
        if (failed()) return;
        if (!StartsWith(i_, "))")) {
          Fail(i_, "reached end of file without matching (( with ))");
          return;
        }
        i_ += 2;
        tok.t = T::DLParen;
        tok.word = w;
        tok.end = i_;
        return;
      }
      return op(T::LParen, 1);
    case ')': return op(T::RParen, 1);
    case '<':
    case '>':
      if (Has(i_ + 1, '(')) break;  // process substitution: a word
      if (ctx == Ctx::Test) return op(c == '<' ? T::Less : T::Greater, 1);
      return LexRedirOp(tok, nullptr);
    default: break;
  }
  // Must come before LexWord, which would take "a=1" as a plain word. In argument position that is
  // the wanted result, as in "echo a=1".
  if ((ctx == Ctx::Cmd || ctx == Ctx::Decl) && LooksLikeAssign()) {
    Assign* a = LexAssign();
    if (failed()) return;
    tok.t = T::Assign;
    tok.assign = a;
    tok.end = i_;
    return;
  }
  if (funsub_depth_ > 0 && ctx == Ctx::Cmd && c == '}') {
    // The "}" that closes ${ cmd;} stands alone whatever follows it, as
    // the closing quote in "${ cmd;}".
    Word* w = New<Word>(i_, i_ + 1);
    w->parts.push_back(NewLit(i_, i_ + 1));
    i_++;
    tok.t = T::Word;
    tok.word = w;
    tok.end = i_;
    return;
  }
  Word* w = LexWord(Mode::Normal);
  if (failed()) return;
  // The operator has to touch the word: in "2>f" LexWord stops on ">", while in "2 >f" it stops on
  // the blank and "2" stays an argument. A following "(" means process substitution instead.
  if (ctx != Ctx::Test && (Cur() == '<' || Cur() == '>') && !Has(i_ + 1, '(')) {
    // 2>file and {fd}>file: the word names the descriptor.
    const Lit* l = PlainLit(w);
    if (l != nullptr && IsFdLiteral(l->value)) {
      Lit* fd = NewLit(tok.start, i_);
      LexRedirOp(tok, fd);
      return;
    }
  }
  tok.t = T::Word;
  tok.word = w;
  tok.end = i_;
}

// Accepts all digits or a name in braces: "2" and "{fd}" pass, "{1}" and "{}" do not. The loop
// bound k + 1 leaves the closing brace out of the name check.
bool Parser::IsFdLiteral(std::string_view v) {
  if (v.empty()) return false;
  bool digits = true;
  for (char ch : v) digits = digits && IsDigit(ch);
  if (digits) return true;
  if (v.size() < 3 || v.front() != '{' || v.back() != '}') return false;
  if (!IsNameStart(v[1])) return false;
  for (size_t k = 2; k + 1 < v.size(); k++)
    if (!IsNameChar(v[k])) return false;
  return true;
}

void Parser::RedirTok(Token& tok, RedirOp rop, size_t len, Lit* fd) {
  tok.t = T::Redir;
  tok.rop = rop;
  tok.fd = fd;
  i_ += len;
  tok.end = i_;
}

// Expects i_ on "<" or ">", and treats anything but "<" as ">". Longer spellings come first, so
// "<<<" is not taken for "<<" and a stray "<". The target word is left for Redirection to read.
void Parser::LexRedirOp(Token& tok, Lit* fd) {
  if (Cur() == '<') {
    if (StartsWith(i_, "<<<")) return RedirTok(tok, RedirOp::WordHdoc, 3, fd);
    if (StartsWith(i_, "<<-")) return RedirTok(tok, RedirOp::DashHdoc, 3, fd);
    if (StartsWith(i_, "<<")) return RedirTok(tok, RedirOp::Hdoc, 2, fd);
    if (StartsWith(i_, "<>")) return RedirTok(tok, RedirOp::RdrInOut, 2, fd);
    if (StartsWith(i_, "<&")) return RedirTok(tok, RedirOp::DplIn, 2, fd);
    return RedirTok(tok, RedirOp::RdrIn, 1, fd);
  }
  if (StartsWith(i_, ">>")) return RedirTok(tok, RedirOp::AppOut, 2, fd);
  if (StartsWith(i_, ">&")) return RedirTok(tok, RedirOp::DplOut, 2, fd);
  if (StartsWith(i_, ">|")) return RedirTok(tok, RedirOp::ClbOut, 2, fd);
  return RedirTok(tok, RedirOp::RdrOut, 1, fd);
}

// Finds the "]" that pairs with the "[" at k without moving i_. In "a[b[1]]=x" with k = 1, the
// depth goes 1, 2, 1, 0 and the result is 6. Brackets inside quotes or after a backslash are not
// counted.
size_t Parser::ScanIndex(size_t k) const {
  int depth = 0;
  for (size_t j = k; !Eof(j); j++) {
    char ch = src_[j];
    if (ch == '\\') {
      j++;
    } else if (ch == '\'') {
      j++;
      while (!Eof(j) && src_[j] != '\'') j++;
      if (Eof(j)) return std::string_view::npos;
    } else if (ch == '"') {
      j++;
      while (!Eof(j) && src_[j] != '"') {
        if (src_[j] == '\\') j++;
        j++;
      }
      if (Eof(j)) return std::string_view::npos;
    } else if (ch == '[') {
      depth++;
    } else if (ch == ']') {
      if (--depth == 0) return j;
    } else if (ch == '\n' || ch == ';' || ch == '&' || ch == '|') {
      return std::string_view::npos;
    }
  }
  return std::string_view::npos;
}

// Checks for a name, an optional balanced index, then "=" or "+=". It moves nothing, so both the
// lexer and NeedsRelex can ask it about any offset.
bool Parser::LooksLikeAssignAt(size_t j) const {
  if (!IsNameStart(C(j))) return false;
  while (IsNameChar(C(j))) j++;
  if (Has(j, '[')) {
    size_t close = ScanIndex(j);
    if (close == std::string_view::npos) return false;
    j = close + 1;
  }
  if (Has(j, '+') && Has(j + 1, '=')) return true;
  return Has(j, '=');
}

// Relies on LooksLikeAssign having accepted the text at i_: the "=" is stepped over without a
// check. For "x=" followed by a separator, value stays unset and has_array stays false.
Assign* Parser::LexAssign() {
  size_t start = i_;
  Assign* a = New<Assign>(start, start);
  size_t j = i_;
  while (IsNameChar(C(j))) j++;
  a->name = NewLit(i_, j);
  i_ = j;
  if (Cur() == '[') {
    DepthGuard g(*this, i_);
    if (failed()) return nullptr;
    size_t open = i_;
    i_++;
    a->index = PartsWord(Mode::Index, i_);
    if (failed()) return nullptr;
    if (Cur() != ']') {
      Fail(open, "reached end of file without matching [ with ]");
      return nullptr;
    }
    i_++;
  }
  if (Cur() == '+') {
    a->append = true;
    i_++;
  }
  i_++;  // '='
  if (Cur() == '(') {
    LexArray(a);
    if (failed()) return nullptr;
  } else if (!AtEof() && !IsMeta(Cur())) {
    a->value = LexWord(Mode::Normal);
    if (failed()) return nullptr;
  } else if (StartsWith(i_, "<(") || StartsWith(i_, ">(")) {
    a->value = LexWord(Mode::Normal);
    if (failed()) return nullptr;
  }
  a->end = P(i_);
  return a;
}

void Parser::LexArray(Assign* a) {
  DepthGuard g(*this, i_);
  if (failed()) return;
  size_t open = i_;
  a->has_array = true;
  i_++;
  for (;;) {
    // Blanks, newlines and comments separate the elements.
    for (;;) {
      SkipBlanks(true);
      if (Cur() == '\n') {
        i_++;
        // A newline between elements is consumed here and not by LexInto, so here-documents queued
        // earlier on the line must be read at this point too.
        ReadHeredocs();
        continue;
      }
      break;
    }
    if (AtEof()) {
      Fail(open, "reached end of file without matching ( with )");
      return;
    }
    if (Cur() == ')') {
      i_++;
      return;
    }
    size_t el_start = i_;
    ArrayElem* e = New<ArrayElem>(el_start, el_start);
    if (Cur() == '[') {
      size_t close = ScanIndex(i_);
      // "[k]" is an index only if "=" follows its closing bracket directly; "[ab]*" falls through
      // and is read as an ordinary word.
      if (close != std::string_view::npos && Has(close + 1, '=')) {
        i_++;
        e->index = PartsWord(Mode::Index, i_);
        if (failed()) return;
        // Skips both "]" and "=". With "[10]=x" starting at 0, close is 3 and the value starts at
        // 5.
        i_ = close + 2;
        if (!AtEof() && (!IsMeta(Cur()) || StartsWith(i_, "<(") || StartsWith(i_, ">("))) {
          e->value = LexWord(Mode::Normal);
          if (failed()) return;
        }
        e->end = P(i_);
        a->array.push_back(e);
        continue;
      }
    }
    if (IsMeta(Cur()) && !StartsWith(i_, "<(") && !StartsWith(i_, ">(")) {
      Fail(i_, std::string("syntax error near unexpected token `") + Cur() + "' in array");
      return;
    }
    e->value = LexWord(Mode::Normal);
    if (failed()) return;
    e->end = P(i_);
    a->array.push_back(e);
  }
}

void Parser::ReadHeredocs() {
  if (pending_.empty()) return;
  std::vector<PendingHeredoc> docs;
  // Emptying the queue first matters because a body can hold commands with newlines of their own,
  // which would call back here and read the outer documents again. Bodies are read in queue order,
  // each starting where the last one left i_.
  docs.swap(pending_);
  for (auto& d : docs) {
    if (failed()) return;
    ReadHeredoc(d);
  }
}

// Scans line by line for the delimiter, then builds the body from the lines before it. With i_ at
// 10 and "hi\nEOF\n" there, the body spans 10 to 13 and reading resumes at 17. If no line matches,
// the body runs to limit_ and this is not an error.
void Parser::ReadHeredoc(const PendingHeredoc& d) {
  size_t body_start = i_;
  size_t body_end = limit_;
  size_t next = limit_;
  size_t ls = i_;
  while (ls < limit_) {
    size_t le = ls;
    while (le < limit_ && src_[le] != '\n') le++;
    // Leading tabs are passed over just for comparing with the delimiter; the body's range still
    // includes them.
    size_t ts = ls;
    if (d.dash)
      while (ts < le && src_[ts] == '\t') ts++;
    std::string_view line = src_.substr(ts, le - ts);
    if (line == d.delim) {
      body_end = ls;
      next = le < limit_ ? le + 1 : le;
      break;
    }
    // Inside $( ), bash also takes "EOF)" as the end of the body.
    if (sh_.in_cmd_subst > 0 && line.size() > d.delim.size() && line.substr(0, d.delim.size()) == d.delim &&
        line[d.delim.size()] == ')') {
      body_end = ls;
      // Resumes on the ")" so that the enclosing substitution can still close with it.
      next = ts + d.delim.size();
      break;
    }
    ls = le < limit_ ? le + 1 : le;
    if (le >= limit_) break;
  }
  Word* body = New<Word>(body_start, body_end);
  if (body_end > body_start) {
    // A quoted delimiter makes the body one literal; otherwise its expansions are parsed into
    // parts.
    if (d.quoted) {
      body->parts.push_back(NewLit(body_start, body_end));
    } else {
      size_t saved_limit = limit_;
      // Lowering limit_ keeps an unclosed expansion in the body from reading into the delimiter
      // and the code after it. It is restored before the failure test so that both paths leave it
      // as it was.
      limit_ = body_end;
      i_ = body_start;
      Parts(body->parts, Mode::Heredoc);
      limit_ = saved_limit;
      if (failed()) return;
    }
  }
  d.redir->hdoc = body;
  sh_.heredoc = true;
  i_ = next;
}

// Removes quoting from the delimiter as written and reports whether there was some: E"O"F gives
// EOF with quoted set to true.
std::string Parser::HeredocDelim(std::string_view raw, bool& quoted) {
  std::string out;
  quoted = false;
  char q = 0;
  for (size_t k = 0; k < raw.size(); k++) {
    char c = raw[k];
    if (q == '\'') {
      if (c == '\'') {
        q = 0;
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\\' && k + 1 < raw.size()) {
      quoted = true;
      out += raw[++k];
      continue;
    }
    if (q == '"') {
      if (c == '"') {
        q = 0;
      } else {
        out += c;
      }
      continue;
    }
    if (c == '\'' || c == '"') {
      quoted = true;
      q = c;
      continue;
    }
    // Drops the "$" of $'...' and $"..."; the quote itself is handled on the next pass.
    if (c == '$' && k + 1 < raw.size() && (raw[k + 1] == '\'' || raw[k + 1] == '"')) continue;
    out += c;
  }
  return out;
}

}  // namespace qm::shellparse::internal
