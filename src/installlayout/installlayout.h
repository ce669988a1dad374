// The versioned install root: a folder holding the pointer "current.json" and
// one folder per installed version below "versions". The pointer is read
// strictly, so that the active folder can never lie outside the root, pass
// through a symbolic link or carry an unexpected version name. The program
// only reads it; the installer writes it.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::installlayout {

inline constexpr std::string_view kCurrentFile = "current.json";
inline constexpr std::string_view kVersionsDir = "versions";
// The pointer file is small; anything larger is not one.
inline constexpr size_t kMaxCurrentBytes = 64 * 1024;

struct CurrentPointer {
  int64_t SchemaVersion = 0;
  std::string ActiveVersion;
  std::string ActiveDir;
};

// The install root for a path inside an installation (the executable's); a
// path with no valid pointer above it gives its own folder. Fails only when the
// starting path cannot be examined.
Result<std::string> ResolveInstallRoot(std::string_view path);
// Reads and fully checks the pointer of a root.
Result<CurrentPointer> ReadCurrent(std::string_view root);
// The strict decoding and the checks that need no file system.
Result<CurrentPointer> DecodeCurrent(std::string_view data);
Result<> ValidateVersionName(std::string_view name);
Result<> ValidateActiveDirRelative(std::string_view version, std::string_view activeDir);
Result<> ValidateActiveDir(std::string_view root, std::string_view version, std::string_view activeDir);

Result<std::string> cleanInstallRoot(std::string_view path);
Result<> rejectSymlinkPathComponents(std::string_view root, std::string_view rel);

}  // namespace qm::installlayout
