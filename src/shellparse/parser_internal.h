// The bash parser's internals, shared by its source files: the token and
// mode enums and the Parser class. Include only from shellparse/parser*.cc.
#pragma once

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>
#include <vector>

#include "shellparse/parser.h"
#include "shellparse/syntax.h"

namespace qm::shellparse::internal {

inline bool IsNameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
inline bool IsNameChar(char c) { return IsNameStart(c) || (c >= '0' && c <= '9'); }
inline bool IsDigit(char c) { return c >= '0' && c <= '9'; }
inline bool IsBlank(char c) { return c == ' ' || c == '\t'; }
inline bool IsMeta(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == ';' || c == '&' || c == '|' || c == '<' || c == '>' || c == '(' ||
         c == ')';
}
inline bool IsSpecialParam(char c) {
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

const char* TokText(T t);

// Where a token is read; it decides how ambiguous bytes are taken.
enum class Ctx : uint8_t {
  Cmd,   // a command may start: assignments, reserved words, ((
  Decl,  // arguments of declare and friends: assignments allowed
  Arg,   // ordinary arguments
  Test,  // inside [[ ]]
};

// What ends a run of word parts.
enum class Mode : uint8_t {
  Normal,    // an unquoted word
  DblQuote,  // inside "..."
  Heredoc,   // an unquoted here-document body
  ParamArg,  // the word after a ${x op
  ParamPat,  // the pattern of ${x/pat/rep}: also ends at "/"
  Index,     // inside [...] of an assignment or parameter
  Arith,     // inside $(( )) or (( ))
  ArithFor,  // one clause of for (( ; ; ))
  ArithBrk,  // inside $[ ]
  Regex,     // the operand after =~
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
  bool heredoc = false;  // a here document was read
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

  void Fail(size_t local, std::string msg);
  std::string TokDesc(const Token& t) const;
  void Unexpected(const Token& t);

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
    l->value.append(src_.substr(from, to - from));  // into the new, empty value: no overlap to mind
    return l;
  }

  // ---- tokens ----------------------------------------------------------------
  const Token& Peek(Ctx ctx);
  void Consume() { has_tok_ = false; }

  // Whether a token read in one context reads differently in another.
  bool NeedsRelex(const Token& t, Ctx to) const;
  bool IsPlainWord(const Token& t, std::string_view w) const;
  static const Lit* PlainLit(const Word* w);
  void SkipBlanks(bool comments);
  void Lex(Ctx ctx);
  void LexInto(Token& tok, Ctx ctx);
  static bool IsFdLiteral(std::string_view v);
  void RedirTok(Token& tok, RedirOp rop, size_t len, Lit* fd);
  void LexRedirOp(Token& tok, Lit* fd);

  // Scans a bracketed index starting at src_[k] == '['; returns the index of
  // the matching ']' or npos.
  size_t ScanIndex(size_t k) const;

  // NAME=, NAME+= or NAME[...]= at i_.
  bool LooksLikeAssign() const { return LooksLikeAssignAt(i_); }
  bool LooksLikeAssignAt(size_t j) const;
  Assign* LexAssign();
  void LexArray(Assign* a);

  // ---- here-documents ----------------------------------------------------------
  void ReadHeredocs();
  void ReadHeredoc(const PendingHeredoc& d);
  static std::string HeredocDelim(std::string_view raw, bool& quoted);

  // ---- words ---------------------------------------------------------------------
  Word* LexWord(Mode m);

  // A word of the parts up to what ends mode m; the caller checks the end.
  Word* PartsWord(Mode m, size_t start);
  Word* ArithWord(Mode m, size_t at);

  // Whether "((" at k-2 is an arithmetic command: bash reads it as one when
  // the matching ")" is followed by another ")".
  bool ArithCloses(size_t k) const;

  void Parts(NodeList& parts, Mode m);
  bool DollarExpands(Mode m) const;
  void SingleQuoted(NodeList& parts, bool dollar);
  void DoubleQuoted(NodeList& parts, bool dollar);
  void ExtGlobPart(NodeList& parts);
  void Backquoted(NodeList& parts, bool in_dquote);

  // Statements up to a ")" that closes $( or <(.
  std::vector<Stmt*> NestedStmts(size_t open_at, const char* what);
  void ProcSubstitution(NodeList& parts);
  void Dollar(NodeList& parts, Mode m);
  void BracedParam(NodeList& parts, Mode m);

  // ---- statements ---------------------------------------------------------------
  bool StopsAt(const Token& t, unsigned stop) const;
  void SkipNewlines(Ctx ctx);
  std::vector<Stmt*> StmtList(unsigned stop);
  std::vector<Stmt*> NonEmptyList(unsigned stop, size_t at);
  Stmt* Combine(Stmt* x, Stmt* y, BinOp op, size_t op_at);

  // first (op operand)..., left-associative: the and-or list (&& ||) or a
  // pipeline (| |&). A long chain counts toward the nesting bound.
  Stmt* BinaryChain(Stmt* first, Stmt* (Parser::*operand)(), bool and_or);
  Stmt* AndOr();
  Stmt* Pipeline();
  static bool IsReservedStart(const Lit* l);
  static bool IsMisplacedReserved(const Lit* l);
  static bool IsReservedWord(const Lit* l);
  void FinishStmt(Stmt* s);

  // Redirections after a compound command, then nothing else may follow.
  void TrailingRedirects(Stmt* s);
  Stmt* Command();
  void Redirection(Stmt* s);
  static size_t RedirOpLen(RedirOp op) { return std::strlen(RedirOpText(op)); }
  static bool IsDeclName(std::string_view v);

  // A simple command, a declaration, let, or a function definition "name()".
  void Simple(Stmt* s, Word* first);
  void Decl(Stmt* s, Word* variant);
  void Let(Stmt* s, Word* let);
  void FuncDef(Stmt* s, Word* name, size_t at, bool rsrv);
  const Lit* ExpectReserved(Ctx ctx, const char* word);
  void Compound(Stmt* s, const std::string& v);
  void LoopBody(ForClause* f, size_t at);
  void For(Stmt* s, size_t at, bool select);
  void Case(Stmt* s, size_t at);

  // ---- [[ ]] ---------------------------------------------------------------------
  static bool IsUnaryTestOp(const Lit* l);
  static bool IsBinaryTestOp(const Lit* l);
  void TestOr(TestClause* tc);
  void TestAnd(TestClause* tc);
  void TestTerm(TestClause* tc);
  bool IsPlainRBrackets() const;

  Shared& sh_;
  std::string_view src_;
  const std::vector<uint32_t>* map_;
  size_t limit_;
  size_t i_ = 0;
  bool has_tok_ = false;
  Token tok_;
  std::vector<PendingHeredoc> pending_;
  size_t relexed_ = 0;
  int funsub_depth_ = 0;  // ${ cmd;} being read, not counting $( ) inside it
};

}  // namespace qm::shellparse::internal
