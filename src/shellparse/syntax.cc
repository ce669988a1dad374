/*
 * Holds the storage and traversal of the syntax tree and the later rewriting of words into brace
 * expressions. A File carves its nodes out of blocks, records each one for destruction, and
 * returns blocks of the two usual sizes to a pool of the current thread. Walk is the one place
 * that knows which children each kind has and in what order they are visited. SplitBraces cuts a
 * word into items, lets Splitter pair the braces and build new parts in the same File, and
 * replaces the word's parts only if a brace expression was found.
 */
#include "shellparse/syntax.h"

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <unordered_map>

namespace qm::shellparse {

// The switch has no default, so a compiler that warns about unhandled enumerators can point out a
// new Kind without a name. The "?" is left for values outside the enum.
const char* KindName(Kind k) {
  switch (k) {
    case Kind::File: return "File";
    case Kind::Stmt: return "Stmt";
    case Kind::Word: return "Word";
    case Kind::Redirect: return "Redirect";
    case Kind::Assign: return "Assign";
    case Kind::ArrayElem: return "ArrayElem";
    case Kind::CaseItem: return "CaseItem";
    case Kind::CallExpr: return "CallExpr";
    case Kind::BinaryCmd: return "BinaryCmd";
    case Kind::IfClause: return "IfClause";
    case Kind::WhileClause: return "WhileClause";
    case Kind::ForClause: return "ForClause";
    case Kind::CaseClause: return "CaseClause";
    case Kind::Subshell: return "Subshell";
    case Kind::Block: return "Block";
    case Kind::ArithmCmd: return "ArithmCmd";
    case Kind::TestClause: return "TestClause";
    case Kind::DeclClause: return "DeclClause";
    case Kind::LetClause: return "LetClause";
    case Kind::TimeClause: return "TimeClause";
    case Kind::CoprocClause: return "CoprocClause";
    case Kind::FuncDecl: return "FuncDecl";
    case Kind::Lit: return "Lit";
    case Kind::SglQuoted: return "SglQuoted";
    case Kind::DblQuoted: return "DblQuoted";
    case Kind::ParamExp: return "ParamExp";
    case Kind::CmdSubst: return "CmdSubst";
    case Kind::ArithmExp: return "ArithmExp";
    case Kind::ProcSubst: return "ProcSubst";
    case Kind::ExtGlob: return "ExtGlob";
    case Kind::BraceExp: return "BraceExp";
  }
  return "?";
}

const char* RedirOpText(RedirOp op) {
  switch (op) {
    case RedirOp::RdrOut: return ">";
    case RedirOp::AppOut: return ">>";
    case RedirOp::RdrIn: return "<";
    case RedirOp::RdrInOut: return "<>";
    case RedirOp::DplIn: return "<&";
    case RedirOp::DplOut: return ">&";
    case RedirOp::ClbOut: return ">|";
    case RedirOp::AppClbOut: return ">>|";
    case RedirOp::Hdoc: return "<<";
    case RedirOp::DashHdoc: return "<<-";
    case RedirOp::WordHdoc: return "<<<";
    case RedirOp::RdrAll: return "&>";
    case RedirOp::RdrAllClb: return "&>|";
    case RedirOp::AppAll: return "&>>";
    case RedirOp::AppAllClb: return "&>>|";
  }
  return "?";
}

const char* BinOpText(BinOp op) {
  switch (op) {
    case BinOp::AndStmt: return "&&";
    case BinOp::OrStmt: return "||";
    case BinOp::Pipe: return "|";
    case BinOp::PipeAll: return "|&";
  }
  return "?";
}

// Release also serves move assignment, so the teardown order is kept in one place.
File::~File() { Release(); }

// Nodes do not move in memory: only ownership of the blocks changes hands, so pointers into the
// tree stay valid.
File::File(File&& other) noexcept
    : Node(std::move(other)),
      stmts(std::move(other.stmts)),
      no_heredoc(other.no_heredoc),
      owned_(std::move(other.owned_)),
      blocks_(std::move(other.blocks_)),
      cur_(other.cur_),
      left_(other.left_) {
  // The source must end up empty. Entries left in owned_ would be destroyed twice, and a leftover
  // cur_ would let it place new nodes in a block it no longer owns.
  other.owned_.clear();
  other.blocks_.clear();
  other.stmts.clear();
  other.cur_ = nullptr;
  other.left_ = 0;
}

File& File::operator=(File&& other) noexcept {
  // Without this check, assigning a file to itself would release its own tree first.
  if (this == &other) return *this;
  // The old tree has to go while owned_ and blocks_ still describe it, before they are
  // overwritten.
  Release();
  Node::operator=(std::move(other));
  stmts = std::move(other.stmts);
  no_heredoc = other.no_heredoc;
  owned_ = std::move(other.owned_);
  blocks_ = std::move(other.blocks_);
  cur_ = other.cur_;
  left_ = other.left_;
  other.owned_.clear();
  other.blocks_.clear();
  other.stmts.clear();
  other.cur_ = nullptr;
  other.left_ = 0;
  return *this;
}

namespace {

// Blocks of the usual sizes go back to a small pool of the thread when a
// file ends: a permission decision parses a few texts and frees them again,
// and taking fresh blocks from malloc each time made it sweep its free lists.
// Each block starts with its size.
constexpr size_t kBlockHeader = alignof(std::max_align_t);
// These sizes count the usable bytes, without the header. The first block of a file is small and
// later ones are larger, and only blocks of exactly these two sizes are pooled.
constexpr size_t kFirstBlock = 4096;
constexpr size_t kNextBlock = 16384;
// The limit holds for each size separately, so a thread keeps at most 8 * 4096 + 8 * 16384 =
// 163840 usable bytes.
constexpr size_t kPooledBlocks = 8;

struct blockPool {
  std::vector<std::unique_ptr<std::byte[]>> first, next;
};
// One pool per thread needs no lock. A block joins the pool of the thread that releases the file,
// which need not be the one that allocated it.
thread_local blockPool block_pool;

size_t blockSize(const std::unique_ptr<std::byte[]>& b) {
  size_t n;
  std::memcpy(&n, b.get(), sizeof n);
  return n;
}

// Returns a block with size usable bytes after its header. A pooled block still carries the right
// size in its header, so only a fresh one gets it written. The rest of the block is uninitialized
// or holds old bytes, which is fine because New constructs each node in place.
std::unique_ptr<std::byte[]> takeBlock(size_t size) {
  auto* pooled = size == kFirstBlock ? &block_pool.first : size == kNextBlock ? &block_pool.next : nullptr;
  if (pooled != nullptr && !pooled->empty()) {
    auto b = std::move(pooled->back());
    pooled->pop_back();
    return b;
  }
  auto b = std::make_unique_for_overwrite<std::byte[]>(size + kBlockHeader);
  std::memcpy(b.get(), &size, sizeof size);
  return b;
}

void giveBlocks(std::vector<std::unique_ptr<std::byte[]>>& blocks) {
  for (auto& b : blocks) {
    const size_t n = blockSize(b);
    auto* pooled = n == kFirstBlock ? &block_pool.first : n == kNextBlock ? &block_pool.next : nullptr;
    // A block that does not fit the pool stays in the vector and is freed by the clear below.
    if (pooled != nullptr && pooled->size() < kPooledBlocks) pooled->push_back(std::move(b));
  }
  blocks.clear();
}

}  // namespace

// The destructors run before the blocks are given back, because the nodes live inside those
// blocks. A node's destructor frees its own strings and lists but never follows its node pointers,
// so the order among the nodes does not matter and deep trees cost no stack.
void File::Release() {
  for (Node* n : owned_) n->~Node();
  owned_.clear();
  giveBlocks(blocks_);
  stmts.clear();
  cur_ = nullptr;
  left_ = 0;
}

// Bumps cur_ through the current block. The padding is the distance to the next multiple of align:
// for an address ending in 20 with align 8, (0 - 20) & 7 is 4, which gives 24.
void* File::Allocate(size_t size, size_t align) {
  // Alignments are powers of two.
  auto pad = [&](std::byte* p) { return (0 - reinterpret_cast<uintptr_t>(p)) & (align - 1); };
  if (cur_ == nullptr || pad(cur_) + size > left_) {
    // Adding align leaves room for the worst padding, so the request surely fits the new block,
    // even one larger than the usual sizes. What remained of the previous block is not used again.
    size_t block = std::max<size_t>(size + align, blocks_.empty() ? kFirstBlock : kNextBlock);
    blocks_.push_back(takeBlock(block));
    cur_ = blocks_.back().get() + kBlockHeader;
    left_ = block;
    // Below 1 KiB: a request that size makes malloc sweep its free lists.
    if (owned_.capacity() == 0) owned_.reserve(96);
  }
  size_t p = pad(cur_);
  void* out = cur_ + p;
  cur_ += p + size;
  left_ -= p + size;
  return out;
}

namespace {

template <class Nodes>
void WalkAll(const Nodes& nodes, const Visitor& visit) {
  for (auto* n : nodes) Walk(n, visit);
}

}  // namespace

// A null node is accepted, so optional children need no check in the cases below. The visitor sees
// a node before its children are read and may therefore replace them, but it must not change the
// list the node itself sits in, because WalkAll is iterating over it.
void Walk(Node* n, const Visitor& visit) {
  if (n == nullptr || !visit(*n)) return;
  switch (n->kind) {
    case Kind::File: WalkAll(static_cast<File*>(n)->stmts, visit); break;
    case Kind::Stmt: {
      auto* s = static_cast<Stmt*>(n);
      // Redirections written before the command come first.
      size_t r = 0;
      // This relies on redirs being in source order. In >a cmd >b the offsets are 0, 3 and 7, so
      // only the first is walked here. One between the words, as in echo >f x, starts after the
      // command does and so follows all of its words. Without a command, the last loop takes them
      // all.
      if (s->cmd != nullptr)
        for (; r < s->redirs.size() && s->redirs[r]->pos.Offset() < s->cmd->pos.Offset(); r++)
          Walk(s->redirs[r], visit);
      Walk(s->cmd, visit);
      for (; r < s->redirs.size(); r++) Walk(s->redirs[r], visit);
      break;
    }
    case Kind::Word: WalkAll(static_cast<Word*>(n)->parts, visit); break;
    case Kind::Redirect: {
      auto* r = static_cast<Redirect*>(n);
      Walk(r->n, visit);
      Walk(r->word, visit);
      // The here document's body is visited with its operator, so it comes before any later
      // redirection of the same statement.
      Walk(r->hdoc, visit);
      break;
    }
    case Kind::Assign: {
      auto* a = static_cast<Assign*>(n);
      Walk(a->name, visit);
      Walk(a->index, visit);
      Walk(a->value, visit);
      WalkAll(a->array, visit);
      break;
    }
    case Kind::ArrayElem: {
      auto* e = static_cast<ArrayElem*>(n);
      Walk(e->index, visit);
      Walk(e->value, visit);
      break;
    }
    case Kind::CaseItem: {
      auto* c = static_cast<CaseItem*>(n);
      WalkAll(c->patterns, visit);
      WalkAll(c->stmts, visit);
      break;
    }
    case Kind::CallExpr: {
      auto* c = static_cast<CallExpr*>(n);
      WalkAll(c->assigns, visit);
      WalkAll(c->args, visit);
      break;
    }
    case Kind::BinaryCmd: {
      auto* b = static_cast<BinaryCmd*>(n);
      Walk(b->x, visit);
      Walk(b->y, visit);
      break;
    }
    case Kind::IfClause: {
      auto* c = static_cast<IfClause*>(n);
      // A branch is not a node, so the visitor gets conditions and bodies in order without being
      // told which is which.
      for (auto& br : c->branches) {
        WalkAll(br.cond, visit);
        WalkAll(br.then, visit);
      }
      WalkAll(c->else_stmts, visit);
      break;
    }
    case Kind::WhileClause: {
      auto* w = static_cast<WhileClause*>(n);
      WalkAll(w->cond, visit);
      WalkAll(w->body, visit);
      break;
    }
    case Kind::ForClause: {
      auto* f = static_cast<ForClause*>(n);
      Walk(f->name, visit);
      WalkAll(f->items, visit);
      Walk(f->init, visit);
      Walk(f->cond_expr, visit);
      Walk(f->post, visit);
      WalkAll(f->body, visit);
      break;
    }
    case Kind::CaseClause: {
      auto* c = static_cast<CaseClause*>(n);
      Walk(c->word, visit);
      WalkAll(c->items, visit);
      break;
    }
    case Kind::Subshell: WalkAll(static_cast<Subshell*>(n)->stmts, visit); break;
    case Kind::Block: WalkAll(static_cast<Block*>(n)->stmts, visit); break;
    case Kind::ArithmCmd: Walk(static_cast<ArithmCmd*>(n)->x, visit); break;
    case Kind::TestClause: WalkAll(static_cast<TestClause*>(n)->words, visit); break;
    case Kind::DeclClause: {
      auto* d = static_cast<DeclClause*>(n);
      Walk(d->variant, visit);
      WalkAll(d->args, visit);
      break;
    }
    case Kind::LetClause: WalkAll(static_cast<LetClause*>(n)->exprs, visit); break;
    case Kind::TimeClause: Walk(static_cast<TimeClause*>(n)->stmt, visit); break;
    case Kind::CoprocClause: {
      auto* c = static_cast<CoprocClause*>(n);
      Walk(c->name, visit);
      Walk(c->stmt, visit);
      break;
    }
    case Kind::FuncDecl: {
      auto* f = static_cast<FuncDecl*>(n);
      Walk(f->name, visit);
      Walk(f->body, visit);
      break;
    }
    case Kind::DblQuoted: WalkAll(static_cast<DblQuoted*>(n)->parts, visit); break;
    case Kind::ParamExp: {
      auto* p = static_cast<ParamExp*>(n);
      Walk(p->param, visit);
      Walk(p->index, visit);
      WalkAll(p->args, visit);
      break;
    }
    case Kind::CmdSubst: WalkAll(static_cast<CmdSubst*>(n)->stmts, visit); break;
    case Kind::ArithmExp: Walk(static_cast<ArithmExp*>(n)->x, visit); break;
    case Kind::ProcSubst: WalkAll(static_cast<ProcSubst*>(n)->stmts, visit); break;
    case Kind::BraceExp: WalkAll(static_cast<BraceExp*>(n)->elems, visit); break;
    // These kinds keep their content as a string, so there is nothing below them to visit, not
    // even inside an ExtGlob pattern.
    case Kind::Lit:
    case Kind::SglQuoted:
    case Kind::ExtGlob: break;
  }
}

// ---- brace splitting -------------------------------------------------------

namespace {

// One byte (or escaped pair) of a literal part, or a whole other part.
struct Item {
  Node* part = nullptr;  // set for a part that is not literal
  std::string_view raw;  // the byte, or backslash and byte
  Pos pos, end;
  // An escaped brace or comma is an item of two bytes, so it never matches here and stays literal.
  bool Is(char c) const { return part == nullptr && raw.size() == 1 && raw[0] == c; }
};

// Accepts one optional sign and then at least one digit. There is no range check, so a number of
// any length passes, while a lone "-" does not.
bool IsInt(std::string_view s) {
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) s.remove_prefix(1);
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}
bool IsLetter(std::string_view s) {
  return s.size() == 1 && ((s[0] >= 'a' && s[0] <= 'z') || (s[0] >= 'A' && s[0] <= 'Z'));
}

// Turns the items of one word into parts. The constructor pairs the braces in a single pass, then
// Build recurses over half-open index ranges of the same items, so no nested level has to scan for
// its closing brace again.
class Splitter {
 public:
  Splitter(File& f, std::vector<Item> items) : file_(f), items_(std::move(items)) {
    // Pair the braces and note the commas directly inside each pair, once.
    match_.assign(items_.size(), kNone);
    // Indexes of the braces still open, innermost last. For {a,{b,c}} this gives match_[0] = 8,
    // match_[3] = 7, a comma at 2 for the outer brace and one at 5 for the inner. A brace that is
    // never closed keeps kNone, and a stray closing one is ignored.
    std::vector<size_t> open;
    for (size_t j = 0; j < items_.size(); j++) {
      if (items_[j].Is('{')) {
        open.push_back(j);
      } else if (items_[j].Is('}') && !open.empty()) {
        match_[open.back()] = j;
        open.pop_back();
      } else if (items_[j].Is(',') && !open.empty()) {
        commas_[open.back()].push_back(j);
      }
    }
  }

  // Deeper brace nesting stays literal: nothing needs more, and a hostile
  // word must not exhaust the stack.
  static constexpr int kMaxDepth = 64;

  // Returns the parts for items a up to but not including b. Text is not emitted as it is passed:
  // run marks where the pending stretch began, and flush emits it once a brace expression or the
  // end is reached.
  std::vector<Node*> Build(size_t a, size_t b, int depth = 0) {
    std::vector<Node*> out;
    size_t run = a;  // start of the pending literal run
    auto flush = [&](size_t upto) { Emit(out, run, upto); };
    size_t k = a;
    while (k < b && depth < kMaxDepth) {
      if (!items_[k].Is('{') || match_[k] == kNone || match_[k] >= b) {
        k++;
        continue;
      }
      size_t close = match_[k];
      BraceExp* be = nullptr;
      auto it = commas_.find(k);
      // A comma directly inside the pair makes it a list, whatever else it holds: {1..3,x} has the
      // elements 1..3 and x.
      if (it != commas_.end()) {
        be = file_.New<BraceExp>();
        size_t from = k + 1;
        std::vector<size_t> cuts = it->second;
        // The closing brace acts as the last cut. For {a,b} the cuts are 2 and 4, giving the
        // ranges 1 to 2 and 3 to 4.
        cuts.push_back(close);
        for (size_t c : cuts) {
          Word* w = file_.New<Word>();
          // An empty alternative, as in {,x}, becomes a word without parts, placed at the comma or
          // brace that ends it.
          w->pos = from < c ? items_[from].pos : items_[c].pos;
          w->end = items_[c].pos;
          w->parts = Build(from, c, depth + 1);
          be->elems.push_back(w);
          from = c + 1;
        }
      } else {
        be = Sequence(k + 1, close);
      }
      if (be == nullptr) {
        // Only the opening brace is stepped over, and it stays in the pending run, so pairs
        // further in are still found: {x{a,b}} becomes the literal {x, a list and the literal }.
        k++;
        continue;
      }
      // The text before the brace must be emitted first to keep the parts in source order.
      flush(k);
      be->pos = items_[k].pos;
      be->end = items_[close].end;
      out.push_back(be);
      changed_ = true;
      k = close + 1;
      run = k;
    }
    flush(b);
    return out;
  }

  bool changed() const { return changed_; }

 private:
  // Literal items between a and b merge into Lits; other parts pass through.
  void Emit(std::vector<Node*>& out, size_t a, size_t b) {
    size_t k = a;
    while (k < b) {
      if (items_[k].part != nullptr) {
        out.push_back(items_[k].part);
        k++;
        continue;
      }
      size_t e = k;
      while (e < b && items_[e].part == nullptr) e++;
      // The text is copied into a new Lit, backslashes included, and neighbouring literals become
      // one. The old Lits are left untouched because the items still view their values.
      Lit* l = file_.New<Lit>();
      l->pos = items_[k].pos;
      l->end = items_[e - 1].end;
      for (size_t j = k; j < e; j++) l->value.append(items_[j].raw);
      out.push_back(l);
      k = e;
    }
  }

  // Reads the items between the braces as x..y or x..y..incr, or returns null when they are not a
  // sequence. An escaped pair or a part such as $x rules it out.
  BraceExp* Sequence(size_t a, size_t b) {
    std::string text;
    for (size_t k = a; k < b; k++) {
      if (items_[k].part != nullptr || items_[k].raw.size() != 1) return nullptr;
      text += items_[k].raw;
    }
    std::vector<std::string_view> fields;
    std::string_view rest = text;
    // Cuts at each "..", so 1..10..2 gives the fields 1, 10 and 2.
    for (;;) {
      size_t dots = rest.find("..");
      if (dots == std::string_view::npos) {
        fields.push_back(rest);
        break;
      }
      fields.push_back(rest.substr(0, dots));
      rest.remove_prefix(dots + 2);
    }
    if (fields.size() != 2 && fields.size() != 3) return nullptr;
    // Both ends must be of the same sort: {a..e} and {1..5} pass, {a..3} does not. The increment
    // is an integer in either case.
    bool ints = IsInt(fields[0]) && IsInt(fields[1]);
    bool chars = IsLetter(fields[0]) && IsLetter(fields[1]);
    if (!ints && !chars) return nullptr;
    if (fields.size() == 3 && !IsInt(fields[2])) return nullptr;
    auto* be = file_.New<BraceExp>();
    be->sequence = true;
    // Each item is exactly one byte here, so field lengths count items as well. In {1..10} the
    // first field is item 1, and 1 + 1 + 2 puts the second at item 4, just past the dots.
    size_t off = a;
    for (auto f : fields) {
      Word* w = file_.New<Word>();
      Lit* l = file_.New<Lit>();
      l->value.assign(f);
      if (off < b) {
        l->pos = items_[off].pos;
        l->end = off + f.size() <= b && off + f.size() > off ? items_[off + f.size() - 1].end : items_[off].pos;
      }
      w->pos = l->pos;
      w->end = l->end;
      if (!f.empty()) w->parts.push_back(l);
      be->elems.push_back(w);
      off += f.size() + 2;
    }
    return be;
  }

  static constexpr size_t kNone = static_cast<size_t>(-1);

  File& file_;
  std::vector<Item> items_;
  std::vector<size_t> match_;
  // Has an entry only for a brace with a comma directly inside, which is how Build tells a list
  // from a possible sequence.
  std::unordered_map<size_t, std::vector<size_t>> commas_;
  bool changed_ = false;
};

}  // namespace

// Braces pair across the parts of a word, so in {a,"b c"} the quoted part lands in the second
// alternative, while braces inside the quotes are not looked at. New nodes come from file's arena,
// so word must not be used after file is gone.
bool SplitBraces(File& file, Word& word) {
  std::vector<Item> items;
  bool any_brace = false;
  for (Node* p : word.parts) {
    auto* l = As<Lit>(p);
    if (l == nullptr) {
      Item it;
      it.part = p;
      it.pos = p->pos;
      it.end = p->end;
      items.push_back(it);
      continue;
    }
    std::string_view v = l->value;
    uint32_t base = l->pos.Offset();
    for (size_t k = 0; k < v.size(); k++) {
      Item it;
      // A backslash takes the next byte with it; one at the very end of the literal is an item by
      // itself.
      size_t n = v[k] == '\\' && k + 1 < v.size() ? 2 : 1;
      it.raw = v.substr(k, n);
      // If the literal has no position, its items get none either, rather than offsets counted
      // from 0.
      it.pos = l->pos.IsValid() ? Pos::At(base + k) : Pos();
      it.end = l->pos.IsValid() ? Pos::At(base + k + n) : Pos();
      if (n == 1 && v[k] == '{') any_brace = true;
      items.push_back(it);
      k += n - 1;
    }
  }
  // Leaves before any pairing is done or any node is made.
  if (!any_brace) return false;
  // The views point into Lit values that stay alive in the file's arena.
  size_t n = items.size();
  Splitter sp(file, std::move(items));
  std::vector<Node*> parts = sp.Build(0, n);
  // The word keeps its original parts; Lits that Build made meanwhile stay unused in the arena
  // until the file is released.
  if (!sp.changed()) return false;
  word.parts = std::move(parts);
  return true;
}

}  // namespace qm::shellparse
