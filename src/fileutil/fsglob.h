// A single-level file-system glob: each path element is matched on its own
// with "*", "?" and bracket classes (letter case counting), and the splitter
// that cuts a slash pattern into a literal base folder and the rest.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::fileutil {

// "syntax error in pattern", compared with Is.
extern const Error kBadPattern;

// Whether name matches the whole pattern; "*" and "?" never match "/".
// A malformed pattern fails with kBadPattern, whatever the name.
Result<bool> MatchElement(std::string_view pattern, std::string_view name);

// The existing paths that match pattern, element by element, in name order
// per folder. A pattern without meta characters yields itself when it exists.
// Unreadable folders yield nothing; a malformed pattern fails.
Result<std::vector<std::string>> Glob(std::string_view pattern);

struct GlobSplit {
  std::string base;  // "." when the pattern has no literal folder
  std::string rest;
};
// Cuts at the last "/" before the first "*", "?", "[" or "{".
GlobSplit SplitGlobPattern(std::string_view pattern);

}  // namespace qm::fileutil
