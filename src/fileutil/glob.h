// Slash-path globs, so Windows paths and user-written patterns compare one
// way, and the folders version-control systems keep their own data in.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "path/style.h"

namespace qm::fileutil {

// The path cleaned lexically ("." dropped, ".." resolved where possible,
// doubled separators collapsed, "" becoming ".") with every "\" turned into "/".
// Cleaning follows the host's rules; the second form names the style.
std::string NormalizeSlashPath(std::string_view path);
std::string NormalizeSlashPath(std::string_view path, path::PathStyle style);

// Whether path matches pattern after both are normalised: "*", "?" and bracket
// classes stay within one element, "{a,b}" gives alternatives, "**" as a whole
// element matches any number of elements (none included). Case-sensitive. A
// malformed pattern matches nothing. A pattern beginning "**/" also matches
// without that prefix.
bool MatchSlashGlob(std::string_view path, std::string_view pattern);

struct VCSStore {
  std::string Dir;   // the store's folder name
  std::string Name;  // the system's short name
};

// ".jj" jj, ".git" git, ".hg" hg, ".svn" svn, in that order (a copy).
std::vector<VCSStore> VCSStores();
// Whether name equals a store folder name exactly (letter case included).
bool IsVCSStoreDir(std::string_view name);
// Whether any element of path, the last one included, is a store folder.
bool UnderVCSStore(std::string_view path);

}  // namespace qm::fileutil
