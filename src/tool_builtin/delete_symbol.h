// delete_symbol: removes one top-level Go declaration, named by the model,
// with its doc comment, through the Go parser rather than quoted text.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

class DeleteSymbolTool : public BoundWriter<DeleteSymbolTool>, public Previewer {
 public:
  static constexpr std::string_view kName = "delete_symbol";
  using BoundWriter::BoundWriter;

  std::string Description() const override;
  std::string Schema() const override;
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  Result<diff::Change> Preview(const Context& ctx, std::string_view args) override;
};

// One top-level declaration as delete_symbol sees it; offsets are bytes.
struct symbolMatch {
  std::string name;
  std::string kind;    // func, method, type, interface, const, var
  std::string parent;  // a method's receiver type name (T or *T), else empty
  int line = 0;
  size_t start = 0;
  std::optional<size_t> docStart;
  size_t end = 0;
  std::vector<std::string> siblings;  // every name of a const or var spec
};

// The declarations of a parsed Go text, in source order; a syntax error fails.
Result<std::vector<symbolMatch>> collectSymbols(std::string_view text);
// The one declaration the arguments name, or the error that tells the model why not.
Result<symbolMatch> findSymbol(std::string_view path, std::string_view name, std::string_view kind,
                               std::string_view parent, std::string_view text);
// The text without the whole lines the declaration and its doc comment stand on.
std::string deleteLines(std::string_view text, const symbolMatch& m);

}  // namespace qm::tool::builtin
