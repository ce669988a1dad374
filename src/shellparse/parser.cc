// A hand-written recursive-descent parser of the bash language.
//
// Lexing is done on demand by the parser, because what a byte means depends
// on where it stands: reserved words only count in command position, "<" is
// a comparison inside [[ ]], "((" opens arithmetic only where a command can
// start, and here-document bodies are read at the next newline token.
// Words are lexed straight into Word nodes with byte positions.
#include "shellparse/parser.h"

#include <cstring>
#include <optional>

namespace qm::shellparse {

std::string ParseError::Text() const {
  return std::to_string(line) + ":" + std::to_string(col) + ": " + message;
}

namespace {

bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
bool IsDigit(char c) { return c >= '0' && c <= '9'; }
bool IsBlank(char c) { return c == ' ' || c == '\t'; }
bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' ||
         c == '(' || c == ')';
}
bool IsSpecialParam(char c) {
  return c == '@' || c == '*' || c == '#' || c == '?' || c == '-' || c == '$' || c == '!' || c == '0';
}

enum class T : uint8_t {
  Eof,
  Newline,
  Word,
  Assign,
  Semi,      // ;
  DSemi,     // ;;
  SemiAnd,   // ;&
  DSemiAnd,  // ;;&
  Amp,       // &
  AndAnd,    // &&
  OrOr,      // ||
  Pipe,      // |
  PipeAll,   // |&
  LParen,
  RParen,
  Redir,
  DLParen,  // (( ... )) where a command starts
  Less,     // < inside [[ ]]
  Greater,  // > inside [[ ]]
};

const char* TokText(T t) {
  switch (t) {
    case T::Eof: return "EOF";
    case T::Newline: return "newline";
    case T::Word: return "word";
    case T::Assign: return "assignment";
    case T::Semi: return ";";
    case T::DSemi: return ";;";
    case T::SemiAnd: return ";&";
    case T::DSemiAnd: return ";;&";
    case T::Amp: return "&";
    case T::AndAnd: return "&&";
    case T::OrOr: return "||";
    case T::Pipe: return "|";
    case T::PipeAll: return "|&";
    case T::LParen: return "(";
    case T::RParen: return ")";
    case T::Redir: return "redirection";
    case T::DLParen: return "((";
    case T::Less: return "<";
    case T::Greater: return ">";
  }
  return "?";
}

// Where a token is read; it decides how ambiguous bytes are taken.
enum class Ctx : uint8_t {
  Cmd,   // a command may start: assignments, reserved words, ((
  Decl,  // arguments of declare and friends: assignments allowed
  Arg,   // ordinary arguments
  Test,  // inside [[ ]]
};

// What ends a run of word parts.
enum class Mode : uint8_t {
  Normal,     // an unquoted word
  DblQuote,   // inside "..."
  Heredoc,    // an unquoted here-document body
  ParamArg,   // the word after a ${x op
  ParamPat,   // the pattern of ${x/pat/rep}: also ends at "/"
  Index,      // inside [...] of an assignment or parameter
  Arith,      // inside $(( )) or (( ))
  ArithFor,   // one clause of for (( ; ; ))
  ArithBrk,   // inside $[ ]
  Regex,      // the operand after =~
};

struct PendingHeredoc {
  Redirect* redir;
  std::string delim;
  bool quoted;
  bool dash;
};

struct Shared {
  File& file;
  std::string_view orig;
  int depth = 0;
  bool failed = false;
  ParseError err;
  int in_cmd_subst = 0;
};

struct Token {
  T t = T::Eof;
  Ctx ctx = Ctx::Cmd;
  size_t start = 0;  // local index
  size_t end = 0;
  size_t pending_before = 0;
  Word* word = nullptr;
  Assign* assign = nullptr;
  RedirOp rop = RedirOp::RdrOut;
  Lit* fd = nullptr;
};

// Stop conditions of a statement list.
enum Stop : unsigned {
  kStopEof = 1u << 0,
  kStopRParen = 1u << 1,
  kStopRBrace = 1u << 2,
  kStopThen = 1u << 3,
  kStopElif = 1u << 4,
  kStopElse = 1u << 5,
  kStopFi = 1u << 6,
  kStopDo = 1u << 7,
  kStopDone = 1u << 8,
  kStopEsac = 1u << 9,
  kStopCaseEnd = 1u << 10,
};

class Parser {
 public:
  Parser(Shared& sh, std::string_view src, const std::vector<uint32_t>* map)
      : sh_(sh), src_(src), map_(map), limit_(src.size()) {}

  std::vector<Stmt*> ParseAll() {
    auto stmts = StmtList(kStopEof);
    if (failed()) return {};
    const Token& t = Peek(Ctx::Cmd);
    if (t.t != T::Eof) Unexpected(t);
    return stmts;
  }

 private:
  // ---- errors and positions -------------------------------------------------
  bool failed() const { return sh_.failed; }

  size_t OrigOffset(size_t local) const {
    if (map_ == nullptr) return local;
    if (local >= map_->size()) return map_->empty() ? 0 : map_->back();
    return (*map_)[local];
  }
  Pos P(size_t local) const { return Pos::At(OrigOffset(local)); }

  void Fail(size_t local, std::string msg) {
    if (sh_.failed) return;
    sh_.failed = true;
    size_t off = OrigOffset(local);
    if (off > sh_.orig.size()) off = sh_.orig.size();
    int line = 1, col = 1;
    for (size_t k = 0; k < off; k++) {
      if (sh_.orig[k] == '\n') {
        line++;
        col = 1;
      } else {
        col++;
      }
    }
    sh_.err.pos = Pos::At(off);
    sh_.err.line = line;
    sh_.err.col = col;
    sh_.err.message = std::move(msg);
  }

  std::string TokDesc(const Token& t) const {
    if (t.t == T::Word || t.t == T::Assign || t.t == T::Redir) {
      std::string s(src_.substr(t.start, t.end - t.start));
      if (s.size() > 20) s = s.substr(0, 20) + "...";
      return "`" + s + "'";
    }
    return std::string("`") + TokText(t.t) + "'";
  }
  void Unexpected(const Token& t) {
    if (t.t == T::Eof) {
      Fail(t.start, "unexpected end of file");
      return;
    }
    Fail(t.start, "syntax error near unexpected token " + TokDesc(t));
  }

  struct DepthGuard {
    Parser& p;
    explicit DepthGuard(Parser& parser, size_t at) : p(parser) {
      if (++p.sh_.depth > kMaxNesting) p.Fail(at, "nesting too deep");
    }
    ~DepthGuard() { p.sh_.depth--; }
    DepthGuard(const DepthGuard&) = delete;
    DepthGuard& operator=(const DepthGuard&) = delete;
  };

  // ---- character helpers ----------------------------------------------------
  bool Eof(size_t k) const { return k >= limit_; }
  bool AtEof() const { return i_ >= limit_; }
  char C(size_t k) const { return k < limit_ ? src_[k] : '\0'; }
  char Cur() const { return C(i_); }
  bool Has(size_t k, char c) const { return k < limit_ && src_[k] == c; }
  bool StartsWith(size_t k, std::string_view s) const {
    return k + s.size() <= limit_ && src_.substr(k, s.size()) == s;
  }

  template <class N>
  N* New(size_t from, size_t to) {
    N* n = sh_.file.New<N>();
    n->pos = P(from);
    n->end = P(to);
    return n;
  }
  Lit* NewLit(size_t from, size_t to) {
    Lit* l = New<Lit>(from, to);
    l->value.assign(src_.substr(from, to - from));
    return l;
  }

  // ---- tokens ----------------------------------------------------------------
  const Token& Peek(Ctx ctx) {
    if (has_tok_) {
      bool ctx_matters = tok_.t == T::Word || tok_.t == T::Assign || tok_.t == T::Redir ||
                         tok_.t == T::LParen || tok_.t == T::DLParen || tok_.t == T::Less ||
                         tok_.t == T::Greater;
      if (tok_.ctx == ctx || !ctx_matters || failed() || !NeedsRelex(tok_, ctx)) return tok_;
      // Read it again the way this place needs it. Re-reading is bounded so
      // that no text can make the parser read it over and over.
      relexed_ += tok_.end - tok_.start;
      if (relexed_ > 4 * src_.size() + 65536) {
        Fail(tok_.start, "command too complex");
        return tok_;
      }
      i_ = tok_.start;
      pending_.resize(tok_.pending_before);
      has_tok_ = false;
    }
    Lex(ctx);
    has_tok_ = true;
    return tok_;
  }
  void Consume() { has_tok_ = false; }

  // Whether a token read in one context reads differently in another.
  bool NeedsRelex(const Token& t, Ctx to) const {
    bool was_test = t.ctx == Ctx::Test, is_test = to == Ctx::Test;
    bool assigns = to == Ctx::Cmd || to == Ctx::Decl;
    switch (t.t) {
      case T::Word:
        if (assigns && LooksLikeAssignAt(t.start)) return true;
        return was_test != is_test && (C(t.end) == '<' || C(t.end) == '>');
      case T::Assign: return !assigns;
      case T::Redir:
      case T::Less:
      case T::Greater:
      case T::Amp: return was_test != is_test;
      case T::LParen: return to == Ctx::Cmd && StartsWith(t.start, "((");
      case T::DLParen: return to != Ctx::Cmd;
      default: return false;
    }
  }

  bool IsPlainWord(const Token& t, std::string_view w) const {
    if (t.t != T::Word || t.word == nullptr || t.word->parts.size() != 1) return false;
    const Lit* l = As<Lit>(t.word->parts[0]);
    return l != nullptr && std::string_view(l->value) == w;
  }
  static const Lit* PlainLit(const Word* w) {
    if (w == nullptr || w->parts.size() != 1) return nullptr;
    return As<Lit>(w->parts[0]);
  }

  void SkipBlanks(bool comments) {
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

  void Lex(Ctx ctx) {
    Token tk;
    LexInto(tk, ctx);
    tok_ = tk;
  }

  void LexInto(Token& tok, Ctx ctx) {
    tok.ctx = ctx;
    tok.pending_before = pending_.size();
    SkipBlanks(true);
    tok.start = i_;
    if (AtEof()) {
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
        ReadHeredocs();
        return;
      case ';':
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
      case ')':
        return op(T::RParen, 1);
      case '<':
      case '>':
        if (Has(i_ + 1, '(')) break;  // process substitution: a word
        if (ctx == Ctx::Test) return op(c == '<' ? T::Less : T::Greater, 1);
        return LexRedirOp(tok, nullptr);
      default:
        break;
    }
    if ((ctx == Ctx::Cmd || ctx == Ctx::Decl) && LooksLikeAssign()) {
      Assign* a = LexAssign();
      if (failed()) return;
      tok.t = T::Assign;
      tok.assign = a;
      tok.end = i_;
      return;
    }
    Word* w = LexWord(Mode::Normal);
    if (failed()) return;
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

  static bool IsFdLiteral(std::string_view v) {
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

  void RedirTok(Token& tok, RedirOp rop, size_t len, Lit* fd) {
    tok.t = T::Redir;
    tok.rop = rop;
    tok.fd = fd;
    i_ += len;
    tok.end = i_;
  }

  void LexRedirOp(Token& tok, Lit* fd) {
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

  // Scans a bracketed index starting at src_[k] == '['; returns the index of
  // the matching ']' or npos.
  size_t ScanIndex(size_t k) const {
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

  // NAME=, NAME+= or NAME[...]= at i_.
  bool LooksLikeAssign() const { return LooksLikeAssignAt(i_); }
  bool LooksLikeAssignAt(size_t j) const {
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

  Assign* LexAssign() {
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

  void LexArray(Assign* a) {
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
        if (close != std::string_view::npos && Has(close + 1, '=')) {
          i_++;
          e->index = PartsWord(Mode::Index, i_);
          if (failed()) return;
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

  // ---- here-documents ----------------------------------------------------------
  void ReadHeredocs() {
    if (pending_.empty()) return;
    std::vector<PendingHeredoc> docs;
    docs.swap(pending_);
    for (auto& d : docs) {
      if (failed()) return;
      ReadHeredoc(d);
    }
  }

  void ReadHeredoc(const PendingHeredoc& d) {
    size_t body_start = i_;
    size_t body_end = limit_;
    size_t next = limit_;
    size_t ls = i_;
    while (ls < limit_) {
      size_t le = ls;
      while (le < limit_ && src_[le] != '\n') le++;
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
        next = ts + d.delim.size();
        break;
      }
      ls = le < limit_ ? le + 1 : le;
      if (le >= limit_) break;
    }
    Word* body = New<Word>(body_start, body_end);
    if (body_end > body_start) {
      if (d.quoted) {
        body->parts.push_back(NewLit(body_start, body_end));
      } else {
        size_t saved_limit = limit_;
        limit_ = body_end;
        i_ = body_start;
        Parts(body->parts, Mode::Heredoc);
        limit_ = saved_limit;
        if (failed()) return;
      }
    }
    d.redir->hdoc = body;
    i_ = next;
  }

  static std::string HeredocDelim(std::string_view raw, bool& quoted) {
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
      if (c == '$' && k + 1 < raw.size() && (raw[k + 1] == '\'' || raw[k + 1] == '"')) continue;
      out += c;
    }
    return out;
  }

  // ---- words ---------------------------------------------------------------------
  Word* LexWord(Mode m) {
    size_t start = i_;
    Word* w = New<Word>(start, start);
    Parts(w->parts, m);
    w->end = P(i_);
    return w;
  }

  // A word of the parts up to what ends mode m; the caller checks the end.
  Word* PartsWord(Mode m, size_t start) {
    Word* w = New<Word>(start, start);
    Parts(w->parts, m);
    w->end = P(i_);
    return w;
  }

  Word* ArithWord(Mode m, size_t at) {
    DepthGuard g(*this, at);
    if (failed()) return nullptr;
    size_t start = i_;
    Word* w = New<Word>(start, start);
    Parts(w->parts, m);
    w->end = P(i_);
    if (w->parts.empty()) return nullptr;
    return w;
  }

  // Whether "((" at k-2 is an arithmetic command: bash reads it as one when
  // the matching ")" is followed by another ")".
  bool ArithCloses(size_t k) const {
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
    return true;
  }

  void Parts(std::vector<Node*>& parts, Mode m) {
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
      // Where does this mode stop?
      switch (m) {
        case Mode::Normal:
          if (IsMeta(c) && !((c == '<' || c == '>') && Has(i_ + 1, '('))) goto done;
          break;
        case Mode::DblQuote:
          if (c == '"') goto done;
          break;
        case Mode::Heredoc:
          break;
        case Mode::ParamArg:
        case Mode::ParamPat:
          // bash does not pair up plain braces here: ${x%%[{]*} ends at the first "}".
          if (c == '}') goto done;
          if (c == '/' && m == Mode::ParamPat) goto done;
          break;
        case Mode::Index:
        case Mode::ArithBrk:
          if (c == ']' && depth == 0) goto done;
          if (c == '[') depth++;
          if (c == ']') depth--;
          break;
        case Mode::Arith:
        case Mode::ArithFor:
          if (c == ')' && depth == 0) goto done;
          if (c == ';' && m == Mode::ArithFor && depth == 0) goto done;
          if (c == '(') depth++;
          if (c == ')') depth--;
          break;
        case Mode::Regex:
          if (c == ' ' || c == '\t' || c == '\n') {
            if (depth == 0) goto done;
          }
          if (c == ')' && depth == 0) goto done;
          if (c == '(') depth++;
          if (c == ')') depth--;
          break;
      }
      if (c == '\\') {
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
      lit(1);
    }
  done:
    flush();
  }

  bool DollarExpands(Mode m) const {
    char n = C(i_ + 1);
    if (Eof(i_ + 1)) return false;
    if (n == '(' || n == '{' || n == '[') return true;
    if (n == '\'' || n == '"') return m != Mode::DblQuote && m != Mode::Heredoc;
    return IsNameStart(n) || IsDigit(n) || IsSpecialParam(n);
  }

  void SingleQuoted(std::vector<Node*>& parts, bool dollar) {
    size_t start = dollar ? i_ - 1 : i_;
    i_++;
    size_t vstart = i_;
    while (!AtEof() && Cur() != '\'') {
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

  void DoubleQuoted(std::vector<Node*>& parts, bool dollar) {
    size_t start = dollar ? i_ - 1 : i_;
    DepthGuard g(*this, start);
    if (failed()) return;
    i_++;
    DblQuoted* q = New<DblQuoted>(start, start);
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

  void ExtGlobPart(std::vector<Node*>& parts) {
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

  void Backquoted(std::vector<Node*>& parts, bool in_dquote) {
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
    map.push_back(static_cast<uint32_t>(OrigOffset(i_)));
    CmdSubst* cs = New<CmdSubst>(start, i_ + 1);
    cs->backquotes = true;
    {
      DepthGuard g(*this, start);
      if (failed()) return;
      Parser sub(sh_, text, &map);
      cs->stmts = sub.ParseAll();
      if (failed()) return;
    }
    i_++;
    parts.push_back(cs);
  }

  // Statements up to a ")" that closes $( or <(.
  std::vector<Stmt*> NestedStmts(size_t open_at, const char* what) {
    DepthGuard g(*this, open_at);
    if (failed()) return {};
    bool saved_tok = has_tok_;
    has_tok_ = false;
    sh_.in_cmd_subst++;
    auto stmts = StmtList(kStopRParen);
    sh_.in_cmd_subst--;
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
    Consume();
    has_tok_ = saved_tok;
    return stmts;
  }

  void ProcSubstitution(std::vector<Node*>& parts) {
    size_t start = i_;
    ProcSubst* ps = New<ProcSubst>(start, start);
    ps->out = Cur() == '>';
    i_ += 2;
    ps->stmts = NestedStmts(start, ps->out ? ">(" : "<(");
    if (failed()) return;
    ps->end = P(i_);
    parts.push_back(ps);
  }

  void Dollar(std::vector<Node*>& parts, Mode m) {
    size_t start = i_;
    char n = C(i_ + 1);
    if (n == '(') {
      if (Has(i_ + 2, '(') && ArithCloses(i_ + 3)) {
        i_ += 3;
        ArithmExp* a = New<ArithmExp>(start, start);
        a->x = ArithWord(Mode::Arith, start);
        if (failed()) return;
        if (!StartsWith(i_, "))")) {
          Fail(start, "reached end of file without matching $(( with ))");
          return;
        }
        i_ += 2;
        a->end = P(i_);
        parts.push_back(a);
        return;
      }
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
    if (IsNameStart(Cur())) {
      while (IsNameChar(Cur())) i_++;
    } else {
      i_++;  // $1, $@, $? ...
    }
    pe->param = NewLit(ns, i_);
    pe->end = P(i_);
    parts.push_back(pe);
  }

  void BracedParam(std::vector<Node*>& parts, Mode /*m*/) {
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
      cs->stmts = StmtList(kStopRBrace);
      if (failed()) return;
      const Token& t = Peek(Ctx::Cmd);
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
    if (c == '#' && n != '}' && n != ':' && !Eof(i_ + 1) &&
        (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
      pe->length = true;
      i_++;
    } else if (c == '!' && n != '}' && !Eof(i_ + 1) && (IsNameStart(n) || IsDigit(n) || IsSpecialParam(n))) {
      pe->excl = true;
      i_++;
    }
    size_t ns = i_;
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
      static const char* const kOps[] = {":-", ":=", ":?", ":+", "##", "%%", "//", "/#", "/%", "^^", ",,",
                                         "-",  "=",  "?",  "+",  "#",  "%",  "/",  "^",  ",",  "@",  ":",
                                         "*"};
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
      pe->args.push_back(PartsWord(split ? Mode::ParamPat : Mode::ParamArg, i_));
      if (failed()) return;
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

  // ---- statements ---------------------------------------------------------------
  bool StopsAt(const Token& t, unsigned stop) const {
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
    if (v.size() > 4) return false;
    return ((stop & kStopRBrace) && v == "}") || ((stop & kStopThen) && v == "then") ||
           ((stop & kStopElif) && v == "elif") || ((stop & kStopElse) && v == "else") ||
           ((stop & kStopFi) && v == "fi") || ((stop & kStopDo) && v == "do") ||
           ((stop & kStopDone) && v == "done") || ((stop & kStopEsac) && v == "esac");
  }

  void SkipNewlines(Ctx ctx) {
    while (!failed() && Peek(ctx).t == T::Newline) Consume();
  }

  std::vector<Stmt*> StmtList(unsigned stop) {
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
      if (StopsAt(term, stop)) return out;
      Unexpected(term);
      return out;
    }
  }

  std::vector<Stmt*> NonEmptyList(unsigned stop, size_t at) {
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

  Stmt* Combine(Stmt* x, Stmt* y, BinOp op, size_t op_at) {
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

  Stmt* AndOr() {
    Stmt* s = Pipeline();
    int chain = 0;
    while (!failed()) {
      const Token& t = Peek(Ctx::Arg);
      if (t.t != T::AndAnd && t.t != T::OrOr) break;
      BinOp op = t.t == T::AndAnd ? BinOp::AndStmt : BinOp::OrStmt;
      size_t at = t.start;
      if (sh_.depth + ++chain > kMaxNesting) {
        Fail(at, "nesting too deep");
        return s;
      }
      Consume();
      SkipNewlines(Ctx::Cmd);
      if (failed()) return s;
      Stmt* y = Pipeline();
      if (failed()) return s;
      s = Combine(s, y, op, at);
    }
    return s;
  }

  Stmt* Pipeline() {
    const Token& t = Peek(Ctx::Cmd);
    if (IsPlainWord(t, "!")) {
      size_t bang = t.start;
      size_t bang_end = t.end;
      bool negated = false;
      while (!failed() && IsPlainWord(Peek(Ctx::Cmd), "!")) {
        bang_end = Peek(Ctx::Cmd).end;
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
        s = Pipeline();
        if (failed()) return s;
      }
      s->negated = negated;
      s->pos = P(bang);
      return s;
    }
    Stmt* s = Command();
    int chain = 0;
    while (!failed()) {
      const Token& p = Peek(Ctx::Arg);
      if (p.t != T::Pipe && p.t != T::PipeAll) break;
      BinOp op = p.t == T::Pipe ? BinOp::Pipe : BinOp::PipeAll;
      size_t at = p.start;
      if (sh_.depth + ++chain > kMaxNesting) {
        Fail(at, "nesting too deep");
        return s;
      }
      Consume();
      SkipNewlines(Ctx::Cmd);
      if (failed()) return s;
      Stmt* y = Command();
      if (failed()) return s;
      s = Combine(s, y, op, at);
    }
    return s;
  }

  static bool IsReservedStart(const Lit* l) {
    if (l == nullptr || l->value.size() > 8) return false;
    std::string_view v = l->value;
    return v == "if" || v == "while" || v == "until" || v == "for" || v == "select" || v == "case" ||
           v == "{" || v == "[[" || v == "function" || v == "time" || v == "coproc";
  }
  static bool IsMisplacedReserved(const Lit* l) {
    if (l == nullptr || l->value.size() > 4) return false;
    std::string_view v = l->value;
    return v == "then" || v == "else" || v == "elif" || v == "fi" || v == "do" || v == "done" || v == "esac" ||
           v == "}" || v == "!" || v == "in";
  }

  static bool IsReservedWord(const Lit* l) {
    if (l == nullptr) return false;
    std::string_view v = l->value;
    return IsReservedStart(l) || IsMisplacedReserved(l) || v == "]]";
  }

  void FinishStmt(Stmt* s) {
    Pos end = s->cmd != nullptr ? s->cmd->end : s->end;
    for (Redirect* r : s->redirs)
      if (r->end.Offset() > end.Offset()) end = r->end;
    s->end = end;
  }

  // Redirections after a compound command, then nothing else may follow.
  void TrailingRedirects(Stmt* s) {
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

  Stmt* Command() {
    const Token& t = Peek(Ctx::Cmd);
    if (failed()) return nullptr;
    Stmt* s = sh_.file.New<Stmt>();
    s->pos = P(t.start);
    s->end = P(t.start);
    size_t at = t.start;
    if (t.t == T::LParen) {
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

  void Redirection(Stmt* s) {
    Token t = Peek(Ctx::Arg);
    Consume();
    Redirect* r = sh_.file.New<Redirect>();
    r->op = t.rop;
    r->n = t.fd;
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
    if (t.rop == RedirOp::Hdoc || t.rop == RedirOp::DashHdoc) {
      bool quoted = false;
      std::string delim = HeredocDelim(src_.substr(ws, we - ws), quoted);
      pending_.push_back(PendingHeredoc{r, std::move(delim), quoted, t.rop == RedirOp::DashHdoc});
    }
    s->redirs.push_back(r);
  }

  static size_t RedirOpLen(RedirOp op) { return std::strlen(RedirOpText(op)); }

  static bool IsDeclName(std::string_view v) {
    return v == "declare" || v == "local" || v == "export" || v == "readonly" || v == "typeset" ||
           v == "nameref";
  }

  // A simple command, a declaration, let, or a function definition "name()".
  void Simple(Stmt* s, Word* first) {
    CallExpr* ce = sh_.file.New<CallExpr>();
    bool have_pos = false;
    auto cover = [&](Node* n) {
      if (!have_pos) {
        ce->pos = n->pos;
        have_pos = true;
      }
      ce->end = n->end;
    };
    if (first == nullptr) {
      while (!failed()) {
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

  void Decl(Stmt* s, Word* variant) {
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

  void Let(Stmt* s, Word* let) {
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

  void FuncDef(Stmt* s, Word* name, size_t at, bool rsrv) {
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
    bool compound = b.t == T::LParen || b.t == T::DLParen ||
                    (bl != nullptr && (bl->value == "{" || bl->value == "[[" || bl->value == "if" ||
                                       bl->value == "while" || bl->value == "until" || bl->value == "for" ||
                                       bl->value == "select" || bl->value == "case"));
    if (!compound) {
      Unexpected(b);
      return;
    }
    f->body = Command();
    if (failed()) return;
    f->end = f->body->end;
    s->cmd = f;
  }

  const Lit* ExpectReserved(Ctx ctx, const char* word) {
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

  void Compound(Stmt* s, const std::string& v) {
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
      for (;;) {
        IfClause::Branch br;
        br.cond = NonEmptyList(kStopThen, at);
        if (failed()) return;
        if (ExpectReserved(Ctx::Cmd, "then") == nullptr) return;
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
      if (n2.t != T::Eof && n2.t != T::Newline && n2.t != T::Semi && n2.t != T::Amp && n2.t != T::RParen &&
          n2.t != T::AndAnd && n2.t != T::OrOr && n2.t != T::Pipe && n2.t != T::PipeAll &&
          !StopsAt(n2, kStopRBrace | kStopThen | kStopFi | kStopDone | kStopEsac | kStopCaseEnd | kStopDo |
                           kStopElse | kStopElif)) {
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
      if (n.t == T::LParen || n.t == T::DLParen || (nl != nullptr && IsReservedStart(nl))) {
        cc->stmt = Command();
      } else if (n.t == T::Word) {
        Word* w = n.word;
        Consume();
        const Token& n2 = Peek(Ctx::Arg);
        const Lit* l2 = n2.t == T::Word ? PlainLit(n2.word) : nullptr;
        if (n2.t == T::LParen || (l2 != nullptr && IsReservedStart(l2) && l2->value != "time" &&
                                  l2->value != "function" && l2->value != "coproc")) {
          cc->name = w;
          if (n2.t == T::LParen) {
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

  void LoopBody(ForClause* f, size_t at) {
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

  void For(Stmt* s, size_t at, bool select) {
    ForClause* f = New<ForClause>(at, at);
    f->select = select;
    s->cmd = f;
    SkipBlanks(false);
    if (!select && !has_tok_ && StartsWith(i_, "((")) {
      f->c_style = true;
      size_t open = i_;
      i_ += 2;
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
      f->in = true;
      while (!failed()) {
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

  void Case(Stmt* s, size_t at) {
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
      if (IsPlainWord(t, "esac")) {
        c->end = P(t.end);
        Consume();
        return;
      }
      CaseItem* item = New<CaseItem>(t.start, t.start);
      if (t.t == T::LParen) {
        Consume();
      }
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
      item->stmts = StmtList(kStopCaseEnd | kStopEsac);
      if (failed()) return;
      const Token& e = Peek(Ctx::Cmd);
      c->items.push_back(item);
      if (e.t == T::DSemi || e.t == T::SemiAnd || e.t == T::DSemiAnd) {
        item->op = TokText(e.t);
        item->end = P(e.end);
        Consume();
        continue;
      }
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

  // ---- [[ ]] ---------------------------------------------------------------------
  static bool IsUnaryTestOp(const Lit* l) {
    if (l == nullptr || l->value.size() != 2 || l->value[0] != '-') return false;
    return std::strchr("abcdefghkprstuwxGLNOSovRzn", l->value[1]) != nullptr;
  }
  static bool IsBinaryTestOp(const Lit* l) {
    if (l == nullptr) return false;
    std::string_view v = l->value;
    return v == "=" || v == "==" || v == "!=" || v == "=~" || v == "-eq" || v == "-ne" || v == "-lt" ||
           v == "-le" || v == "-gt" || v == "-ge" || v == "-nt" || v == "-ot" || v == "-ef";
  }

  void TestOr(TestClause* tc) {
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
  void TestAnd(TestClause* tc) {
    TestTerm(tc);
    while (!failed()) {
      const Token& t = Peek(Ctx::Test);
      if (t.t != T::AndAnd) break;
      Consume();
      TestTerm(tc);
    }
  }
  void TestTerm(TestClause* tc) {
    DepthGuard g(*this, i_);
    if (failed()) return;
    SkipNewlines(Ctx::Test);
    if (failed()) return;
    const Token& t = Peek(Ctx::Test);
    if (IsPlainWord(t, "]]")) return;  // bash lets an operand go missing here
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
    if (op.t == T::AndAnd || op.t == T::OrOr || op.t == T::RParen || IsPlainWord(op, "]]")) return;
    bool binop = op.t == T::Less || op.t == T::Greater || IsBinaryTestOp(PlainLit(op.word));
    if (!binop) {
      Fail(op.start, op.t == T::Newline ? "unexpected token `newline', conditional binary operator expected"
                                        : "conditional binary operator expected");
      return;
    }
    bool regex = IsPlainWord(op, "=~");
    if (op.t == T::Word) tc->words.push_back(op.word);
    Consume();
    if (regex) {
      SkipBlanks(false);
      if (AtEof() || Cur() == '\n' || IsPlainRBrackets()) {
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
  bool IsPlainRBrackets() const {
    return StartsWith(i_, "]]") && (Eof(i_ + 2) || IsMeta(C(i_ + 2)));
  }

  Shared& sh_;
  std::string_view src_;
  const std::vector<uint32_t>* map_;
  size_t limit_;
  size_t i_ = 0;
  bool has_tok_ = false;
  Token tok_;
  std::vector<PendingHeredoc> pending_;
  size_t relexed_ = 0;
};

}  // namespace

bool ParseInto(std::string_view src, File& file, ParseError& err) {
  Shared sh{file, src, 0, false, ParseError{}, 0};
  Parser p(sh, src, nullptr);
  auto stmts = p.ParseAll();
  if (sh.failed) {
    err = sh.err;
    return false;
  }
  file.stmts = std::move(stmts);
  file.pos = Pos::At(0);
  file.end = Pos::At(src.size());
  return true;
}

std::optional<File> ParseText(std::string_view src, ParseError* err) {
  File f;
  ParseError e;
  if (!ParseInto(src, f, e)) {
    if (err != nullptr) *err = std::move(e);
    return std::nullopt;
  }
  return f;
}

}  // namespace qm::shellparse
