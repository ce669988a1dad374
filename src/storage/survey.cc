/*
 * Measures the storage roots and answers which folder holds whose data. The survey takes each root
 * from the config table, sizes its folder with one shared walker and attaches volume figures, read
 * once per volume key. A root with owned names is measured name by name, one without them as a
 * whole folder, and that split also decides what a move carries and how a folder is recognised.
 * Errors are stored in the results, so one unreadable root does not stop the others. The volume
 * query goes through a mutex-guarded hook that a scoped object can replace.
 */
#include "storage/survey.h"

#include <algorithm>
#include <filesystem>
#include <map>
#include <mutex>

#include "config/storage.h"
#include "platform/diskspace.h"
#include "storage/storage.h"

namespace qm::storage {

namespace fs = std::filesystem;

namespace {

std::mutex& volumeMu() {
  static std::mutex mu;
  return mu;
}
ScopedVolumeReader::Func& volumeHook() {
  static ScopedVolumeReader::Func fn;
  return fn;
}

bool skipped(const std::string& rel, const std::vector<std::string>& skip) {
  return std::find(skip.begin(), skip.end(), rel) != skip.end();
}

}  // namespace

ScopedVolumeReader::ScopedVolumeReader(Func fn) {
  std::lock_guard lock(volumeMu());
  // The former hook is kept, so nested readers restore each other when destroyed in reverse order.
  previous_ = std::exchange(volumeHook(), std::move(fn));
}
ScopedVolumeReader::~ScopedVolumeReader() {
  std::lock_guard lock(volumeMu());
  volumeHook() = std::move(previous_);
}

// "/a/b/../c/" becomes "/a/c". Normalising keeps a trailing slash, so the loop strips it; the size
// test preserves "/" itself.
std::string cleanDirPath(const std::string& p) {
  std::string out = fs::path(p).lexically_normal().string();
  while (out.size() > 1 && out.back() == '/') out.pop_back();
  return out;
}

bool isDirAt(const std::string& path) {
  std::error_code ec;
  return !path.empty() && fs::is_directory(path, ec);
}

std::string volumeKey(const std::string&) { return "/"; }

Volume readVolume(const std::string& path) {
  ScopedVolumeReader::Func fn;
  {
    // The hook is copied under the mutex and called outside it, so a hook that itself installs a
    // reader does not deadlock.
    std::lock_guard lock(volumeMu());
    fn = volumeHook();
  }
  if (fn) return fn(path);
  const platform::DiskSpace d = platform::DiskSpaceOf(path);
  return Volume{path, d.free, d.total};
}

// A path that does not exist sets missing and is no error. Since status follows links, a link
// whose target is gone counts as missing too.
measured measure(const Context& ctx, const std::string& path, const std::vector<std::string>& skip) {
  measured m;
  std::error_code ec;
  (void)fs::status(path, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) {
      m.missing = true;
    } else {
      m.err = path + ": " + ec.message();
    }
    return m;
  }
  // Only the first error is kept; counting goes on with the remaining entries.
  auto hold = [&](const std::string& text) {
    if (m.err.empty()) m.err = text;
  };
  auto count = [&](const fs::path& p) {
    std::error_code sec;
    // Links are not followed: a link to "a.jsonl" adds one file and 7 bytes, the length of its
    // target text. Directories add nothing, and other special files count as a file of 0 bytes.
    const auto st = fs::symlink_status(p, sec);
    if (sec) {
      hold(p.string() + ": " + sec.message());
      return;
    }
    if (fs::is_directory(st)) return;
    int64_t size = 0;
    if (fs::is_symlink(st)) {
      std::error_code lec;
      size = static_cast<int64_t>(fs::read_symlink(p, lec).string().size());
    } else if (fs::is_regular_file(st)) {
      const auto n = fs::file_size(p, sec);
      if (sec) {
        hold(p.string() + ": " + sec.message());
        return;
      }
      size = static_cast<int64_t>(n);
    }
    m.files += 1;
    m.bytes += size;
  };
  std::error_code lec;
  // A link to a directory is counted as one link here, not walked.
  if (!fs::is_directory(fs::symlink_status(path, lec))) {
    count(path);
    return m;
  }
  fs::recursive_directory_iterator it(path, fs::directory_options::skip_permission_denied, ec), end;
  if (ec) {
    hold(path + ": " + ec.message());
    return m;
  }
  for (; it != end; it.increment(ec)) {
    if (ec) {
      hold(path + ": " + ec.message());
      break;
    }
    // Cancelling ends the walk but keeps the totals so far, with the reason in err.
    if (ctx.Done()) {
      hold(ctx.Err().Message());
      break;
    }
    if (!skip.empty()) {
      const std::string rel = fs::path(it->path()).lexically_relative(path).generic_string();
      if (skipped(rel, skip)) {
        // Dropping the entry alone would still let the iterator descend into it and count its
        // contents.
        it.disable_recursion_pending();
        continue;
      }
    }
    count(it->path());
  }
  return m;
}

std::vector<std::string> foreignEntries(const std::string& id, const std::string& dir) {
  std::vector<std::string> out;
  const std::string base = cleanDirPath(dir);
  for (const auto& other : config::RootIDs()) {
    if (other == id) continue;
    const std::string od = config::storageRootDir(other);
    if (od.empty()) continue;
    const std::string o = cleanDirPath(od);
    // Two roots in one folder can only be told apart by name, so the other root's owned names are
    // listed.
    if (o == base) {
      for (const auto& name : config::RootOwns(other)) out.push_back(name);
      continue;
    }
    // With base "/h", a root at "/h/cache" yields "cache", while one at "/x" yields "../x" and is
    // left out.
    const fs::path rel = fs::path(o).lexically_relative(base);
    const std::string r = rel.generic_string();
    if (!rel.empty() && r != "." && r != ".." && !r.starts_with("../")) out.push_back(r);
  }
  return out;
}

measured measureRoot(const Context& ctx, const std::string& id, const std::string& dir) {
  const std::vector<std::string> owns = config::RootOwns(id);
  if (owns.empty()) return measure(ctx, dir);
  measured total;
  // Starts true and is and-ed below, so the root is missing only when every owned entry is.
  total.missing = true;
  for (const auto& name : owns) {
    measured m = measure(ctx, (fs::path(dir) / name).string());
    total.bytes += m.bytes;
    total.files += m.files;
    total.missing = total.missing && m.missing;
    if (total.err.empty()) total.err = m.err;
  }
  return total;
}

measured measureMovable(const Context& ctx, const std::string& id, const std::string& dir) {
  if (config::RootOwns(id).empty()) {
    std::vector<std::string> skip = foreignEntries(id, dir);
    // The marker describes the folder and is not part of the root's data.
    skip.emplace_back(kMarkerName);
    return measure(ctx, dir, skip);
  }
  return measureRoot(ctx, id, dir);
}

std::vector<Root> Survey(const Context& ctx) {
  std::vector<Root> out;
  std::map<std::string, Volume> volumes;
  for (const auto& id : config::RootIDs()) {
    Root r;
    r.ID = id;
    r.Dir = config::storageRootDir(id);
    auto row = config::lookupRoot(id);
    r.Relocatable = row && row->relocatable;
    r.PinnedBy = config::RootPinnedBy(id);
    if (r.Dir.empty()) {
      r.Missing = true;
      out.push_back(std::move(r));
      continue;
    }
    measured m = measureRoot(ctx, id, r.Dir);
    r.Bytes = m.bytes;
    r.Files = m.files;
    r.Missing = m.missing;
    r.Err = m.err;
    const std::string key = volumeKey(r.Dir);
    auto it = volumes.find(key);
    // Roots with the same key share the first one's record, including its Path.
    if (it == volumes.end()) it = volumes.emplace(key, readVolume(r.Dir)).first;
    r.Volume = it->second;
    out.push_back(std::move(r));
  }
  return out;
}

bool holdsRoot(const std::string& id, const std::string& dir, const std::vector<std::string>& listing) {
  // A valid marker decides alone, even against the listing. An invalid one falls through to the
  // names, where the marker file itself is ignored.
  if (auto m = ReadMarker(dir)) return m->Root == id;
  const std::vector<std::string> owns = config::RootOwns(id);
  // A root without owned names can be recognised only by its marker.
  if (owns.empty()) return false;
  bool seen = false;
  for (const auto& name : listing) {
    if (name == kMarkerName) continue;
    if (std::find(owns.begin(), owns.end(), name) == owns.end()) return false;
    seen = true;
  }
  return seen;
}

std::pair<std::string, std::vector<std::string>> LeftBehind() {
  const std::string home = config::storageRootDir("home");
  const std::string state = config::storageRootDir("state");
  if (home.empty() || state.empty() || cleanDirPath(home) == cleanDirPath(state)) return {};
  std::vector<std::string> names;
  for (const char* name : {"appearance", "themes", "repair"}) {
    // A name that is already a folder under the state root is not reported, even if home has one
    // as well.
    if (isDirAt((fs::path(home) / name).string()) && !isDirAt((fs::path(state) / name).string())) {
      names.emplace_back(name);
    }
  }
  if (names.empty()) return {};
  return {home, names};
}

}  // namespace qm::storage
