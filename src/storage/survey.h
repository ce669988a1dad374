// The survey of the storage roots: each root's folder, size, file count,
// whether it may move or is pinned, the first error met and the free space
// of its volume; which folders hold a root's data; and the state folders
// still in the home folder while the state root lives elsewhere.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"

namespace qm::storage {

struct Volume {
  std::string Path;
  int64_t Free = 0;
  int64_t Total = 0;
};

struct Root {
  std::string ID;
  std::string Dir;
  bool Relocatable = false;
  std::string PinnedBy;
  int64_t Bytes = 0;
  int64_t Files = 0;
  bool Missing = false;
  std::string Err;
  storage::Volume Volume;
};

// One per storage root, in table order; never fails.
std::vector<Root> Survey(const Context& ctx);
// (home folder, names) of the left-behind state folders, or ("", {}).
std::pair<std::string, std::vector<std::string>> LeftBehind();

struct measured {
  int64_t bytes = 0;
  int64_t files = 0;
  bool missing = false;
  std::string err;
};
// skip: paths below path (relative, "/"-separated) left out with all they hold.
measured measure(const Context& ctx, const std::string& path, const std::vector<std::string>& skip = {});
// The root's owned entries, or its whole folder, measured in dir.
measured measureRoot(const Context& ctx, const std::string& id, const std::string& dir);
// The same, leaving out what belongs to other roots (foreignEntries): what a move carries.
measured measureMovable(const Context& ctx, const std::string& id, const std::string& dir);
// What inside dir belongs to another root and so stays out of a whole-folder
// root's measure and move (relative paths): the folder another root resolves
// to, and the owned entries of a root that lives in dir.
std::vector<std::string> foreignEntries(const std::string& id, const std::string& dir);

// The root the folder's valid marker names, else whether the listing holds
// only the root's owned names (at least one).
bool holdsRoot(const std::string& id, const std::string& dir, const std::vector<std::string>& listing);

// "/" on this platform: paths have no volume names.
std::string volumeKey(const std::string& path);
Volume readVolume(const std::string& path);
// Replaces the volume query for its lifetime (tests: a small drive).
class ScopedVolumeReader {
 public:
  using Func = std::function<Volume(const std::string& path)>;
  explicit ScopedVolumeReader(Func fn);
  ~ScopedVolumeReader();
  ScopedVolumeReader(const ScopedVolumeReader&) = delete;
  ScopedVolumeReader& operator=(const ScopedVolumeReader&) = delete;

 private:
  Func previous_;
};

bool isDirAt(const std::string& path);
// Lexically cleaned, without a trailing separator.
std::string cleanDirPath(const std::string& p);

}  // namespace qm::storage
