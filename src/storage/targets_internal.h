// Where a data root may not go. The storage page takes a folder from the
// front end, and the data it would receive (transcripts, checkpoints, repair
// snapshots of the configuration) must not land where a project's commit, a
// skill scan or the system would pick it up.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/move.h"

namespace qm::storage {

// The refusal of a target as the user typed it (trimmed), else nullopt:
// a NUL byte, a relative folder, a system folder, a folder inside a project
// (a folder above it holds ".git" or "quillmot.toml", or it is one of the
// workspaces the program has open), or one inside the home root or the home
// folder's agent folders where settings, skills and plugins are read.
// expanded is the target with "~" and variables filled in.
std::optional<Refusal> unsafeTarget(std::string_view typed, const std::string& expanded,
                                    const std::vector<std::string>& workspaces);

// The folder itself when it exists, else the nearest folder above it that
// does; "" when none does.
std::string nearestExisting(const std::string& dir);

}  // namespace qm::storage
