// Writing configuration files: the two low-level writers, the whole-file
// write of a configuration and the save that refuses what must not be
// written (a file whose edit load failed, the user file after a failed edit
// lock).
#pragma once

#include <string_view>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// Atomically, copying across volumes when a rename cannot work; "save: empty
// config path" for a blank path, other errors unchanged.
Result<> writeConfigFileResolved(std::string_view path, std::string_view text, unsigned mode);
// Resolves the read path first (a link is written through to its target);
// a write error becomes "write symlink target <path>: ...".
Result<> atomicWriteToConfigFile(std::string_view path, std::string_view bytes, unsigned mode);

// The whole record rendered for the user scope (the user file, mode 0600) or
// the project scope (any other path, mode 0644).
Result<> WriteFile(const Config& config, std::string_view path);

// Saves config to path: the user file rendered whole with mode 0600, any
// other path as a project file with mode 0644. Takes no lock; callers that
// read, change and save hold the file's edit lock.
Result<> SaveTo(const Config& config, std::string_view path);

}  // namespace qm::config
