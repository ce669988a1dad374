// The canonical session path that every process-wide table and lock of a
// session is keyed by, and the bulk removal of a transcript's companions.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "path/style.h"

namespace qm::store {

// The key of a transcript path: trimmed, cleaned, absolute, resolved through
// its deepest existing folder, without a long-path prefix, lower-cased only
// where the platform says names compare without regard to case. "" for a
// blank path. A key, never a path to create: see canonicalSessionLocation.
std::string CanonicalSessionPath(std::string_view path);
// The same for a path known not to be blank.
std::string canonicalSessionSavePath(std::string_view path);
// The same form in its real letter case, for naming files beside the transcript.
std::string canonicalSessionLocation(std::string_view path);
// The key of a path from its canonical location, without resolving it again.
std::string sessionKeyOfLocation(std::string location);

// The pieces the canonical form stands on, so that the Windows rules run here too.
struct CanonicalPathRules {
  path::PathStyle style = path::PathStyle::Posix;
  bool fold_case = false;
  // The path with every link resolved, or nullopt when it (or a folder above it) is missing.
  std::function<std::optional<std::string>(std::string_view)> resolve;
  // The current folder, or nullopt.
  std::function<std::optional<std::string>()> cwd;
};
std::string canonicalSessionPathWith(std::string_view path, const CanonicalPathRules& rules);

// Removes the transcript, each extra path, the sidecar files and the sidecar
// folders; missing ones count as removed; every other failure is collected
// ("<path>: <cause>") and the removal goes on.
Result<> RemoveSessionArtifacts(std::string_view session_path, const std::vector<std::string>& extra = {});

}  // namespace qm::store
