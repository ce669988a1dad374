#include "config/files_stamp.h"

#include <algorithm>
#include <filesystem>
#include <functional>
#include <vector>

#include <fmt/format.h>

#include "config/credential_source.h"
#include "config/well_known.h"
#include "platform/confined_root.h"

namespace qm::config {

namespace {

// The files a load reads that a user edits by hand.
std::vector<std::string> watchedFiles(const std::string& root) {
  std::vector<std::string> out = {userConfigPath(), UserCredentialsPath()};
  if (!root.empty()) {
    out.push_back((std::filesystem::path(root) / "quillmot.toml").string());
    out.push_back((std::filesystem::path(root) / ".env").string());
  }
  out.erase(std::remove_if(out.begin(), out.end(), [](const std::string& p) { return p.empty(); }), out.end());
  return out;
}

// A configuration file is small; a larger one is not read for its stamp.
constexpr size_t kStampLimit = 4 << 20;

}  // namespace

// A link to /dev/zero or a FIFO in the workspace must neither exhaust memory
// nor hold the pane.
FilesStamp StampConfigFiles(const std::string& root) {
  FilesStamp out;
  for (const std::string& path : watchedFiles(root)) {
    const bool inWorkspace = !root.empty() && std::filesystem::path(path).parent_path() == std::filesystem::path(root);
    auto data = inWorkspace ? platform::ReadFileBelow(root, path, kStampLimit)
                            : platform::ReadRegularFile(path, kStampLimit);
    if (!data) {
      out[path] = platform::IsMissing(data.error()) ? "-" : "!" + data.error().Message();
      continue;
    }
    out[path] = fmt::format("{}:{}", data->size(), std::hash<std::string>{}(*data));
  }
  return out;
}

}  // namespace qm::config
