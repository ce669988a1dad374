// The fixed tables of the built-in tool package, built once at start-up
// before any tool runs: the code index's line patterns by source family, the
// evidence kinds complete_step accepts, and the start-up order itself.
#pragma once

#include <memory>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace re2 {
class RE2;
}

namespace qm::lsp {
class Manager;
}
namespace qm::tool {
class Registry;
}

namespace qm::tool::builtin {

struct codeSymbol {
  std::string Name;
  std::string Kind;
  std::string File;
  int Line = 0;
  std::string Parent;
  std::string Signature;

  bool operator==(const codeSymbol&) const = default;
};

struct codeIndexMatcher {
  std::string kind;  // empty where kindGroup gives it
  const re2::RE2* re = nullptr;
  int nameGroup = 0;
  int kindGroup = 0;

  // The symbol of one line: leftmost match, name trimmed and non-empty.
  bool match(std::string_view line, codeSymbol& out) const;
};

// The matchers of a file's family by its extension (".py", ".ts", ...),
// compared with regard to case; empty outside the families.
std::vector<codeIndexMatcher> codeIndexMatchers(std::string_view ext);
// The text from the last "." of the path when no "/" or "\" follows it.
std::string_view codeIndexExtension(std::string_view path);
// Trimmed, lower case, "function" as "func".
std::string normalizeCodeIndexKind(std::string_view kind);

// The kinds a complete_step evidence item may have, compared byte for byte.
const std::set<std::string, std::less<>>& stepEvidenceKinds();
// The same five in the order the complete_step schema offers them.
const std::vector<std::string>& stepEvidenceKindOrder();

// Builds the package's tables in their start-up order and registers its
// tools with RegisterBuiltin, once per process.
void RegisterBuiltinTools();

// The language-server tools are no process-wide built-ins: a runtime adds
// them, bound to its manager, to its own registry, in their fixed order.
void AddLSPTools(tool::Registry& registry, const std::shared_ptr<lsp::Manager>& manager);

}  // namespace qm::tool::builtin
