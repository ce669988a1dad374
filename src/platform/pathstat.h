// What one path looks like, examined with or without following a final link.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include "base/error.h"

namespace qm::platform {

struct PathStat {
  int64_t size = 0;       // bytes; 0 for a folder
  int64_t modTimeNs = 0;  // modification time, ns since the epoch
  unsigned mode = 0;      // permission bits and the kind of entry
  bool isDir = false;
  bool isSymlink = false;
};

// None when the path cannot be examined.
std::optional<PathStat> LstatPath(const std::string& path);
// The same with links followed; fails with "stat <path>: <reason>".
Result<PathStat> StatPath(const std::string& path);
// Whether this process may write path (a file it may replace, a folder it may
// create files in), flags such as immutability included; fails with
// "access <path>: <reason>".
Result<> CheckWritable(const std::string& path);

}  // namespace qm::platform
