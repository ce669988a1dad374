// The one access rule for every configuration file read or written: symbolic
// links are followed (also when the file or some of its folders do not exist
// yet), and a project file must resolve inside the folder it nominally lies in.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace qm::config {

Result<std::string> resolveConfigAccessPath(std::string_view path, bool userFile);
Result<std::string> resolveConfigAccessPathUnpinned(std::string_view path, bool userFile);
// resolveConfigAccessPath, a user file when isUserConfigPath says so.
Result<std::string> resolveConfigReadPath(std::string_view path);

struct ConfigStat {
  std::string path;  // the real path
  bool exists = false;
};
Result<ConfigStat> statConfigPath(std::string_view path);

// Links of the nearest existing ancestor resolved, missing elements appended.
Result<std::string> evalSymlinksAllowMissing(std::string_view path);
// Whether path is root or lies inside it.
bool pathWithinRoot(std::string_view root, std::string_view path);

// The text of a configuration file at its resolved path, with encoding
// detection: a regular file only, opened without waiting (a FIFO or device in
// its place is refused, never read), at most kMaxTOMLBytes. A missing file is
// the open error unchanged.
Result<std::string> readConfigText(const std::string& resolved);

// While one lives on this thread, readConfigText reads each file once: a
// load that reads the same file for several layers sees one version of it
// (and opens it once). A write by this package forgets what was read.
class ConfigTextMemo {
 public:
  ConfigTextMemo();
  ~ConfigTextMemo();
  ConfigTextMemo(const ConfigTextMemo&) = delete;
  ConfigTextMemo& operator=(const ConfigTextMemo&) = delete;
};
void forgetConfigTextMemo();

}  // namespace qm::config
