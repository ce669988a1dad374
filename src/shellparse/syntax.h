// The syntax tree of one bash text, as the parser in parser.cc builds it.
//
// Every node lives in the arena of the File that owns it, so a tree is freed
// without recursion and pointers between nodes stay valid for the File's life.
// Positions are byte offsets into the parsed text.
//
// This header and parser.h depend on the standard library only, so that the
// fuzz target can build them with a compiler that lacks std::expected.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <new>
#include <string>
#include <string_view>
#include <type_traits>
#include <vector>

namespace qm::shellparse {

// A byte offset that may be unset. Offsets that do not fit are unset too.
class Pos {
 public:
  Pos() = default;
  static Pos At(size_t offset) {
    Pos p;
    if (offset < kMax) p.v_ = static_cast<uint32_t>(offset) + 1;
    return p;
  }
  bool IsValid() const { return v_ != 0; }
  // The offset, or 0 when the position is unset.
  uint32_t Offset() const { return v_ == 0 ? 0 : v_ - 1; }
  bool operator==(const Pos&) const = default;

 private:
  static constexpr size_t kMax = 0xFFFFFFF0u;
  uint32_t v_ = 0;
};

enum class Kind : uint8_t {
  File,
  Stmt,
  Word,
  Redirect,
  Assign,
  ArrayElem,
  CaseItem,
  // Commands.
  CallExpr,
  BinaryCmd,
  IfClause,
  WhileClause,
  ForClause,
  CaseClause,
  Subshell,
  Block,
  ArithmCmd,
  TestClause,
  DeclClause,
  LetClause,
  TimeClause,
  CoprocClause,
  FuncDecl,
  // Word parts.
  Lit,
  SglQuoted,
  DblQuoted,
  ParamExp,
  CmdSubst,
  ArithmExp,
  ProcSubst,
  ExtGlob,
  BraceExp,
};

const char* KindName(Kind k);

struct Node {
  explicit Node(Kind k) : kind(k) {}
  virtual ~Node() = default;
  Node(const Node&) = delete;
  Node& operator=(const Node&) = delete;

  Kind kind;
  Pos pos;  // first byte
  Pos end;  // one past the last byte

 protected:
  Node(Node&&) = default;
  Node& operator=(Node&&) = default;
};

struct Stmt;
struct Word;
struct Lit;

enum class RedirOp : uint8_t {
  RdrOut,     // >
  AppOut,     // >>
  RdrIn,      // <
  RdrInOut,   // <>
  DplIn,      // <&
  DplOut,     // >&
  ClbOut,     // >|
  AppClbOut,  // >>| (never produced in bash mode)
  Hdoc,       // <<
  DashHdoc,   // <<-
  WordHdoc,   // <<<
  RdrAll,     // &>
  RdrAllClb,  // &>| (never produced in bash mode)
  AppAll,     // &>>
  AppAllClb,  // &>>| (never produced in bash mode)
};
const char* RedirOpText(RedirOp op);

enum class BinOp : uint8_t { AndStmt, OrStmt, Pipe, PipeAll };  // && || | |&
const char* BinOpText(BinOp op);

// The parts of a word or a double-quoted string: nearly always one or two,
// kept in place so that a word costs no allocation of its own; more go to
// the heap. A vector of node pointers otherwise.
class NodeList {
 public:
  NodeList() = default;
  ~NodeList() { release(); }
  NodeList(const NodeList&) = delete;
  NodeList& operator=(const NodeList&) = delete;
  NodeList(NodeList&& o) noexcept { take(o); }
  NodeList& operator=(NodeList&& o) noexcept {
    if (this != &o) {
      release();
      take(o);
    }
    return *this;
  }
  NodeList& operator=(const std::vector<Node*>& v) {
    clear();
    reserve(v.size());
    for (Node* n : v) push_back(n);
    return *this;
  }

  Node** begin() { return data_; }
  Node** end() { return data_ + size_; }
  Node* const* begin() const { return data_; }
  Node* const* end() const { return data_ + size_; }
  size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  Node*& operator[](size_t k) { return data_[k]; }
  Node* operator[](size_t k) const { return data_[k]; }
  Node*& front() { return data_[0]; }
  Node* front() const { return data_[0]; }
  Node*& back() { return data_[size_ - 1]; }
  Node* back() const { return data_[size_ - 1]; }

  void push_back(Node* n) {
    if (size_ == cap_) reserve(cap_ * 2);
    data_[size_++] = n;
  }
  Node*& emplace_back(Node* n) {
    push_back(n);
    return back();
  }
  void pop_back() { size_--; }
  Node** erase(Node** first, Node** last) {
    Node** out = first;
    for (Node** k = last; k != end(); ++k) *out++ = *k;
    size_ -= static_cast<uint32_t>(last - first);
    return first;
  }
  Node** erase(Node** at) { return erase(at, at + 1); }
  void clear() { size_ = 0; }
  void reserve(size_t n) {
    if (n <= cap_) return;
    Node** grown = new Node*[n];
    for (uint32_t k = 0; k < size_; k++) grown[k] = data_[k];
    release();
    data_ = grown;
    cap_ = static_cast<uint32_t>(n);
  }

 private:
  static constexpr uint32_t kInline = 2;
  void release() {
    if (data_ != inline_) delete[] data_;
    data_ = inline_;
    cap_ = kInline;
  }
  void take(NodeList& o) {
    if (o.data_ == o.inline_) {
      for (uint32_t k = 0; k < o.size_; k++) inline_[k] = o.inline_[k];
    } else {
      data_ = o.data_;
      cap_ = o.cap_;
      o.data_ = o.inline_;
      o.cap_ = kInline;
    }
    size_ = o.size_;
    o.size_ = 0;
  }

  Node* inline_[kInline] = {};
  Node** data_ = inline_;
  uint32_t size_ = 0;
  uint32_t cap_ = kInline;
};

struct Lit : Node {
  static constexpr Kind kKind = Kind::Lit;
  Lit() : Node(kKind) {}
  std::string value;  // exactly as written, backslashes kept
};

struct Word : Node {
  static constexpr Kind kKind = Kind::Word;
  Word() : Node(kKind) {}
  NodeList parts;
};

struct SglQuoted : Node {
  static constexpr Kind kKind = Kind::SglQuoted;
  SglQuoted() : Node(kKind) {}
  bool dollar = false;  // $'...'
  std::string value;    // between the quotes
};

struct DblQuoted : Node {
  static constexpr Kind kKind = Kind::DblQuoted;
  DblQuoted() : Node(kKind) {}
  bool dollar = false;  // $"..."
  NodeList parts;
};

struct ParamExp : Node {
  static constexpr Kind kKind = Kind::ParamExp;
  ParamExp() : Node(kKind) {}
  bool short_form = false;  // $x rather than ${x}
  bool excl = false;        // ${!x}
  bool length = false;      // ${#x}
  Lit* param = nullptr;     // may be null for texts such as ${}
  Word* index = nullptr;    // ${x[i]}
  std::string op;           // ":-", "//", "@", ... (empty when none)
  std::vector<Word*> args;  // the words after the operator
};

struct CmdSubst : Node {
  static constexpr Kind kKind = Kind::CmdSubst;
  CmdSubst() : Node(kKind) {}
  std::vector<Stmt*> stmts;
  bool backquotes = false;  // `cmd`
  bool temp_file = false;   // ${ cmd;}
  bool reply_var = false;   // ${|cmd;}
};

struct ArithmExp : Node {
  static constexpr Kind kKind = Kind::ArithmExp;
  ArithmExp() : Node(kKind) {}
  bool bracket = false;  // $[expr]
  Word* x = nullptr;     // the expression text; may be null when empty
};

struct ProcSubst : Node {
  static constexpr Kind kKind = Kind::ProcSubst;
  ProcSubst() : Node(kKind) {}
  bool out = false;  // >( rather than <(
  std::vector<Stmt*> stmts;
};

struct ExtGlob : Node {
  static constexpr Kind kKind = Kind::ExtGlob;
  ExtGlob() : Node(kKind) {}
  char op = '@';        // one of ? * + @ !
  std::string pattern;  // between the parentheses, as written
};

struct BraceExp : Node {
  static constexpr Kind kKind = Kind::BraceExp;
  BraceExp() : Node(kKind) {}
  bool sequence = false;  // {x..y[..incr]}
  std::vector<Word*> elems;
};

struct ArrayElem : Node {
  static constexpr Kind kKind = Kind::ArrayElem;
  ArrayElem() : Node(kKind) {}
  Word* index = nullptr;  // [k]=v
  Word* value = nullptr;
};

struct Assign : Node {
  static constexpr Kind kKind = Kind::Assign;
  Assign() : Node(kKind) {}
  bool append = false;  // +=
  bool naked = false;   // no "=" (declare x, declare -a)
  Lit* name = nullptr;
  Word* index = nullptr;   // a[i]=
  Word* value = nullptr;   // null when empty or when an array is given
  bool has_array = false;  // =( ... )
  std::vector<ArrayElem*> array;
};

struct Redirect : Node {
  static constexpr Kind kKind = Kind::Redirect;
  Redirect() : Node(kKind) {}
  RedirOp op = RedirOp::RdrOut;
  Pos op_pos;
  Lit* n = nullptr;  // the 2 of 2>file, or {fd}
  Word* word = nullptr;
  Word* hdoc = nullptr;  // body, for << and <<- only
};

struct Stmt : Node {
  static constexpr Kind kKind = Kind::Stmt;
  Stmt() : Node(kKind) {}
  bool negated = false;
  bool background = false;
  bool coprocess = false;  // never set in bash mode (mksh's |&)
  bool disown = false;     // never set in bash mode (zsh's &|, &!)
  Pos semicolon;           // the ; or & that ends the statement
  std::vector<Redirect*> redirs;
  Node* cmd = nullptr;  // may be null for a statement of redirections only
};

struct CallExpr : Node {
  static constexpr Kind kKind = Kind::CallExpr;
  CallExpr() : Node(kKind) {}
  std::vector<Assign*> assigns;
  std::vector<Word*> args;
};

struct BinaryCmd : Node {
  static constexpr Kind kKind = Kind::BinaryCmd;
  BinaryCmd() : Node(kKind) {}
  BinOp op = BinOp::AndStmt;
  Pos op_pos;
  Stmt* x = nullptr;
  Stmt* y = nullptr;
};

struct IfClause : Node {
  static constexpr Kind kKind = Kind::IfClause;
  IfClause() : Node(kKind) {}
  struct Branch {
    std::vector<Stmt*> cond;
    std::vector<Stmt*> then;
  };
  std::vector<Branch> branches;  // if, then every elif
  bool has_else = false;
  std::vector<Stmt*> else_stmts;
};

struct WhileClause : Node {
  static constexpr Kind kKind = Kind::WhileClause;
  WhileClause() : Node(kKind) {}
  bool until = false;
  std::vector<Stmt*> cond;
  std::vector<Stmt*> body;
};

struct ForClause : Node {
  static constexpr Kind kKind = Kind::ForClause;
  ForClause() : Node(kKind) {}
  bool select = false;
  bool c_style = false;  // for ((init; cond; post))
  Lit* name = nullptr;
  bool in = false;  // "in" was given
  std::vector<Word*> items;
  Word* init = nullptr;
  Word* cond_expr = nullptr;
  Word* post = nullptr;
  std::vector<Stmt*> body;
};

struct CaseItem : Node {
  static constexpr Kind kKind = Kind::CaseItem;
  CaseItem() : Node(kKind) {}
  std::string op;  // ";;", ";&", ";;&" or empty for the last item
  std::vector<Word*> patterns;
  std::vector<Stmt*> stmts;
};

struct CaseClause : Node {
  static constexpr Kind kKind = Kind::CaseClause;
  CaseClause() : Node(kKind) {}
  Word* word = nullptr;
  std::vector<CaseItem*> items;
};

struct Subshell : Node {
  static constexpr Kind kKind = Kind::Subshell;
  Subshell() : Node(kKind) {}
  std::vector<Stmt*> stmts;
};

struct Block : Node {
  static constexpr Kind kKind = Kind::Block;
  Block() : Node(kKind) {}
  std::vector<Stmt*> stmts;
};

struct ArithmCmd : Node {
  static constexpr Kind kKind = Kind::ArithmCmd;
  ArithmCmd() : Node(kKind) {}
  Word* x = nullptr;  // may be null when empty
};

// [[ ... ]]: the words of the expression in order; the operators are checked
// by the parser but not kept.
struct TestClause : Node {
  static constexpr Kind kKind = Kind::TestClause;
  TestClause() : Node(kKind) {}
  std::vector<Word*> words;
};

struct DeclClause : Node {
  static constexpr Kind kKind = Kind::DeclClause;
  DeclClause() : Node(kKind) {}
  Lit* variant = nullptr;  // declare, local, export, readonly, typeset, nameref
  std::vector<Assign*> args;
};

struct LetClause : Node {
  static constexpr Kind kKind = Kind::LetClause;
  LetClause() : Node(kKind) {}
  std::vector<Word*> exprs;
};

struct TimeClause : Node {
  static constexpr Kind kKind = Kind::TimeClause;
  TimeClause() : Node(kKind) {}
  bool posix = false;    // time -p
  Stmt* stmt = nullptr;  // may be null: a bare "time"
};

struct CoprocClause : Node {
  static constexpr Kind kKind = Kind::CoprocClause;
  CoprocClause() : Node(kKind) {}
  Word* name = nullptr;
  Stmt* stmt = nullptr;
};

struct FuncDecl : Node {
  static constexpr Kind kKind = Kind::FuncDecl;
  FuncDecl() : Node(kKind) {}
  bool rsrv_word = false;  // "function name"
  bool parens = false;     // name()
  Lit* name = nullptr;
  Stmt* body = nullptr;
};

// A parsed text. Owns every node of its tree: nodes are carved out of a few
// large blocks and destroyed one by one (never recursively) with the file.
class File : public Node {
 public:
  static constexpr Kind kKind = Kind::File;
  File() : Node(kKind) {}
  ~File() override;
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;

  std::vector<Stmt*> stmts;
  // Set by the parser when the text held no here document, so asking
  // needs no walk; false says nothing.
  bool no_heredoc = false;

  template <class T>
  T* New() {
    T* n = new (Allocate(sizeof(T), alignof(T))) T();
    owned_.push_back(n);
    return n;
  }

 private:
  void* Allocate(size_t size, size_t align);
  void Release();

  std::vector<Node*> owned_;
  std::vector<std::unique_ptr<std::byte[]>> blocks_;
  std::byte* cur_ = nullptr;
  size_t left_ = 0;
};

// The node as T when its kind is T's, else null.
template <class T>
T* As(Node* n) {
  return n != nullptr && n->kind == T::kKind ? static_cast<T*>(n) : nullptr;
}
template <class T>
const T* As(const Node* n) {
  return n != nullptr && n->kind == T::kKind ? static_cast<const T*>(n) : nullptr;
}

// A callable bool(Node&) seen through a reference: walking a tree allocates
// nothing. Only for the length of one Walk call.
class Visitor {
 public:
  template <class F>
    requires(!std::is_same_v<std::remove_cvref_t<F>, Visitor> && std::is_invocable_r_v<bool, F&, Node&>)
  Visitor(F&& f)  // NOLINT(google-explicit-constructor): a visitor is its callable
      : obj_(const_cast<void*>(static_cast<const void*>(std::addressof(f)))),
        call_([](void* o, Node& n) -> bool { return (*static_cast<std::remove_reference_t<F>*>(o))(n); }) {}
  bool operator()(Node& n) const { return call_(obj_, n); }

 private:
  void* obj_;
  bool (*call_)(void*, Node&);
};

// Visits n and, while the visitor answers true, the nodes below it, depth
// first in source order. A false answer skips the children of that node only.
void Walk(Node* n, const Visitor& visit);
// The same over a shared tree (ParseShared): the visitor only looks.
inline void WalkShared(const File& file, const Visitor& visit) { Walk(const_cast<File*>(&file), visit); }

// Rewrites the literal parts of a word so that brace expressions such as
// {a,b} and {1..3} become BraceExp parts. Text that is no valid brace
// expression ({}, {a}, {1..x}) stays literal. Reports whether anything changed.
bool SplitBraces(File& file, Word& word);

}  // namespace qm::shellparse
