// The start-up sweep of what killed processes of the program left in the
// folders it writes temporary files into, outside the session folders
// (whose own sweep runs with the runtime's reconciliation).
#include <filesystem>

#include "config/storage.h"
#include "config/well_known.h"
#include "fileutil/tempsweep.h"
#include "log/log.h"
#include "platform/host.h"
#include "serve/serve_mode.h"

namespace qm::serve {

namespace {

namespace fs = std::filesystem;
using fileutil::TempName;

// Nothing of the program keeps one of these an hour without touching it.
constexpr Duration kStaleTemporary = std::chrono::hours(1);

// The program's scratch folders in the system's temporary folder, each made
// with six random characters (the job folders are their manager's to sweep).
const std::vector<TempName>& scratchFolders() {
  static const std::vector<TempName> names{{"quillmot-plugin-zip-", TempName::Chars::Alnum, "", true},
                                           {"quillmot-plugin-", TempName::Chars::Alnum, "", true},
                                           {"quillmot-agent-", TempName::Chars::Alnum, "", true}};
  return names;
}

}  // namespace

void SweepStartupTemporaries(const std::vector<std::string>& beside) {
  int removed = 0;
  std::vector<fs::path> folders;
  auto sweepBeside = [&](const fs::path& file) {
    std::error_code ec;
    const fs::path dir = fs::absolute(file, ec).parent_path();
    if (ec || dir.empty() || std::find(folders.begin(), folders.end(), dir) != folders.end()) return;
    folders.push_back(dir);
    removed += fileutil::SweepStaleTemporaries(dir, {fileutil::kAtomicTemp}, kStaleTemporary, false);
  };
  // The user's own files too: a save writes its temporary file beside the
  // file a link points to (a dotfiles folder), not beside the link.
  std::vector<std::string> files = beside;
  files.push_back(config::userConfigPath());
  files.push_back(config::UserCredentialsPath());
  for (const auto& file : files) {
    if (file.empty()) continue;
    sweepBeside(file);
    std::error_code ec;
    if (!fs::is_symlink(file, ec)) continue;
    const fs::path target = fs::canonical(file, ec);
    if (!ec) sweepBeside(target);
  }
  if (std::string state = config::storageRootDir("state"); !state.empty()) {
    removed +=
        fileutil::SweepStaleTemporaries(fs::path(state) / "repair", {fileutil::kAtomicTemp}, kStaleTemporary, true);
  }
  if (std::string tmp = platform::TempDir(); !tmp.empty()) {
    removed += fileutil::SweepStaleTemporaries(tmp, scratchFolders(), kStaleTemporary, false);
  }
  if (removed > 0) log::Info("serve: removed stale temporary files", {{"count", int64_t{removed}}});
}

}  // namespace qm::serve
