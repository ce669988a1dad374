// The one form in which evidence stores and compares paths.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "path/style.h"

namespace qm::evidence {

// Trimmed, both separators written as the style's own, cleaned lexically, and
// for Windows lower-cased (a comparison key: names there ignore case). Blank
// stays empty. The one-argument form uses the host's style.
std::string normalizePath(std::string_view p, path::PathStyle style);
std::string normalizePath(std::string_view p);

// Every entry normalised, entries that become empty dropped, order and
// duplicates kept; always a new list.
std::vector<std::string> normalizePaths(const std::vector<std::string>& paths, path::PathStyle style);

// Case folding for comparison keys: lower case for Windows, unchanged for
// Posix, whose names are case-sensitive.
std::string foldPathCase(std::string_view s, path::PathStyle style);

}  // namespace qm::evidence
