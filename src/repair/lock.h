// Repair mutation locks and safe renames. A caller names every file and
// folder it is about to change; each distinct location (whatever form of
// its path a caller uses) gets one cross-process lock, taken in sorted order
// under one deadline, so overlapping callers exclude each other without
// deadlock. Renames here never replace what is at the target.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/clock.h"
#include "base/error.h"

namespace qm::repair {

// Releases every lock of one call in reverse order; only the first call acts,
// from any task.
using ReleaseFunc = std::function<void()>;

// A zero or negative timeout means 5 s.
Result<ReleaseFunc> lockRepairMutationsTimeout(Duration timeout, const std::vector<std::string>& paths);

// The text that names a location for locking; "" for a blank path.
std::string canonicalRepairPath(std::string_view path);
std::string resolveParentSymlinkPath(const std::string& path);
// The nearest existing folder at or above the path's parent, or "".
std::string existingRepairPathParent(const std::string& path);

// Whether the location compares names without regard to case. Linux folders
// are case-sensitive; tests replace it to run the Windows rule.
using CaseInsensitiveFunc = std::function<bool(const std::string& path)>;
bool platformRepairPathCaseInsensitive(const std::string& path);
class ScopedRepairCaseInsensitive {
 public:
  explicit ScopedRepairCaseInsensitive(CaseInsensitiveFunc fn);
  ~ScopedRepairCaseInsensitive();
  ScopedRepairCaseInsensitive(const ScopedRepairCaseInsensitive&) = delete;
  ScopedRepairCaseInsensitive& operator=(const ScopedRepairCaseInsensitive&) = delete;

 private:
  CaseInsensitiveFunc previous_;
};

// Never replaces an existing target; the folder of the target is flushed
// after a move. Errors read "rename <from> <to>: <text>" and keep the
// system code (see isRenameTargetExists, isRenameSourceMissing).
Result<> renameRepairNodeNoReplace(const std::string& from, const std::string& to);
bool isRenameTargetExists(const Error& err);
bool isRenameSourceMissing(const Error& err);

// Moves path aside to "<path>.quillmot-cleanup-<unix ns>-<attempt>"; "" and
// no error when path does not exist.
Result<std::string> moveRepairNodeToUniqueCleanup(const std::string& path);

}  // namespace qm::repair
