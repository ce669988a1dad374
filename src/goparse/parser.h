// A parser of Go source files into plain syntax trees: enough of the
// language (generics included) to read real files and compare function
// bodies by structure, independent of layout and comments.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::goparse {

// One syntax node. Kind is the node's kind under the names of Go's own syntax
// tree ("Ident", "BinaryExpr", "CallExpr", "BlockStmt", ...). Text is the name
// of an Ident, the operator of a BinaryExpr, UnaryExpr, AssignStmt,
// IncDecStmt or BranchStmt, the source text of a BasicLit, and empty
// otherwise. Children are in source order.
struct Node {
  std::string Kind;
  std::string Text;
  std::vector<Node> Children;

  Node() = default;
  Node(const Node&) = default;
  Node(Node&&) noexcept = default;
  Node& operator=(const Node&) = default;
  Node& operator=(Node&&) noexcept = default;
  ~Node();
  bool operator==(const Node&) const = default;
};

struct FuncDecl {
  std::string Name;
  bool HasReceiver = false;
  std::optional<Node> Body;  // a BlockStmt; absent for a declaration without body
};

// A name as declared, with the byte offset of its first character.
struct DeclName {
  std::string Name;
  size_t Offset = 0;
};

// One entry of a const, var or type declaration. Offsets are bytes into the
// parsed text; End is just after its last token (for a type entry,
// after its type expression).
struct Spec {
  std::vector<DeclName> Names;  // one for a type spec; none for an import
  std::string TypeKind;         // type specs: "struct", "interface" or "other"
  size_t End = 0;
  std::optional<size_t> Doc;  // offset of the first comment of its doc comment
};

// One top-level declaration in source order.
struct Decl {
  std::string Keyword;         // "func", "const", "var", "type" or "import"
  size_t Start = 0;            // offset of the keyword
  size_t End = 0;              // just after the last token
  std::optional<size_t> Doc;   // offset of the first comment of its doc comment
  bool Parenthesised = false;  // a grouped const, var, type or import declaration
  std::vector<Spec> Specs;
  // Functions and methods:
  DeclName Func;
  std::optional<Node> Receiver;  // the type expression of the first receiver
};

struct File {
  std::string Package;
  std::vector<std::string> Imports;  // import paths, quotes removed
  std::vector<FuncDecl> Funcs;       // top-level function and method declarations
  std::vector<Decl> Decls;           // every top-level declaration, imports included
};

// Parses one Go source file; a syntax error fails with "line:col: message".
// A doc comment is the group of comments that ends on the line just before a
// declaration or spec, with no blank line inside it and not trailing the
// previous token's line.
Result<File> ParseFile(std::string_view src);

// The one-based line of a byte offset.
int LineAt(std::string_view src, size_t offset);

}  // namespace qm::goparse
