// Path-like words of a free text (named files and scope hints), and the roles
// of paths: production code, tests and docs, version-control internals.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "path/style.h"

namespace qm::evidence {

// The distinct normalised paths the text names, sorted by bytes. The
// one-argument forms use the host's path style.
std::vector<std::string> NamedPaths(std::string_view text, path::PathStyle style);
std::vector<std::string> NamedPaths(std::string_view text);

struct SplitPaths {
  std::vector<std::string> scope_hints;  // last element without a file extension
  std::vector<std::string> named_files;  // last element with one
};
SplitPaths SplitNamedPaths(const std::vector<std::string>& paths);

// path lies at or below one of the named paths, by whole elements.
bool UnderNamedPath(const std::vector<std::string>& named, std::string_view path, path::PathStyle style);
bool UnderNamedPath(const std::vector<std::string>& named, std::string_view path);

bool namedPathBreak(char c);
std::string namedPathToken(std::string_view token, path::PathStyle style);
std::string trimLineRef(std::string_view text);
bool hasFileExtension(std::string_view text);
std::string namedPathSegments(std::string_view path, path::PathStyle style);

enum PathRole {
  PathRoleProduction = 0,  // an ordinary source or project file
  PathRoleTestOrDoc = 1,   // an empty path, a test, test data or documentation
  PathRoleVCSStore = 2,    // inside a version-control store folder
};

PathRole ClassifyPath(std::string_view path, path::PathStyle style);
PathRole ClassifyPath(std::string_view path);

}  // namespace qm::evidence
