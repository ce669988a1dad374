/*
 * Turns JSON arguments into calls on a shared language-server manager. Three of the tools are one
 * class with different names, descriptions and operations, while diagnostics has its own class
 * because it needs just a file. Both check their arguments before the manager is called and pass
 * its result back unchanged. The read check is separate: it is built for the manager, which can
 * then refuse files by path.
 */
#include "tool_builtin/lsp_tools.h"

#include "tool_builtin/confine.h"
#include "tool_builtin/tools.h"

namespace qm::tool::builtin {

namespace {

// Shared by both schemas. It ends without a comma, so the position schema adds one before its next
// property and the diagnostics schema closes the object directly.
constexpr const char* kFileProperty =
    R"("file": {"type": "string", "description": "Path to the source file, relative to the workspace root or absolute."})";

}  // namespace

std::string LSPPositionTool::Schema() const {
  return std::string(R"js({
  "type": "object",
  "properties": {
    )js") +
         kFileProperty + R"js(,
    "line": {"type": "integer", "description": "1-based line number the symbol appears on."},
    "symbol": {"type": "string", "description": "The exact symbol text on that line, e.g. \"executeBatch\". Used to locate the column."}
  },
  "required": ["file", "line", "symbol"]
})js";
}

// A value of the wrong type fails while it is read, with posArgs named in the message. A missing
// key leaves the default, so the check after the reads catches it.
Result<std::string> LSPPositionTool::Execute(const Context& ctx, std::string_view args) {
  auto r = ArgReader::Parse(args, "posArgs");
  if (!r) return Fail(invalidArgs(r.error()));
  std::string file, symbol;
  int64_t line = 0;
  if (auto e = r->Str("file", file); !e) return Fail(invalidArgs(e.error()));
  if (auto e = r->Int("line", line); !e) return Fail(invalidArgs(e.error()));
  if (auto e = r->Str("symbol", symbol); !e) return Fail(invalidArgs(e.error()));
  if (file.empty() || symbol.empty() || line < 1) {
    return Fail(Error::New("file, line (>=1) and symbol are required"));
  }
  // The path goes on as the caller wrote it, relative or absolute.
  return fn_(*m_, ctx, file, line, symbol);
}

std::string LSPDiagnosticsTool::Description() const {
  return "Report compiler/linter diagnostics (errors, warnings) for a file from its language server. Use after "
         "editing to check the change compiles.";
}

std::string LSPDiagnosticsTool::Schema() const {
  return std::string(R"js({
  "type": "object",
  "properties": {
    )js") +
         kFileProperty + R"js(
  },
  "required": ["file"]
})js";
}

Result<std::string> LSPDiagnosticsTool::Execute(const Context& ctx, std::string_view args) {
  auto r = ArgReader::Parse(args, "diagArgs");
  if (!r) return Fail(invalidArgs(r.error()));
  std::string file;
  if (auto e = r->Str("file", file); !e) return Fail(invalidArgs(e.error()));
  if (file.empty()) return Fail(Error::New("file is required"));
  return m_->Diagnostics(ctx, file);
}

// The tools share ownership of the manager, so it lives at least as long as any of them. Callers
// may rely on the order of the list.
std::vector<ToolPtr> LSPTools(const std::shared_ptr<lsp::Manager>& m) {
  return {
      std::make_shared<LSPPositionTool>(
          m, "lsp_definition",
          "Jump to where a symbol is defined. Give the file, the 1-based line the symbol appears on, and the "
          "symbol text itself.",
          [](lsp::Manager& mgr, const Context& ctx, std::string_view f, int64_t l, std::string_view s) {
            return mgr.Definition(ctx, f, l, s);
          }),
      std::make_shared<LSPPositionTool>(
          m, "lsp_references",
          "List every reference to a symbol across the workspace. Give the file, the 1-based line, and the symbol "
          "text.",
          [](lsp::Manager& mgr, const Context& ctx, std::string_view f, int64_t l, std::string_view s) {
            return mgr.References(ctx, f, l, s);
          }),
      std::make_shared<LSPPositionTool>(
          m, "lsp_hover",
          "Show the type signature and documentation for a symbol. Give the file, the 1-based line, and the symbol "
          "text.",
          [](lsp::Manager& mgr, const Context& ctx, std::string_view f, int64_t l, std::string_view s) {
            return mgr.Hover(ctx, f, l, s);
          }),
      std::make_shared<LSPDiagnosticsTool>(m),
  };
}

lsp::ReadCheck LSPReadCheck(std::vector<std::string> forbidRoots) {
  // The roots are resolved once, when the check is built, and kept in the closure.
  return [roots = realRoots(forbidRoots)](const std::string& p) -> Error {
    // A true result from confineRead means the path is refused; it is reported as a failed open of
    // a file that does not exist.
    if (confineRead(roots, p)) return notExistError("open", p);
    return Error();
  };
}

}  // namespace qm::tool::builtin
