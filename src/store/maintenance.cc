/*
 * Gives the store's maintenance passes their folder listing, entry classification, modification
 * times and clock, plus the hook through which sub-agent files are found. File system failures
 * come back as errors, while a missing entry is an ordinary answer when a single path is
 * classified. The lister is shared by the whole process and guarded by a mutex; the pinned clock
 * belongs to one thread.
 */
#include <algorithm>
#include <filesystem>
#include <mutex>
#include <system_error>

#include "fileutil/osfile.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "platform/userdirs.h"
#include "store/maintenance_internal.h"
#include "store/subagents.h"

namespace qm::store {

namespace fs = std::filesystem;

namespace {

std::mutex& seamMu() {
  static std::mutex mu;
  return mu;
}
SubagentLister& lister() {
  static SubagentLister l;
  return l;
}
struct clockOverride {
  bool set = false;
  Time now{};
};
// Per thread: crash tests check rounds side by side, each pass at its own
// pinned time; a shared seam let one round's end unpin another's pass.
clockOverride& clockSeam() {
  thread_local clockOverride c;
  return c;
}

}  // namespace

void SetSubagentLister(SubagentLister l) {
  std::lock_guard lock(seamMu());
  lister() = std::move(l);
}

Result<std::vector<SubagentFiles>> listSubagentFiles(std::string_view folder, std::string_view parent_stem) {
  // The lister is copied under the lock and called after its release, so a slow lister doesn't
  // hold up SetSubagentLister and one that calls it doesn't deadlock.
  SubagentLister l;
  {
    std::lock_guard lock(seamMu());
    l = lister();
  }
  if (!l) return std::vector<SubagentFiles>();
  return l(folder, parent_stem);
}

std::string ScratchOutputsDir() {
  // The temporary folder is shared on this host: the folder carries the user's id.
  std::string uid = platform::UserID();
  std::string name = uid.empty() ? "quillmot-outputs" : "quillmot-outputs-" + uid;
  return (fs::path(platform::TempDir()) / name).string();
}

Result<std::vector<folderEntry>> readFolderSorted(const std::string& dir) {
  std::error_code ec;
  fs::directory_iterator it(dir, ec);
  if (ec) return Fail(platform::NewOSError("open", dir, ec.value()));
  std::vector<folderEntry> out;
  // On failure increment turns the iterator into the end iterator, so the loop just stops; ec
  // tells a cut-off listing from a complete one.
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    std::error_code sec;
    const fs::file_status st = it->symlink_status(sec);
    folderEntry e;
    e.name = it->path().filename().string();
    // An entry whose status can't be read stays in the list with both flags false.
    e.is_dir = !sec && fs::is_directory(st);
    e.is_regular = !sec && fs::is_regular_file(st);
    out.push_back(std::move(e));
  }
  if (ec) return Fail(platform::NewOSError("readdir", dir, ec.value()));
  std::sort(out.begin(), out.end(), [](const folderEntry& a, const folderEntry& b) { return a.name < b.name; });
  return out;
}

std::string joinFolder(std::string_view dir, std::string_view name) { return (fs::path(dir) / name).string(); }

int64_t unixMillis(Time t) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(t.time_since_epoch()).count();
}

Result<pathKind> lstatKind(const std::string& path) {
  auto info = fileutil::osfile::Lstat(path);
  if (!info) {
    if (fileutil::osfile::IsNotExist(info.error())) return pathKind::absent;
    return Fail(info.error());
  }
  if (info->is_regular) return pathKind::regular;
  if (info->is_dir) return pathKind::folder;
  return pathKind::other;
}

Result<> setModTime(const std::string& path, Time t) {
  std::error_code ec;
  const auto sys = std::chrono::time_point_cast<std::chrono::system_clock::duration>(t);
  fs::last_write_time(path, std::chrono::file_clock::from_sys(sys), ec);
  if (ec) return Fail(platform::NewOSError("chtimes", path, ec.value()));
  return Ok();
}

Time maintenanceNow() {
  if (clockSeam().set) return clockSeam().now;
  return DefaultClock().Now();
}

ScopedMaintenanceClock::ScopedMaintenanceClock(Time now) {
  prev_set_ = clockSeam().set;
  prev_ = clockSeam().now;
  // The earlier pin was saved first, so scopes can nest. They must end in reverse order, on the
  // thread that made them.
  clockSeam() = {true, now};
}

ScopedMaintenanceClock::~ScopedMaintenanceClock() { clockSeam() = {prev_set_, prev_}; }

}  // namespace qm::store
