// The few file-system calls of the inbox that the shared file layer does not
// offer: examining without following links, reading a file that must stay
// the one examined, listing a folder and making private folders durably.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::sessioninbox::osdir {

enum class Kind { Regular, Dir, Symlink, Other };

// Examines path itself; errors are platform OSErrors ("lstat <path>: ...").
Result<Kind> Lstat(const std::string& path);

// The whole file, refused unless it is a regular file that stays the same
// between the examination and the open; max_bytes of 0 or less is no cap.
Result<std::string> ReadRegularFile(const std::string& path, int64_t max_bytes);

struct Entry {
  std::string name;
  Kind kind = Kind::Other;
};
// The entries of dir (without "." and ".."), in byte order of their names.
Result<std::vector<Entry>> ReadDir(const std::string& dir);

// Creates path and its missing parents with mode 0700; each folder made here
// is flushed into its parent, so that it survives a power loss.
Result<> MkdirAllDurable(const std::string& path);

// rename(2); the target is replaced.
Result<> Rename(const std::string& from, const std::string& to);

}  // namespace qm::sessioninbox::osdir
