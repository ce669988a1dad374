// code_index: a light outline and symbol search over source files, Go
// through its parser and other languages through line patterns. Nothing is
// kept between calls.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool_builtin/tables.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

class CodeIndexTool : public Tool {
 public:
  CodeIndexTool() = default;
  CodeIndexTool(std::string workDir, std::vector<std::string> forbidRoots)
      : workDir_(std::move(workDir)), forbidRoots_(std::move(forbidRoots)) {}

  std::string Name() const override { return "code_index"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;

 private:
  std::string workDir_;
  std::vector<std::string> forbidRoots_;  // real paths
};

// The symbols of one Go text, with the display path given.
Result<std::vector<codeSymbol>> parseGoSymbols(std::string_view src, const std::string& display);
std::string formatCodeSymbols(const std::vector<codeSymbol>& symbols, bool truncated);

}  // namespace qm::tool::builtin
