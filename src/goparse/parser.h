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

  bool operator==(const Node&) const = default;
};

struct FuncDecl {
  std::string Name;
  bool HasReceiver = false;
  std::optional<Node> Body;  // a BlockStmt; absent for a declaration without body
};

struct File {
  std::string Package;
  std::vector<std::string> Imports;  // import paths, quotes removed
  std::vector<FuncDecl> Funcs;       // top-level function and method declarations
};

// Parses one Go source file; a syntax error fails with "line:col: message".
Result<File> ParseFile(std::string_view src);

}  // namespace qm::goparse
