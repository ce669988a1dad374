/*
 * Answers questions about shell command texts from their syntax trees, without running anything:
 * what an approval has to consider, how a line splits into commands, and what an exit status says
 * about them. Approval and splitting questions read trees from ParseShared, which must stay
 * unchanged; brace splitting rewrites words and the exit-status questions use ParseText, so those
 * work on trees of their own. StaticWord turns words into values and SourceForStmt cuts a
 * statement out of the text. A text that does not parse yields nullopt, false or an empty result,
 * except that ContainsUnquotedGlob answers true.
 */
#include "shellparse/analysis.h"

#include <algorithm>
#include <cstdint>

#include "base/ascii.h"
#include "shellparse/parser.h"
#include "shellparse/shared_tree.h"

namespace qm::shellparse {

namespace {

using ascii::TrimSpace;

// Marks on which callers that want a plain statement give up. SplitSingleCommand,
// AppendTopLevelSegments and StmtCanMaskEarlierFailure test the marks one by one instead, because
// they have an answer for background.
bool Flagged(const Stmt& s) { return s.negated || s.background || s.coprocess || s.disown; }

// Used when a meta is not ASCII and so has no bit in the set of HasUnescapedMeta; both must give
// the same answers. A backslash hides the byte after it: in a\*b* the first star is skipped and
// the second one answers true.
bool hasUnescapedMetaSlow(std::string_view raw, std::string_view metas) {
  // The metas are a few bytes: compared in place, not searched per byte.
  for (size_t k = 0; k < raw.size(); k++) {
    const char c = raw[k];
    if (c == '\\') {
      k++;
      continue;
    }
    for (char m : metas)
      if (c == m) return true;
  }
  return false;
}

bool HasUnescapedMeta(std::string_view raw, std::string_view metas) {
  // The metas and the backslash as a set of ASCII bytes: one test per byte
  // of the text, which is most often a plain word holding none of them.
  // One meta (the brace question): a byte search finds most texts free of it.
  if (metas.size() == 1 && raw.find(metas[0]) == std::string_view::npos) return false;
  // Bit u of the 128 sits in word u / 64: '*' is 42, so bit 42 of set[0], and '[' is 91, so bit 27
  // of set[1].
  uint64_t set[2] = {0, 0};
  auto add = [&](unsigned char u) { set[u >> 6] |= uint64_t{1} << (u & 63); };
  for (char m : metas) {
    if (static_cast<unsigned char>(m) >= 128) return hasUnescapedMetaSlow(raw, metas);
    add(static_cast<unsigned char>(m));
  }
  // The backslash is in the set so that the loop stops at it and can skip the escaped byte;
  // otherwise an escaped meta would count.
  add('\\');
  for (size_t k = 0; k < raw.size(); k++) {
    const auto u = static_cast<unsigned char>(raw[k]);
    // The test for 128 has to come first: a larger byte would index past the two words of the set.
    if (u >= 128 || ((set[u >> 6] >> (u & 63)) & 1) == 0) continue;
    if (u == '\\') {
      k++;
      continue;
    }
    return true;
  }
  return false;
}

// UnescapeLit(text, double_quoted) added to out.
void appendUnescaped(std::string& out, std::string_view text, bool double_quoted) {
  if (text.find('\\') == std::string_view::npos) {
    out += text;
    return;
  }
  out += UnescapeLit(text, double_quoted);
}

// Callers check for a here-document first, so a missing number means standard input. cat <<E and
// cat 0<<E feed it, cat 3<<E does not.
bool StdinFd(const Redirect& r) { return r.n == nullptr || r.n->value.empty() || r.n->value == "0"; }

}  // namespace

// Outside quotes a backslash gives way to the byte after it; inside double quotes it does so just
// before a double quote, a dollar sign, a backslash or a backtick. So \q becomes q unquoted and
// stays \q in double quotes.
std::string UnescapeLit(std::string_view text, bool double_quoted) {
  if (text.find('\\') == std::string_view::npos) return std::string(text);
  std::string out;
  out.reserve(text.size());
  size_t k = 0;
  while (k < text.size()) {
    char c = text[k];
    if (c != '\\') {
      out += c;
      k++;
      continue;
    }
    // A backslash at the very end has nothing to escape and is kept; reading the next byte would
    // run past the text.
    if (k + 1 == text.size()) {
      out += '\\';
      break;
    }
    char n = text[k + 1];
    // A backslash before a newline continues the line in both modes, so both bytes vanish.
    if (n == '\n') {
      k += 2;
      continue;
    }
    if (!double_quoted) {
      out += n;
      k += 2;
    } else if (n == '"' || n == '$' || n == '\\' || n == '`') {
      out += n;
      k += 2;
    } else {
      // Only the backslash is consumed here; the next round copies the byte after it as an
      // ordinary one.
      out += '\\';
      k++;
    }
  }
  return out;
}

namespace {

// Most words are one literal without a backslash: their value is the text.
const std::string* plainLiteral(const Word& word) {
  // The result points into the word, so it is good only as long as the tree is; callers copy it.
  if (word.parts.size() != 1) return nullptr;
  const auto* l = As<Lit>(word.parts[0]);
  return l != nullptr && l->value.find('\\') == std::string::npos ? &l->value : nullptr;
}

}  // namespace

// Joins the parts of a word into its value: a"b c"\d gives "ab cd". A null word, or a part whose
// value is known only at run time, gives nothing. An unquoted *.txt is a literal too and comes
// back as written, so a value here does not mean that the shell leaves the word alone.
std::optional<std::string> StaticWord(const Word* word) {
  if (word == nullptr) return std::nullopt;
  if (const std::string* plain = plainLiteral(*word)) return *plain;
  std::string out;
  for (const Node* p : word->parts) {
    if (const auto* l = As<Lit>(p)) {
      appendUnescaped(out, l->value, false);
    } else if (const auto* q = As<SglQuoted>(p)) {
      out += q->value;
    } else if (const auto* d = As<DblQuoted>(p)) {
      for (const Node* inner : d->parts) {
        const auto* il = As<Lit>(inner);
        // Double quotes may hold expansions; a single one makes the whole word unknown, whatever
        // was gathered so far.
        if (il == nullptr) return std::nullopt;
        appendUnescaped(out, il->value, true);
      }
    } else {
      return std::nullopt;
    }
  }
  return out;
}

// Accepts a name of ASCII letters, digits and underscores before the first '=', not starting with
// a digit. A1=x and A= pass; 1A=x, =x, a+=1 and a[0]=1 do not.
bool IsAssignment(std::string_view word) {
  size_t eq = word.find('=');
  if (eq == std::string_view::npos || eq == 0) return false;
  auto letter = [](char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; };
  if (!letter(word[0])) return false;
  for (size_t k = 1; k < eq; k++)
    if (!letter(word[k]) && !(word[k] >= '0' && word[k] <= '9')) return false;
  return true;
}

bool HasHereDoc(const File* file) {
  // A file marked as free of here-documents is answered without a walk, and so is a null one.
  if (file == nullptr || file->no_heredoc) return false;
  bool found = false;
  // The cast serves Walk's signature alone; the visitor reads and must not write, since the tree
  // may be a shared one.
  Walk(const_cast<File*>(file), [&](Node& n) {
    if (found) return false;
    if (auto* r = As<Redirect>(&n); r != nullptr && r->hdoc != nullptr) {
      found = true;
      return false;
    }
    return true;
  });
  return found;
}

namespace {

// SourceForStmt of a tree whose positions count from base in text, as a view of text.
std::string_view sourceViewForStmtAt(std::string_view text, const Stmt& stmt, size_t base) {
  // The view borrows from text and must not outlive it.
  size_t start = stmt.pos.Offset();
  size_t end = stmt.end.Offset();
  if (stmt.semicolon.IsValid()) {
    size_t semi = stmt.semicolon.Offset();
    // The statement ends before its terminator when that lies within its range, so the terminator
    // and what follows are cut off.
    if (semi >= start && semi <= end) end = semi;
  }
  // Positions that do not fit the text give an empty view instead of a bad substr. The first two
  // tests also keep end - base from wrapping below zero. With base 10, start 12 and end 15, the
  // view is three bytes from offset 2.
  if (start < base || end < start || end - base > text.size()) return {};
  return TrimSpace(text.substr(start - base, end - start));
}

std::string sourceForStmtAt(std::string_view text, const Stmt& stmt, size_t base) {
  return std::string(sourceViewForStmtAt(text, stmt, base));
}

}  // namespace

// Base 0 means that the tree must have been parsed from this very text; for a shared tree the base
// comes from TextBase.
std::string SourceForStmt(std::string_view text, const Stmt& stmt) { return sourceForStmtAt(text, stmt, 0); }

namespace {

// Whether a word holds a literal "{" that may start a brace expression.
bool MayHoldBraces(const Word& w) {
  for (const Node* p : w.parts)
    if (const auto* l = As<Lit>(p); l != nullptr && HasUnescapedMeta(l->value, "{")) return true;
  return false;
}

// The usual text, one command of literal and quoted words (no redirection,
// no assignment, nothing expanded), asks for no tree walk: its arguments are
// then its only words, and no node below them is more than a quoted literal.
// Null for any other shape.
const CallExpr* plainCall(const File& file) {
  if (file.stmts.size() != 1) return nullptr;
  const Stmt* st = file.stmts[0];
  const auto* call = As<CallExpr>(st->cmd);
  if (call == nullptr || !st->redirs.empty() || !call->assigns.empty()) return nullptr;
  for (const Word* w : call->args) {
    for (const Node* p : w->parts) {
      // Single quotes hold no nested nodes, so they need no look inside, unlike double quotes.
      if (p->kind == Kind::Lit || p->kind == Kind::SglQuoted) continue;
      const auto* d = As<DblQuoted>(p);
      if (d == nullptr) return nullptr;
      for (const Node* q : d->parts)
        if (q->kind != Kind::Lit) return nullptr;
    }
  }
  return call;
}

}  // namespace

// Answers for exactly one simple command without any of the Flagged marks. CommandPrefix receives
// the leading words whose values are known, and the flags tell what else the command contains.
std::optional<ApprovalFeatures> AnalyzeApprovalFeatures(std::string_view text) {
  std::shared_ptr<const File> shared = ParseShared(text);
  if (!shared || shared->stmts.size() != 1) return std::nullopt;
  const auto* first = As<CallExpr>(shared->stmts[0]->cmd);
  // Brace expressions are found by rewriting words, so they need a tree of
  // their own rather than the shared one. A literal's bytes are bytes of
  // the text: without a "{" in it, no word may hold braces.
  std::optional<File> own;
  if (first != nullptr && text.find('{') != std::string_view::npos &&
      std::ranges::any_of(first->args, [](const Word* w) { return MayHoldBraces(*w); })) {
    own = ParseText(text);
    if (!own) return std::nullopt;
  }
  const File& file = own ? *own : *shared;
  // Read again from the chosen tree: first points into the shared one, whose words must not be
  // rewritten by the brace splitting below.
  Stmt* st = file.stmts[0];
  auto* call = As<CallExpr>(st->cmd);
  if (Flagged(*st) || call == nullptr) return std::nullopt;
  ApprovalFeatures f;
  // A plain call holds none of the node kinds tested here, so the walk can be skipped without
  // losing a flag.
  if (plainCall(file) == nullptr) WalkShared(file, [&](Node& n) {
    switch (n.kind) {
      case Kind::CmdSubst:
      case Kind::ProcSubst: f.NestedExecution = true; break;
      case Kind::ParamExp:
      case Kind::ArithmExp:
      case Kind::ExtGlob: f.Expansion = true; break;
      case Kind::Assign: f.Assignment = true; break;
      case Kind::Redirect: f.Redirection = true; break;
      default: break;
    }
    return true;
  });
  for (const Redirect* r : st->redirs)
    if (r->hdoc != nullptr && StdinFd(*r)) f.StdinHereDoc = true;
  // Has to come before the words are read: unsplit, {a,b} is still an ordinary literal and would
  // enter the prefix as if it were a fixed value.
  if (own)
    for (Word* w : call->args)
      if (MayHoldBraces(*w)) SplitBraces(*own, *w);
  f.CommandPrefix.reserve(call->args.size());
  for (size_t k = 0; k < call->args.size(); k++) {
    if (const std::string* plain = plainLiteral(*call->args[k])) {
      f.CommandPrefix.push_back(*plain);
      continue;
    }
    auto v = StaticWord(call->args[k]);
    // The prefix ends at the first word of unknown value: git $x log gives "git" with Expansion
    // set, while $x log gives an empty prefix and DynamicCommandName as well.
    if (!v) {
      f.Expansion = true;
      if (k == 0) f.DynamicCommandName = true;
      break;
    }
    f.CommandPrefix.push_back(std::move(*v));
  }
  return f;
}

bool ContainsUnquotedGlob(std::string_view text) {
  auto file = ParseShared(text);
  // Without a tree nothing can be ruled out, so the text is treated as if it held a glob.
  if (!file) return true;
  // A literal's bytes are bytes of the text: without any of these, none holds one.
  if (text.find('*') == std::string_view::npos && text.find('?') == std::string_view::npos &&
      text.find('[') == std::string_view::npos)
    return false;
  // Looks at a word's direct parts and not inside double quotes: ls *.c answers true, ls "*.c" and
  // ls \*.c answer false. The walk below applies the same rule to other shapes.
  if (const CallExpr* call = plainCall(*file)) {
    for (const Word* w : call->args)
      for (const Node* p : w->parts)
        if (const auto* l = As<Lit>(p); l != nullptr && HasUnescapedMeta(l->value, "*?[")) return true;
    return false;
  }
  bool found = false;
  WalkShared(*file, [&](Node& n) {
    if (found) return false;
    if (auto* w = As<Word>(&n)) {
      for (const Node* p : w->parts) {
        if (const auto* l = As<Lit>(p); l != nullptr && HasUnescapedMeta(l->value, "*?[")) {
          found = true;
          return false;
        }
      }
    }
    return true;
  });
  return found;
}

namespace {

// Each segment's statement is handed to the memo, so that questions about
// the segment later look at this tree rather than parse its text again.
bool AppendTopLevelSegments(std::string_view text, const std::shared_ptr<const File>& file, const Stmt& s,
                            TopLevelSplit& out) {
  // Background is not refused here, because a single command may carry it; see the call case
  // below.
  if (s.negated || s.coprocess || s.disown) return false;
  if (const auto* b = As<BinaryCmd>(s.cmd)) {
    // A mark or redirection on the whole belongs to no single segment: in a && b & the ampersand
    // covers both commands, so the text is refused.
    if (s.background || !s.redirs.empty()) return false;
    out.compound = true;
    // Left before right keeps the segments in text order: a && b | c gives a, b and c.
    return AppendTopLevelSegments(text, file, *b->x, out) && AppendTopLevelSegments(text, file, *b->y, out);
  }
  if (As<CallExpr>(s.cmd) != nullptr) {
    std::string src = sourceForStmtAt(text, s, TextBase(*file));
    // Must precede the move in the next step, which takes the string away.
    if (!src.empty()) ShareStatement(src, file, s);
    if (!src.empty()) out.segments.push_back(std::move(src));
    // A lone command sent to the background counts as compound as well, although it yields one
    // segment.
    if (s.background) out.compound = true;
    return true;
  }
  return false;
}

}  // namespace

// Accepts one simple command, also in the background, which is reported beside the source. The
// source is a view into text, so text has to stay alive while the result is used.
std::optional<SingleCommand> SplitSingleCommand(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto file = ParseShared(text);
  if (!file || file->stmts.size() != 1 || HasHereDoc(file.get())) return std::nullopt;
  const Stmt& s = *file->stmts[0];
  if (s.negated || s.coprocess || s.disown || As<CallExpr>(s.cmd) == nullptr) return std::nullopt;
  return SingleCommand{sourceViewForStmtAt(text, s, TextBase(*file)), s.background};
}

TopLevelSplit SplitTopLevel(std::string_view text) {
  TopLevelSplit out;
  // Blank text is a valid answer with no segments, unlike a text that cannot be split.
  if (TrimSpace(text).empty()) {
    out.ok = true;
    return out;
  }
  auto file = ParseShared(text);
  if (!file || HasHereDoc(file.get())) return TopLevelSplit{};
  out.compound = file->stmts.size() >= 2;
  out.segments.reserve(4);  // a line of a few commands grows it once
  // One refused statement discards everything: a fresh result is returned, so a caller does not
  // see the segments gathered so far.
  for (const Stmt* s : file->stmts)
    if (!AppendTopLevelSegments(text, file, *s, out)) return TopLevelSplit{};
  // Trimmed in place: a segment's source is trimmed already, so this rarely copies.
  size_t kept = 0;
  // Compacts in place, dropping empty segments and comments. The write position trails the read
  // position: if the second of three is dropped, the third moves into its slot.
  for (auto& seg : out.segments) {
    std::string_view t = TrimSpace(seg);
    if (t.empty() || t.front() == '#') continue;
    if (t.size() != seg.size()) seg = std::string(t);
    // Nothing dropped yet means source and target are the same string, and moving a string onto
    // itself would leave its content unspecified.
    if (&out.segments[kept] != &seg) out.segments[kept] = std::move(seg);
    kept++;
  }
  out.segments.resize(kept);
  out.ok = true;
  return out;
}

namespace {

// bash evaluates arithmetic, and the array subscript in a variable name, with
// command substitutions inside: when a loop variable holds a file name such
// as "a[$(cmd)]", each of these runs cmd.
bool EvaluatesExpressions(const TestClause& tc) {
  for (const Word* w : tc.words) {
    // An operator is a single bare literal; a quoted "-eq" is another kind of part and is passed
    // over as data.
    if (w->parts.size() != 1) continue;
    const Lit* l = As<Lit>(w->parts[0]);
    if (l == nullptr) continue;
    std::string_view v = l->value;
    if (v == "-v" || v == "-eq" || v == "-ne" || v == "-lt" || v == "-le" || v == "-gt" || v == "-ge") return true;
  }
  return false;
}

// ${!x}, ${x[i]}, ${x:offset} and the prompt expansion ${x@P}.
bool EvaluatesExpressions(const ParamExp& pe) {
  if (pe.excl || pe.op == ":" || pe.op == "@") return true;
  if (pe.index == nullptr) return false;
  auto i = StaticWord(pe.index);
  // A subscript that is unknown or empty is taken as evaluated. @ and * select elements without
  // arithmetic, and digits alone are constant: ${a[12]} is false here, ${a[i]} is true.
  if (!i || i->empty()) return true;
  if (*i == "@" || *i == "*") return false;
  return !std::all_of(i->begin(), i->end(), [](char c) { return c >= '0' && c <= '9'; });
}

}  // namespace

// Lists the words of each simple command inside a compound text: for f in a b; do rm $f; done
// gives one leaf, rm with the placeholder. A lone ls gives nothing, as it is not compound.
// Constructs that the word lists could not express, such as redirections, refuse the whole text.
std::optional<std::vector<std::vector<std::string>>> CompoundLeafCommands(std::string_view text) {
  auto file = ParseShared(text);
  if (!file || file->stmts.empty()) return std::nullopt;
  bool compound = file->stmts.size() >= 2;
  bool ok = true;
  std::vector<std::vector<std::string>> leaves;
  WalkShared(*file, [&](Node& n) {
    if (!ok) return false;
    switch (n.kind) {
      case Kind::ForClause:
        // Its (( )) clauses are arithmetic.
        if (static_cast<ForClause&>(n).c_style) ok = false;
        compound = true;
        return ok;
      case Kind::ArithmCmd:
      case Kind::ArithmExp:
      case Kind::LetClause:
      case Kind::DeclClause: ok = false; return false;
      case Kind::TestClause:
        if (EvaluatesExpressions(static_cast<TestClause&>(n))) ok = false;
        return ok;
      case Kind::ParamExp:
        if (EvaluatesExpressions(static_cast<ParamExp&>(n))) ok = false;
        return ok;
      case Kind::IfClause:
      case Kind::WhileClause:
      case Kind::CaseClause:
      case Kind::Block:
      case Kind::Subshell:
      case Kind::BinaryCmd: compound = true; return true;
      case Kind::Stmt:
        if (Flagged(static_cast<Stmt&>(n))) ok = false;
        return ok;
      case Kind::CmdSubst:
      case Kind::ProcSubst:
      case Kind::Redirect: ok = false; return false;
      case Kind::CallExpr: {
        auto& c = static_cast<CallExpr&>(n);
        // A leaf holds command words alone, so a text with an assignment is refused rather than
        // reported without it.
        if (!c.assigns.empty()) {
          ok = false;
          return false;
        }
        if (c.args.empty()) return true;
        std::vector<std::string> leaf;
        leaf.reserve(c.args.size());
        for (size_t k = 0; k < c.args.size(); k++) {
          auto v = StaticWord(c.args[k]);
          if (!v) {
            // An unknown argument can be stood in for, but an unknown command name would leave the
            // leaf without meaning.
            if (k == 0) {
              ok = false;
              return false;
            }
            leaf.emplace_back(kDynamicArgPlaceholder);
          } else {
            leaf.push_back(std::move(*v));
          }
        }
        leaves.push_back(std::move(leaf));
        // The words are still looked into: a substitution inside one clears ok.
        return true;
      }
      default: return true;
    }
  });
  // A compound text may still hold no command at all, as when two [[ ]] tests are joined by &&;
  // that gives nothing rather than an empty list.
  if (!ok || !compound || leaves.empty()) return std::nullopt;
  return leaves;
}

// Names the commands that read a here-document on standard input: python3 - <<E gives "python3". A
// name that is known only at run time is left out without a sign, and repeated names stay in the
// list.
std::vector<std::string> StdinHereDocPrograms(std::string_view text) {
  std::vector<std::string> out;
  auto file = ParseShared(text);
  if (!file) return out;
  WalkShared(*file, [&](Node& n) {
    auto* s = As<Stmt>(&n);
    if (s == nullptr) return true;
    bool fed = false;
    for (const Redirect* r : s->redirs)
      if (r->hdoc != nullptr && StdinFd(*r)) fed = true;
    // The walk goes on whether or not this statement is fed, since statements nested in it may be.
    if (!fed) return true;
    auto* call = As<CallExpr>(s->cmd);
    if (call == nullptr || call->args.empty()) return true;
    if (auto v = StaticWord(call->args[0])) out.push_back(std::move(*v));
    return true;
  });
  return out;
}

namespace {

// Appends the commands that must have succeeded if the statement exits 0. Both sides of && count,
// and of a pipeline just the last stage, as its status is the pipeline's without pipefail: a && b
// | c gives a and c. On false, out may be partly filled and the caller drops it.
bool ExitZeroImpliesStmt(std::string_view text, const Stmt& s, std::vector<std::string>& out) {
  if (Flagged(s)) return false;
  if (const auto* b = As<BinaryCmd>(s.cmd)) {
    switch (b->op) {
      case BinOp::AndStmt: return ExitZeroImpliesStmt(text, *b->x, out) && ExitZeroImpliesStmt(text, *b->y, out);
      // Either side may have succeeded, so nothing is certain; that is an answer that adds no
      // command, not a refusal.
      case BinOp::OrStmt: return true;
      case BinOp::Pipe:
      case BinOp::PipeAll: return ExitZeroImpliesStmt(text, *b->y, out);
    }
  }
  if (As<CallExpr>(s.cmd) != nullptr) {
    out.push_back(SourceForStmt(text, s));
    return true;
  }
  return false;
}

// Whether the statement can mask a failure; nothing when unknown.
std::optional<bool> StmtCanMaskEarlierFailure(const Stmt& s) {
  if (s.negated || s.coprocess || s.disown) return std::nullopt;
  // Starting a background job yields 0, whatever becomes of the job.
  if (s.background) return true;
  if (const auto* b = As<BinaryCmd>(s.cmd)) {
    // The other operators can end in 0 after a failure: a || b when b succeeds, a | b when the
    // last stage does.
    if (b->op != BinOp::AndStmt) return true;
    auto x = StmtCanMaskEarlierFailure(*b->x);
    auto y = StmtCanMaskEarlierFailure(*b->y);
    // One unknown side makes the whole unknown, even if the other is already known to mask.
    if (!x || !y) return std::nullopt;
    return *x || *y;
  }
  if (As<CallExpr>(s.cmd) != nullptr) return false;
  return std::nullopt;
}

// True when a failure can be hidden nowhere but in a pipeline at the end. a && b | c qualifies; a
// | b && c does not, as its pipeline comes first. A plain command hides nothing and qualifies too.
bool StmtMasksOnlyInFinalPipeline(const Stmt& s) {
  if (Flagged(s)) return false;
  if (const auto* b = As<BinaryCmd>(s.cmd)) {
    switch (b->op) {
      case BinOp::Pipe:
      case BinOp::PipeAll: return true;
      case BinOp::OrStmt: return false;
      case BinOp::AndStmt: {
        auto x = StmtCanMaskEarlierFailure(*b->x);
        if (x && !*x) return StmtMasksOnlyInFinalPipeline(*b->y);
        return false;
      }
    }
  }
  return As<CallExpr>(s.cmd) != nullptr;
}

// Flattens nested pipes from left to right, so a | b | c gives three stages. A stage that is not a
// simple command, such as a { } block, refuses the pipeline.
bool AppendPipelineStages(std::string_view text, const Stmt& s, Pipeline& out) {
  if (Flagged(s)) return false;
  if (const auto* b = As<BinaryCmd>(s.cmd); b != nullptr && (b->op == BinOp::Pipe || b->op == BinOp::PipeAll))
    return AppendPipelineStages(text, *b->x, out) && AppendPipelineStages(text, *b->y, out);
  if (As<CallExpr>(s.cmd) == nullptr) return false;
  out.push_back(SourceForStmt(text, s));
  return true;
}

// Splits at && and || and keeps each pipeline whole: a | b && c || d gives {a, b}, {c} and {d}. A
// command by itself is a pipeline of one stage.
bool TerminalPipelinesOf(std::string_view text, const Stmt& s, std::vector<Pipeline>& out) {
  if (Flagged(s)) return false;
  if (const auto* b = As<BinaryCmd>(s.cmd)) {
    if (b->op == BinOp::Pipe || b->op == BinOp::PipeAll) {
      Pipeline p;
      if (!AppendPipelineStages(text, s, p)) return false;
      out.push_back(std::move(p));
      return true;
    }
    return TerminalPipelinesOf(text, *b->x, out) && TerminalPipelinesOf(text, *b->y, out);
  }
  if (As<CallExpr>(s.cmd) == nullptr) return false;
  out.push_back(Pipeline{SourceForStmt(text, s)});
  return true;
}

// Parses for the exit-status questions: nothing for blank, unparsable or
// here-document texts and for files without statements.
std::optional<File> ParseForStatus(std::string_view text) {
  if (TrimSpace(text).empty()) return std::nullopt;
  auto file = ParseText(text);
  if (!file || HasHereDoc(&*file) || file->stmts.empty()) return std::nullopt;
  return file;
}

}  // namespace

// Looks at the last statement alone, because the text's exit status is that statement's: a; b says
// something about b and nothing about a. An empty list means that nothing is certain, as for a ||
// b, while nullopt means that no answer was found.
std::optional<std::vector<std::string>> ExitZeroImplies(std::string_view text) {
  auto file = ParseForStatus(text);
  if (!file) return std::nullopt;
  std::vector<std::string> out;
  if (!ExitZeroImpliesStmt(text, *file->stmts.back(), out)) return std::nullopt;
  return out;
}

std::optional<bool> CanMaskEarlierFailure(std::string_view text) {
  // Blank text has an answer here, while ParseForStatus would report it the same way as one that
  // does not parse; hence the separate checks.
  if (TrimSpace(text).empty()) return false;
  auto file = ParseText(text);
  if (!file || HasHereDoc(&*file)) return std::nullopt;
  // With two statements the last one sets the status, so a failure in an earlier one can go
  // unseen.
  if (file->stmts.size() >= 2) return true;
  if (file->stmts.empty()) return false;
  return StmtCanMaskEarlierFailure(*file->stmts[0]);
}

bool MasksOnlyInsideFinalPipeline(std::string_view text) {
  auto file = ParseForStatus(text);
  if (!file || file->stmts.size() != 1) return false;
  return StmtMasksOnlyInFinalPipeline(*file->stmts[0]);
}

// Takes the last statement only: a; b | c gives the single pipeline {b, c}.
std::optional<std::vector<Pipeline>> TerminalPipelines(std::string_view text) {
  auto file = ParseForStatus(text);
  if (!file) return std::nullopt;
  std::vector<Pipeline> out;
  if (!TerminalPipelinesOf(text, *file->stmts.back(), out)) return std::nullopt;
  return out;
}

// Finds the pipeline that has the given number of stages. For a | b && c, 2 picks {a, b} and 1
// picks {c}. In a | b && c | d two pipelines have 2 stages, so the choice would be a guess and
// nothing is returned.
std::optional<Pipeline> PipelineForStatus(std::string_view text, int stages) {
  if (stages < 1) return std::nullopt;
  auto all = TerminalPipelines(text);
  if (!all) return std::nullopt;
  const Pipeline* found = nullptr;
  for (const auto& p : *all) {
    if (static_cast<int>(p.size()) != stages) continue;
    if (found != nullptr) return std::nullopt;
    found = &p;
  }
  if (found == nullptr) return std::nullopt;
  return *found;
}

}  // namespace qm::shellparse
