// The low-level writes of a configuration file: atomic replacement through
// the access rule, noted for the load cache, and a refused write told in the
// file's words: the writes under every save and repair.
#pragma once

#include <string_view>

#include "base/error.h"

namespace qm::config {

// Atomically, copying across volumes when a rename cannot work; "save: empty
// config path" for a blank path, other errors unchanged.
Result<> writeConfigFileResolved(std::string_view path, std::string_view text, unsigned mode);
// Resolves the read path first (a link is written through to its target);
// a write error becomes "write symlink target <path>: ...".
Result<> atomicWriteToConfigFile(std::string_view path, std::string_view bytes, unsigned mode);

// A write the system refused, told in the file's words ("config.toml is not
// writable: permission denied"); other failures unchanged.
Error inFilesWords(std::string_view path, const Error& err);

}  // namespace qm::config
