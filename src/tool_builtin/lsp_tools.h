// The four language-server tools: definition, references and hover of the
// symbol named on a line, and a file's diagnostics, each answered by the
// workspace's language-server manager.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "lsp/manager.h"
#include "tool/tool.h"

namespace qm::tool::builtin {

// A position tool: the manager operation it runs on (file, 1-based line, symbol).
class LSPPositionTool : public tool::Tool, public tool::SnipHinter {
 public:
  using Operation = std::function<Result<std::string>(lsp::Manager&, const Context&, std::string_view file,
                                                      int64_t line, std::string_view symbol)>;
  LSPPositionTool(std::shared_ptr<lsp::Manager> m, std::string name, std::string desc, Operation fn)
      : m_(std::move(m)), name_(std::move(name)), desc_(std::move(desc)), fn_(std::move(fn)) {}

  std::string Name() const override { return name_; }
  std::string Description() const override { return desc_; }
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {60, 10, 10000, 1500}; }

 private:
  std::shared_ptr<lsp::Manager> m_;
  std::string name_;
  std::string desc_;
  Operation fn_;
};

class LSPDiagnosticsTool : public tool::Tool, public tool::SnipHinter {
 public:
  explicit LSPDiagnosticsTool(std::shared_ptr<lsp::Manager> m) : m_(std::move(m)) {}

  std::string Name() const override { return "lsp_diagnostics"; }
  std::string Description() const override;
  std::string Schema() const override;
  bool ReadOnly() const override { return true; }
  Result<std::string> Execute(const Context& ctx, std::string_view args) override;
  tool::SnipHint SnipHint() const override { return {60, 10, 10000, 1500}; }

 private:
  std::shared_ptr<lsp::Manager> m_;
};

// lsp_definition, lsp_references, lsp_hover and lsp_diagnostics, in that order.
std::vector<ToolPtr> LSPTools(const std::shared_ptr<lsp::Manager>& m);

// A manager's check that makes forbidden files (and protected ones) read as
// missing, as read_file does.
lsp::ReadCheck LSPReadCheck(std::vector<std::string> forbidRoots);

}  // namespace qm::tool::builtin
