// Renames that never replace a file, for move_file: the check for an
// existing destination and the rename are one step, so a destination that
// appears in between is not overwritten.
#pragma once

#include <functional>
#include <string>

#include "base/error.h"

namespace qm::platform {

// Renames from to to, failing with EEXIST when to exists (renameat2 with
// RENAME_NOREPLACE; link and unlink where the file system refuses the flag).
// Errors read "rename <from> <to>: <text>" and carry an OSError.
Result<> RenameNoReplace(const std::string& from, const std::string& to);
// The system's call itself, whatever a test installed.
Result<> SystemRenameNoReplace(const std::string& from, const std::string& to);
// A plain rename, which replaces an existing target.
Result<> Rename(const std::string& from, const std::string& to);

// The error is the system's "target on another device" (EXDEV), or "exists" (EEXIST).
bool IsCrossDevice(const Error& e);
bool IsExist(const Error& e);

// Replaces RenameNoReplace for its lifetime (tests: a racing creator, EXDEV).
class ScopedRenameNoReplace {
 public:
  using Func = std::function<Result<>(const std::string& from, const std::string& to)>;
  explicit ScopedRenameNoReplace(Func fn);
  ~ScopedRenameNoReplace();
  ScopedRenameNoReplace(const ScopedRenameNoReplace&) = delete;
  ScopedRenameNoReplace& operator=(const ScopedRenameNoReplace&) = delete;

 private:
  Func previous_;
};

}  // namespace qm::platform
