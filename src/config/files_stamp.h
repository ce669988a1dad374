// What the configuration files a user edits by hand hold, as a digest a
// later look compares with: the running build's copy, told from an edit.
#pragma once

#include <map>
#include <string>

namespace qm::config {

// Path -> a digest of the content ("-" for a missing file, "!" and the
// reason for one that cannot be read); keys are never kept. The workspace's
// files (root may be empty) are read confined to it and every file bounded.
using FilesStamp = std::map<std::string, std::string>;
FilesStamp StampConfigFiles(const std::string& root);

}  // namespace qm::config
