// Host path operations that need the file system: making a path absolute
// against the current folder and resolving symbolic links.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::fileutil {

// The path made absolute against the current folder, cleaned (filepath.Abs).
Result<std::string> Abs(std::string_view path);

// The path with every symbolic link resolved, absolute and cleaned; fails when
// a part of it does not exist.
Result<std::string> EvalSymlinks(std::string_view path);

// The path trimmed, made absolute, with symbolic links resolved (each step
// skipped when it fails) and cleaned; "" for a blank path. The stable form of
// a folder used to key it.
std::string ResolvePath(std::string_view path);

}  // namespace qm::fileutil
