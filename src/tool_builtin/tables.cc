#include "tool_builtin/tables.h"

#include <re2/re2.h>

#include <array>
#include <memory>
#include <mutex>

#include "text/strings.h"
#include "tool/registry.h"
#include "tool_builtin/bash.h"
#include "tool_builtin/code_index.h"
#include "tool_builtin/delete_symbol.h"
#include "tool_builtin/grep.h"
#include "tool_builtin/lsp_tools.h"
#include "tool_builtin/tools.h"
#include "tool_builtin/walk.h"
#include "tool_builtin/web_fetch.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

namespace {

// The twelve line patterns, in RE2 syntax (ASCII classes); RE2's
// leftmost-first submatches divide a match as a backtracking engine would.
constexpr std::array<const char*, 12> kCodeIndexPatterns = {
    R"(^\s*class\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
    R"(^\s*(?:async\s+)?def\s+([A-Za-z_][A-Za-z0-9_]*)\s*\()",
    R"(^\s*(?:export\s+)?(?:default\s+)?(?:abstract\s+)?class\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
    R"(^\s*(?:export\s+)?(?:default\s+)?(?:async\s+)?function\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*\()",
    R"(^\s*(?:export\s+)?interface\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
    R"(^\s*(?:export\s+)?type\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
    R"(^\s*(?:export\s+)?enum\s+([A-Za-z_$][A-Za-z0-9_$]*)\b)",
    R"(^\s*(?:export\s+)?(?:const|let|var)\s+([A-Za-z_$][A-Za-z0-9_$]*)\s*=\s*(?:async\s*)?(?:\([^)]*\)|[A-Za-z_$][A-Za-z0-9_$]*)\s*=>)",
    R"(^\s*(?:public|protected|private|abstract|final|static|sealed|data|\s)*\s*(class|interface|enum|record|object)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
    R"(^\s*(?:public|protected|private|static|final|abstract|synchronized|native|\s)+[\w<>\[\], ?]+\s+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
    R"(^\s*(?:pub(?:\([^)]*\))?\s+)?(fn|struct|enum|trait)\s+([A-Za-z_][A-Za-z0-9_]*)\b)",
    R"(^\s*(?:[\w:*&<>\[\],]+\s+)+([A-Za-z_][A-Za-z0-9_]*)\s*\([^;]*\)\s*(?:\{|$))",
};

const std::vector<std::unique_ptr<re2::RE2>>& codeIndexPatterns() {
  static const std::vector<std::unique_ptr<re2::RE2>> compiled = [] {
    std::vector<std::unique_ptr<re2::RE2>> out;
    re2::RE2::Options o;
    o.set_log_errors(false);
    for (const char* p : kCodeIndexPatterns) {
      auto re = std::make_unique<re2::RE2>(p, o);
      if (!re->ok()) std::abort();  // a fixed pattern: a failure is a build fault
      out.push_back(std::move(re));
    }
    return out;
  }();
  return compiled;
}

// Matcher n (1-based pattern number).
codeIndexMatcher m(int n, std::string kind, int nameGroup, int kindGroup = 0) {
  return codeIndexMatcher{std::move(kind), codeIndexPatterns()[static_cast<size_t>(n - 1)].get(), nameGroup, kindGroup};
}

}  // namespace

bool codeIndexMatcher::match(std::string_view line, codeSymbol& out) const {
  if (re == nullptr) return false;
  const int groups = re->NumberOfCapturingGroups();
  std::vector<re2::StringPiece> sub(static_cast<size_t>(groups) + 1);
  if (!re->Match(re2::StringPiece(line.data(), line.size()), 0, line.size(), re2::RE2::UNANCHORED, sub.data(),
                 groups + 1)) {
    return false;
  }
  auto group = [&](int g) -> std::string_view {
    if (g <= 0 || g > groups || sub[static_cast<size_t>(g)].data() == nullptr) return {};
    return std::string_view(sub[static_cast<size_t>(g)].data(), sub[static_cast<size_t>(g)].size());
  };
  const std::string_view name = text::TrimSpace(group(nameGroup));
  if (name.empty()) return false;
  out = codeSymbol{};
  out.Name = std::string(name);
  out.Kind = kind;
  if (kindGroup > 0) {
    const std::string_view k = text::TrimSpace(group(kindGroup));
    if (!k.empty()) out.Kind = normalizeCodeIndexKind(k);
  }
  out.Signature = std::string(text::TrimSpace(line));
  return true;
}

std::vector<codeIndexMatcher> codeIndexMatchers(std::string_view ext) {
  if (ext == ".py") return {m(1, "class", 1), m(2, "func", 1)};
  if (ext == ".js" || ext == ".jsx" || ext == ".ts" || ext == ".tsx") {
    return {m(3, "class", 1), m(4, "func", 1), m(5, "interface", 1), m(6, "type", 1), m(7, "enum", 1), m(8, "func", 1)};
  }
  if (ext == ".java" || ext == ".kt" || ext == ".kts" || ext == ".cs") return {m(9, "", 2, 1), m(10, "method", 1)};
  if (ext == ".rs") return {m(11, "", 2, 1)};
  if (ext == ".c" || ext == ".h" || ext == ".cc" || ext == ".cpp" || ext == ".hpp") return {m(12, "func", 1)};
  return {};
}

std::string_view codeIndexExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return path.substr(dot);
}

std::string normalizeCodeIndexKind(std::string_view kind) {
  std::string k = text::ToLower(text::TrimSpace(kind));
  if (k == "function") return "func";
  return k;
}

const std::vector<std::string>& stepEvidenceKindOrder() {
  static const std::vector<std::string> kinds{"verification", "review", "diff", "files", "manual"};
  return kinds;
}

const std::set<std::string, std::less<>>& stepEvidenceKinds() {
  static const std::set<std::string, std::less<>> kinds(stepEvidenceKindOrder().begin(), stepEvidenceKindOrder().end());
  return kinds;
}

void RegisterBuiltinTools() {
  static std::once_flag once;
  std::call_once(once, [] {
    (void)codeIndexPatterns();
    (void)stepEvidenceKinds();
    initFetchGuard();
    (void)skipDirNames();
    // The package's tools in their registration order, as far as they are built here.
    tool::RegisterBuiltin(std::make_shared<BashTool>());
    tool::RegisterBuiltin(std::make_shared<CodeIndexTool>());
    tool::RegisterBuiltin(std::make_shared<DeleteRangeTool>());
    tool::RegisterBuiltin(std::make_shared<DeleteSymbolTool>());
    tool::RegisterBuiltin(std::make_shared<EditFileTool>());
    tool::RegisterBuiltin(std::make_shared<GlobTool>());
    tool::RegisterBuiltin(std::make_shared<GrepTool>());
    tool::RegisterBuiltin(std::make_shared<ListDirTool>());
    tool::RegisterBuiltin(std::make_shared<MoveFileTool>());
    tool::RegisterBuiltin(std::make_shared<MultiEditTool>());
    tool::RegisterBuiltin(std::make_shared<NotebookEditTool>());
    tool::RegisterBuiltin(std::make_shared<ReadFileTool>());
    tool::RegisterBuiltin(std::make_shared<WebFetchTool>());
    tool::RegisterBuiltin(std::make_shared<WriteFileTool>());
  });
}

void AddLSPTools(tool::Registry& registry, const std::shared_ptr<lsp::Manager>& manager) {
  for (auto& t : LSPTools(manager)) registry.Add(std::move(t));
}

}  // namespace qm::tool::builtin
