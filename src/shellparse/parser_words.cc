// Words: quoting, expansions, substitutions and extended globs.
#include <array>

#include "shellparse/parser_internal.h"

namespace qm::shellparse::internal {

namespace {

// The bytes that a word outside quotes takes as they are, whatever follows
// them: no metacharacter, quote, escape, expansion or glob operator.
constexpr auto kWordPlainByte = [] {
  // Starts with all 256 bytes plain and clears the special ones at compile time. Bytes from 0x80
  // up stay plain, so UTF-8 text passes as part of a run. Characters such as "@" and "+" are
  // cleared only because a "(" after them starts a glob.
  std::array<bool, 256> t{};
  t.fill(true);
  for (unsigned char c : std::string_view(" \t\n;&|<>()\\'\"`$?*+@!")) t[c] = false;
  return t;
}();

// The cast matters where char is signed, since a byte above 0x7F would otherwise become a negative
// index.
bool wordPlainByte(char c) { return kWordPlainByte[static_cast<unsigned char>(c)]; }

}  // namespace

// Reads one word from the current position. The node starts out with an empty range and gets its
// end once Parts has moved i_. If Parts stops at once, the word comes back without parts, and
// after an error it is still returned, so callers have to test failed().
Word* Parser::LexWord(Mode m) {
  size_t start = i_;
  Word* w = New<Word>(start, start);
  Parts(w->parts, m);
  w->end = P(i_);
  return w;
}

Word* Parser::PartsWord(Mode m, size_t start) {
  Word* w = New<Word>(start, start);
  Parts(w->parts, m);
  w->end = P(i_);
  return w;
}

// Recursion through nested arithmetic passes here, so the depth guard comes first, and failed() is
// tested at once because the guard reports excess depth that way. Null means either an error or an
// empty expression, as in "$(())"; callers tell them apart with failed().
Word* Parser::ArithWord(Mode m, size_t at) {
  DepthGuard g(*this, at);
  if (failed()) return nullptr;
  size_t start = i_;
  Word* w = New<Word>(start, start);
  Parts(w->parts, m);
  w->end = P(i_);
  if (w->parts.empty()) return nullptr;
  return w;
}

// Decides whether "((" opens arithmetic. Scanning from k, just past the two parentheses, it finds
// the first unmatched ")" and asks whether another follows directly: "1+2))" gives true, "a) )"
// gives false. Quoted text and escaped bytes are skipped so that their parentheses do not count.
bool Parser::ArithCloses(size_t k) const {
  int depth = 0;
  for (size_t j = k; !Eof(j); j++) {
    char ch = src_[j];
    if (ch == '\\') {
      j++;
    } else if (ch == '\'') {
      j++;
      while (!Eof(j) && src_[j] != '\'') j++;
    } else if (ch == '"') {
      j++;
      while (!Eof(j) && src_[j] != '"') {
        if (src_[j] == '\\') j++;
        j++;
      }
    } else if (ch == '(') {
      depth++;
    } else if (ch == ')') {
      if (depth == 0) return Has(j + 1, ')');
      depth--;
    }
  }
  // With no unmatched ")" up to the end, the text counts as arithmetic, and the caller then
  // reports the missing "))".
  return true;
}

// Collects the parts of one word until the byte that ends mode m, leaving i_ on that byte for the
// caller to check. Literal text gathers from lit_start and is flushed as one Lit before another
// part is added, which keeps the parts in source order. depth counts the brackets that belong to
// the mode, so nested ones do not end the word.
void Parser::Parts(NodeList& parts, Mode m) {
  size_t lit_start = std::string_view::npos;
  int depth = 0;
  auto flush = [&]() {
    if (lit_start != std::string_view::npos && i_ > lit_start) parts.push_back(NewLit(lit_start, i_));
    lit_start = std::string_view::npos;
  };
  auto lit = [&](size_t n) {
    if (lit_start == std::string_view::npos) lit_start = i_;
    i_ += n;
  };
  while (!AtEof() && !failed()) {
    char c = Cur();
    // A run of plain bytes is one step: most of a command line is such runs.
    if (m == Mode::Normal && wordPlainByte(c)) {
      // The run ends at the first special byte or at limit_, and that byte goes through the full
      // tests in the next round.
      size_t k = i_ + 1;
      while (k < limit_ && wordPlainByte(src_[k])) k++;
      lit(k - i_);
      continue;
    }
    // Where does this mode stop?
    switch (m) {
      case Mode::Normal:
        // "<(" and ">(" begin a process substitution inside the word, so these two metacharacters
        // do not end it. The goto is needed because a break would leave only the switch.
        if (IsMeta(c) && !((c == '<' || c == '>') && Has(i_ + 1, '('))) goto done;
        break;
      case Mode::DblQuote:
        if (c == '"') goto done;
        break;
      // No byte ends a here-document body; only the end of the input does.
      case Mode::Heredoc: break;
      case Mode::ParamArg:
      case Mode::ParamPat:
        // bash does not pair up plain braces here: ${x%%[{]*} ends at the first "}".
        if (c == '}') goto done;
        // In a pattern the slash separates it from the replacement. The replacement is read as
        // ParamArg, where a slash is ordinary text.
        if (c == '/' && m == Mode::ParamPat) goto done;
        break;
      case Mode::Index:
      case Mode::ArithBrk:
        // The stop test runs before the counting, so in "b[0]]" the first "]" only lowers the
        // depth and the second one ends the index.
        if (c == ']' && depth == 0) goto done;
        if (c == '[') depth++;
        if (c == ']') depth--;
        break;
      case Mode::Arith:
      case Mode::ArithFor:
        if (c == ')' && depth == 0) goto done;
        // Semicolons separate the sections of "for ((i=0; i<3; i++))", but not inside nested
        // parentheses.
        if (c == ';' && m == Mode::ArithFor && depth == 0) goto done;
        if (c == '(') depth++;
        if (c == ')') depth--;
        break;
      case Mode::Regex:
        // Outside parentheses bash ends the regex at a blank and at the
        // operators & ; < > (a following "&&" joins another term).
        if (depth == 0 && (c == ' ' || c == '\t' || c == '\n' || c == '&' || c == ';')) goto done;
        if (depth == 0 && (c == '<' || c == '>') && !Has(i_ + 1, '(')) goto done;
        // An unmatched ")" closes a group around the whole test and is not part of the regex,
        // whereas "^(x|y)$" keeps its own pair.
        if (c == ')' && depth == 0) goto done;
        if (c == '(') depth++;
        if (c == ')') depth--;
        break;
    }
    if (c == '\\') {
      // The pair is taken whole, before the quote and expansion tests, so an escaped quote or "$"
      // starts nothing and an escaped "}" does not end the word. A backslash at the very end
      // counts as one byte, to keep i_ within the text.
      lit(Eof(i_ + 1) ? 1 : 2);
      continue;
    }
    if (c == '\'' && m != Mode::DblQuote && m != Mode::Heredoc) {
      flush();
      SingleQuoted(parts, false);
      continue;
    }
    if (c == '"' && m != Mode::DblQuote && m != Mode::Heredoc) {
      flush();
      DoubleQuoted(parts, false);
      continue;
    }
    if (c == '`') {
      flush();
      // Within double quotes a backslash before a double quote is removed as well, so the callee
      // has to know the mode.
      Backquoted(parts, m == Mode::DblQuote);
      continue;
    }
    if (c == '$' && DollarExpands(m)) {
      flush();
      Dollar(parts, m);
      continue;
    }
    if (m == Mode::Normal) {
      if ((c == '<' || c == '>') && Has(i_ + 1, '(')) {
        flush();
        ProcSubstitution(parts);
        continue;
      }
      if ((c == '?' || c == '*' || c == '+' || c == '@' || c == '!') && Has(i_ + 1, '(')) {
        flush();
        ExtGlobPart(parts);
        continue;
      }
    }
    // What is left is ordinary text, including a "$" that starts no expansion.
    lit(1);
  }
done:
  flush();
}

bool Parser::DollarExpands(Mode m) const {
  char n = C(i_ + 1);
  if (Eof(i_ + 1)) return false;
  if (n == '(' || n == '{' || n == '[') return true;
  // Inside double quotes and here-documents the quote is not part of the "$". In "cost$" written
  // within double quotes, the closing quote must still end the string.
  if (n == '\'' || n == '"') return m != Mode::DblQuote && m != Mode::Heredoc;
  return IsNameStart(n) || IsDigit(n) || IsSpecialParam(n);
}

void Parser::SingleQuoted(NodeList& parts, bool dollar) {
  // For the dollar form the caller has already stepped over "$", so the start goes back one byte
  // to include it.
  size_t start = dollar ? i_ - 1 : i_;
  i_++;
  size_t vstart = i_;
  while (!AtEof() && Cur() != '\'') {
    // Only the $'...' form has escapes; in plain single quotes a backslash is an ordinary byte.
    if (dollar && Cur() == '\\') i_++;
    i_++;
  }
  if (AtEof()) {
    Fail(start, "reached end of file without closing quote '");
    return;
  }
  SglQuoted* q = New<SglQuoted>(start, i_ + 1);
  q->dollar = dollar;
  q->value.assign(src_.substr(vstart, i_ - vstart));
  i_++;
  parts.push_back(q);
}

void Parser::DoubleQuoted(NodeList& parts, bool dollar) {
  size_t start = dollar ? i_ - 1 : i_;
  DepthGuard g(*this, start);
  if (failed()) return;
  i_++;
  DblQuoted* q = New<DblQuoted>(start, start);
  // Parts comes back on the closing quote, at the end of the text or after an error. With errors
  // ruled out next, anything but a quote means the text ran out.
  Parts(q->parts, Mode::DblQuote);
  if (failed()) return;
  if (Cur() != '"') {
    Fail(start, "reached end of file without closing quote \"");
    return;
  }
  i_++;
  q->dollar = dollar;
  q->end = P(i_);
  parts.push_back(q);
}

// Keeps the pattern as raw text instead of parsing its parts: "@(x|y)" gives op "@" and pattern
// "x|y". Nested parentheses are counted, while quoted sections and escaped bytes are skipped, so a
// ")" in them does not close the glob.
void Parser::ExtGlobPart(NodeList& parts) {
  size_t start = i_;
  char op = Cur();
  i_ += 2;
  size_t pstart = i_;
  int depth = 0;
  while (!AtEof()) {
    char c = Cur();
    if (c == '\\') {
      i_ += 2;
      continue;
    }
    if (c == '\'' || c == '"') {
      char q = c;
      i_++;
      while (!AtEof() && Cur() != q) {
        if (q == '"' && Cur() == '\\') i_++;
        i_++;
      }
      if (AtEof()) break;
      i_++;
      continue;
    }
    if (c == '(') depth++;
    if (c == ')') {
      if (depth == 0) break;
      depth--;
    }
    i_++;
  }
  if (AtEof()) {
    Fail(start, std::string("reached end of file without matching ") + op + "( with )");
    return;
  }
  ExtGlob* g = New<ExtGlob>(start, i_ + 1);
  g->op = op;
  g->pattern.assign(src_.substr(pstart, i_ - pstart));
  i_++;
  parts.push_back(g);
}

// Removes one level of backslashes, then parses the result with a separate Parser. The map gives
// the original offset of each byte in text, so positions in the nested tree refer to the source:
// for an escaped "$" the text holds only "$", mapped to the byte after the backslash. Other
// backslashes are kept.
void Parser::Backquoted(NodeList& parts, bool in_dquote) {
  size_t start = i_;
  i_++;
  std::string text;
  std::vector<uint32_t> map;
  while (!AtEof() && Cur() != '`') {
    char c = Cur();
    if (c == '\\' && !Eof(i_ + 1)) {
      char n = src_[i_ + 1];
      if (n == '\\' || n == '`' || n == '$' || (in_dquote && n == '"')) {
        map.push_back(static_cast<uint32_t>(OrigOffset(i_ + 1)));
        text += n;
        i_ += 2;
        continue;
      }
    }
    map.push_back(static_cast<uint32_t>(OrigOffset(i_)));
    text += c;
    i_++;
  }
  if (AtEof()) {
    Fail(start, "reached end of file without closing quote `");
    return;
  }
  // One entry more than text has bytes, so that the position at its end can be mapped too.
  map.push_back(static_cast<uint32_t>(OrigOffset(i_)));
  CmdSubst* cs = New<CmdSubst>(start, i_ + 1);
  cs->backquotes = true;
  {
    DepthGuard g(*this, start);
    if (failed()) return;
    // The nested parser shares sh_ with this one, which is why a failure inside it shows in
    // failed() below.
    Parser sub(sh_, text, &map);
    cs->stmts = sub.ParseAll();
    if (failed()) return;
  }
  i_++;
  parts.push_back(cs);
}

// Runs the statement parser in the middle of reading a word. The lookahead flag is cleared so that
// tokens are read afresh from i_, and funsub_depth_ is zeroed so that an enclosing "${ ...}" has
// no effect inside the parentheses. Both are put back on success. open_at is where a missing ")"
// is reported, and what is the opener named in that message.
std::vector<Stmt*> Parser::NestedStmts(size_t open_at, const char* what) {
  DepthGuard g(*this, open_at);
  if (failed()) return {};
  bool saved_tok = has_tok_;
  has_tok_ = false;
  int saved_funsub = funsub_depth_;
  funsub_depth_ = 0;
  sh_.in_cmd_subst++;
  auto stmts = StmtList(kStopRParen);
  // Lowered before the failure test, so the shared counter is balanced on errors as well.
  sh_.in_cmd_subst--;
  funsub_depth_ = saved_funsub;
  if (failed()) return {};
  const Token& t = Peek(Ctx::Arg);
  if (t.t != T::RParen) {
    if (t.t == T::Eof) {
      Fail(open_at, std::string("reached end of file without matching ") + what + " with )");
    } else {
      Unexpected(t);
    }
    return {};
  }
  // Consuming ")" leaves i_ just behind it, and the callers take their end position from there.
  Consume();
  has_tok_ = saved_tok;
  return stmts;
}

void Parser::ProcSubstitution(NodeList& parts) {
  size_t start = i_;
  ProcSubst* ps = New<ProcSubst>(start, start);
  ps->out = Cur() == '>';
  i_ += 2;
  ps->stmts = NestedStmts(start, ps->out ? ">(" : "<(");
  if (failed()) return;
  ps->end = P(i_);
  parts.push_back(ps);
}

void Parser::Dollar(NodeList& parts, Mode m) {
  size_t start = i_;
  char n = C(i_ + 1);
  if (n == '(') {
    // "$((" may also be a command substitution that starts with a subshell, so the text ahead is
    // scanned before the arithmetic branch is chosen.
    if (Has(i_ + 2, '(') && ArithCloses(i_ + 3)) {
      i_ += 3;
      ArithmExp* a = New<ArithmExp>(start, start);
      a->x = ArithWord(Mode::Arith, start);
      if (failed()) return;
      // Parts stops at a single unmatched ")", so the second one has to be checked here.
      if (!StartsWith(i_, "))")) {
        Fail(start, "reached end of file without matching $(( with ))");
        return;
      }
      i_ += 2;
      a->end = P(i_);
      parts.push_back(a);
      return;
    }
    // Skips only "$(", so in "$((a) )" the second parenthesis is left for the statement parser to
    // read as a subshell.
    i_ += 2;
    CmdSubst* cs = New<CmdSubst>(start, start);
    cs->stmts = NestedStmts(start, "$(");
    if (failed()) return;
    cs->end = P(i_);
    parts.push_back(cs);
    return;
  }
  if (n == '[') {
    i_ += 2;
    ArithmExp* a = New<ArithmExp>(start, start);
    a->bracket = true;
    a->x = ArithWord(Mode::ArithBrk, start);
    if (failed()) return;
    if (Cur() != ']') {
      Fail(start, "reached end of file without matching $[ with ]");
      return;
    }
    i_++;
    a->end = P(i_);
    parts.push_back(a);
    return;
  }
  if (n == '{') {
    BracedParam(parts, m);
    return;
  }
  if (n == '\'') {
    i_++;
    SingleQuoted(parts, true);
    return;
  }
  if (n == '"') {
    i_++;
    DoubleQuoted(parts, true);
    return;
  }
  ParamExp* pe = New<ParamExp>(start, start);
  pe->short_form = true;
  i_++;
  size_t ns = i_;
  // A name is read as far as it goes, but other parameters take exactly one byte: "$10" is $1
  // followed by the literal "0".
  if (IsNameStart(Cur())) {
    while (IsNameChar(Cur())) i_++;
  } else {
    i_++;  // $1, $@, $? ...
  }
  pe->param = NewLit(ns, i_);
  pe->end = P(i_);
  parts.push_back(pe);
}

void Parser::BracedParam(NodeList& parts, Mode /*m*/) {
  size_t start = i_;
  DepthGuard g(*this, start);
  if (failed()) return;
  i_ += 2;
  char c = Cur();
  if (c == ' ' || c == '\t' || c == '\n' || c == '|') {
    // ${ cmd;} and ${|cmd;}: the command runs in the current shell.
    CmdSubst* cs = New<CmdSubst>(start, start);
    if (c == '|') {
      cs->reply_var = true;
      i_++;
    } else {
      cs->temp_file = true;
    }
    bool saved_tok = has_tok_;
    has_tok_ = false;
    // Raised only while this list is read; a parenthesized substitution within it sets the depth
    // back to 0.
    funsub_depth_++;
    cs->stmts = StmtList(kStopRBrace);
    funsub_depth_--;
    if (failed()) return;
    const Token& t = Peek(Ctx::Cmd);
    // The closing brace arrives as a plain word in command position, not as a token type of its
    // own.
    if (!IsPlainWord(t, "}")) {
      if (t.t == T::Eof) {
        Fail(start, "reached end of file without matching ${ with }");
      } else {
        Unexpected(t);
      }
      return;
    }
    Consume();
    has_tok_ = saved_tok;
    cs->end = P(i_);
    parts.push_back(cs);
    return;
  }
  ParamExp* pe = New<ParamExp>(start, start);
  char n = C(i_ + 1);
  // "#" asks for a length only when a parameter follows, as in "${#arr[@]}". Before "}" or ":" it
  // is left to be read as the parameter itself.
  if (c == '#' && n != '}' && n != ':' && !Eof(i_ + 1) && (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
    pe->length = true;
    i_++;
  } else if (c == '!' && n != '}' && !Eof(i_ + 1) && (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
    pe->excl = true;
    i_++;
  }
  size_t ns = i_;
  // Unlike the short form, digits are read as a run here, so "${10}" names parameter 10. If
  // nothing matches, param stays null and no operator is looked for.
  if (IsNameStart(Cur())) {
    while (IsNameChar(Cur())) i_++;
  } else if (IsDigit(Cur())) {
    while (IsDigit(Cur())) i_++;
  } else if (!AtEof() && IsSpecialParam(Cur())) {
    i_++;
  }
  if (i_ > ns) pe->param = NewLit(ns, i_);
  if (pe->param != nullptr && Cur() == '[') {
    size_t open = i_;
    i_++;
    pe->index = PartsWord(Mode::Index, i_);
    if (failed()) return;
    if (Cur() != ']') {
      Fail(open, "reached end of file without matching [ with ]");
      return;
    }
    i_++;
  }
  if (Cur() != '}') {
    // The first match wins, so the two-byte operators have to come before their one-byte
    // beginnings: with "/" first, "${x//a/b}" would never get the operator "//".
    static const char* const kOps[] = {":-", ":=", ":?", ":+", "##", "%%", "//", "/#", "/%", "^^", ",,", "-",
                                       "=",  "?",  "+",  "#",  "%",  "/",  "^",  ",",  "@",  ":",  "*"};
    if (pe->param != nullptr) {
      for (const char* op : kOps) {
        if (StartsWith(i_, op)) {
          pe->op = op;
          i_ += std::strlen(op);
          break;
        }
      }
    }
    bool split = pe->op == "/" || pe->op == "//" || pe->op == "/#" || pe->op == "/%";
    // The argument is added even when it is empty, so "${x:-}" has one argument without parts.
    pe->args.push_back(PartsWord(split ? Mode::ParamPat : Mode::ParamArg, i_));
    if (failed()) return;
    // For "${x//a/b}" the pattern word stops at the slash after "a", and "b" becomes the second
    // argument. "${x/a}" keeps one argument while "${x/a/}" gets an empty second one, so the two
    // can be told apart.
    if (split && Cur() == '/') {
      i_++;
      pe->args.push_back(PartsWord(Mode::ParamArg, i_));
      if (failed()) return;
    }
  }
  if (Cur() != '}') {
    Fail(start, "reached end of file without matching ${ with }");
    return;
  }
  i_++;
  pe->end = P(i_);
  parts.push_back(pe);
}

}  // namespace qm::shellparse::internal
