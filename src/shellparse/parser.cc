// A hand-written recursive-descent parser of the bash language.
//
// Lexing is done on demand by the parser, because what a byte means depends
// on where it stands: reserved words only count in command position, "<" is
// a comparison inside [[ ]], "((" opens arithmetic only where a command can
// start, and here-document bodies are read at the next newline token.
// Words are lexed straight into Word nodes with byte positions.
//
// The parser's class is in parser_internal.h; its parts are in parser_lex.cc
// (tokens and here-documents), parser_words.cc, parser_stmts.cc and
// parser_cond.cc ([[ ]]). This file holds errors and the entry points.
#include "shellparse/parser.h"

#include <algorithm>
#include <cstring>

#include "shellparse/parser_internal.h"
#include "shellparse/shared_tree.h"

namespace qm::shellparse {

std::string ParseError::Text() const { return std::to_string(line) + ":" + std::to_string(col) + ": " + message; }

namespace internal {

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

void Parser::Fail(size_t local, std::string msg) {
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

std::string Parser::TokDesc(const Token& t) const {
  if (t.t == T::Word || t.t == T::Assign || t.t == T::Redir) {
    std::string s(src_.substr(t.start, t.end - t.start));
    if (s.size() > 20) s = s.substr(0, 20) + "...";
    return "`" + s + "'";
  }
  return std::string("`") + TokText(t.t) + "'";
}

void Parser::Unexpected(const Token& t) {
  if (t.t == T::Eof) {
    Fail(t.start, "unexpected end of file");
    return;
  }
  Fail(t.start, "syntax error near unexpected token " + TokDesc(t));
}
}  // namespace internal

bool ParseInto(std::string_view src, File& file, ParseError& err) {
  internal::Shared sh{file, src, 0, false, ParseError{}, 0};
  internal::Parser p(sh, src, nullptr);
  auto stmts = p.ParseAll();
  if (sh.failed) {
    err = sh.err;
    return false;
  }
  file.stmts = std::move(stmts);
  file.no_heredoc = !sh.heredoc;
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

namespace {

// Compared by length first in place: a memo is scanned at every question
// and most of its texts differ in length from the one asked about.
bool sameText(const std::string& a, std::string_view b) {
  return a.size() == b.size() && (b.empty() || std::memcmp(a.data(), b.data(), b.size()) == 0);
}

struct MemoEntry {
  std::string text;
  std::shared_ptr<const File> file;  // null when the text did not parse
  ParseError err;
};

// Bounds keep a memo small whatever a decision is asked about.
constexpr size_t kMemoEntries = 64;
constexpr size_t kMemoTextBytes = 64 * 1024;

// The entries past `used` are kept from earlier memos on the thread, trees
// released, so their text buffers serve again instead of being allocated.
struct MemoState {
  bool active = false;
  size_t used = 0;
  std::vector<MemoEntry> entries;

  auto begin() const { return entries.begin(); }
  auto end() const { return entries.begin() + static_cast<std::ptrdiff_t>(used); }
  size_t size() const { return used; }
  void add(std::string_view text, std::shared_ptr<const File> file, ParseError err) {
    if (used == entries.size()) entries.emplace_back();
    MemoEntry& e = entries[used++];
    e.text.assign(text.data(), text.size());
    e.file = std::move(file);
    e.err = std::move(err);
  }
  void reset() {
    constexpr size_t kKeptTextBytes = 1024;
    for (size_t i = 0; i < used; i++) {
      MemoEntry& e = entries[i];
      e.file.reset();
      e.err = ParseError{};
      if (e.text.capacity() > kKeptTextBytes) std::string().swap(e.text);
    }
    used = 0;
  }
};

thread_local MemoState memo_state;

}  // namespace

ParseMemo::ParseMemo() : outermost_(!memo_state.active) { memo_state.active = true; }

ParseMemo::~ParseMemo() {
  if (!outermost_) return;
  memo_state.active = false;
  memo_state.reset();
}

namespace {

// One statement of a tree, seen as a file of its own: the nodes stay in
// the tree it was cut from, which this keeps alive.
struct sharedStatement {
  std::shared_ptr<const File> whole;
  Stmt stmt;  // the statement's fields, its nodes those of whole
  File file;
};

}  // namespace

void ShareStatement(std::string_view text, const std::shared_ptr<const File>& whole, const Stmt& stmt,
                    bool without_redirs) {
  MemoState& memo = memo_state;
  if (!memo.active || whole == nullptr || text.empty() || text.size() > kMemoTextBytes ||
      memo.size() >= kMemoEntries)
    return;
  const auto* call = stmt.cmd != nullptr && stmt.cmd->kind == Kind::CallExpr ? static_cast<const CallExpr*>(stmt.cmd)
                                                                              : nullptr;
  if (call == nullptr || call->args.empty() || stmt.negated || stmt.background || stmt.coprocess || stmt.disown ||
      !stmt.pos.IsValid() || !call->end.IsValid())
    return;
  // A redirection ahead of the command word would change how the text
  // without it parses (a keyword after it is a plain word): not shared.
  const uint32_t words_end = call->end.Offset();
  for (const Redirect* r : stmt.redirs)
    if (!r->pos.IsValid() || r->pos.Offset() < words_end) return;
  // The end as a parse of text alone gives it: no terminator.
  uint32_t end = words_end;
  if (!without_redirs)
    for (const Redirect* r : stmt.redirs) end = std::max(end, r->end.Offset());
  const uint32_t base = stmt.pos.Offset();
  if (end < base || end - base != text.size()) return;
  for (const MemoEntry& e : memo)
    if (sameText(e.text, text)) return;
  auto holder = std::make_shared<sharedStatement>();
  holder->whole = whole;
  File& f = holder->file;
  Stmt* copy = &holder->stmt;
  copy->pos = stmt.pos;
  copy->end = Pos::At(end);
  copy->cmd = stmt.cmd;
  if (!without_redirs) copy->redirs = stmt.redirs;
  f.stmts.push_back(copy);
  f.no_heredoc = whole->no_heredoc;  // a part of a text without one has none
  f.pos = Pos::At(base);
  f.end = Pos::At(end);
  memo.add(text, std::shared_ptr<const File>(holder, &holder->file), {});
}

std::shared_ptr<const File> ParseShared(std::string_view src, ParseError* err) {
  MemoState& memo = memo_state;
  const bool memoise = memo.active && src.size() <= kMemoTextBytes;
  if (memoise) {
    for (const MemoEntry& e : memo) {
      if (!sameText(e.text, src)) continue;
      if (e.file == nullptr && err != nullptr) *err = e.err;
      return e.file;
    }
  }
  auto f = std::make_shared<File>();
  ParseError e;
  std::shared_ptr<const File> file;
  if (ParseInto(src, *f, e)) file = std::move(f);
  if (file == nullptr && err != nullptr) *err = e;
  if (memoise && memo.size() < kMemoEntries) memo.add(src, file, std::move(e));
  return file;
}

}  // namespace qm::shellparse
