// The folders a runtime works in: the workspace root, the additional folders
// the write tools may use, and the files no tool may read.
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "path/style.h"

namespace qm::boot {

// A requested root as given; else the nearest git root above the current
// folder, else the current folder ("" when that cannot be determined).
std::string resolveWorkspaceRoot(std::string_view requested);
// The nearest folder at or above dir holding a ".git" folder or regular file.
std::pair<std::string, bool> nearestGitRoot(std::string_view dir);
// Exists and is a folder or a regular file (a link or a device is not).
bool isGitMarker(std::string_view path);

// Cleaned, absolute, links resolved, de-duplicated; the first entry that
// cannot be resolved or is no folder fails the whole call.
Result<std::vector<std::string>> normalizeAdditionalDirs(std::string_view root, const std::vector<std::string>& dirs);

// base unchanged, then each cleaned path whose comparison key is new.
std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base, const std::vector<std::string>& more);
std::vector<std::string> appendUniquePaths(const std::vector<std::string>& base, const std::vector<std::string>& more,
                                           path::PathStyle style, bool fold_case);
// Cleaned, absolute, links resolved; lower-cased only where the volume
// ignores case (the platform layer says so).
std::string pathComparisonKey(std::string_view p);
std::string pathComparisonKey(std::string_view p, path::PathStyle style, bool fold_case);

// The configured forbidden read roots of the workspace plus the user's
// credentials file; registers the configuration's credential names first.
std::vector<std::string> RuntimeForbidReadRoots(const config::Config* cfg, std::string_view root);

// What a confined command must not read: the forbidden read roots, the
// program's own secrets in its home (the credentials file, the serve token,
// the MCP servers' OAuth state) and, with protect_sensitive_files, the keys
// and logins other programs keep in the user's home.
std::vector<std::string> SandboxForbidReadRoots(const std::vector<std::string>& forbidRead, bool protectSensitive);

}  // namespace qm::boot
