// A folder opened as a root that lookups cannot leave: a relative path that
// climbs out with ".." or through a symbolic link pointing outside fails, so
// a reference or attachment read below a workspace stays inside it. A strict
// root refuses every symbolic link below it, and also changes files: each
// change acts on a descriptor of the parent folder, so a link swapped in
// after a caller's check is never followed.
//
//   auto root = platform::ConfinedRoot::Open("/work/ws");
//   auto f = root->OpenFile("src/a.c");   // "src/../../etc/passwd" fails
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::platform {

// What one entry looks like, with its identity (device and inode on POSIX).
struct FileInfo {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  unsigned mode = 0;
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
  uint64_t dev = 0;
  uint64_t ino = 0;
};
bool SameFile(const FileInfo& a, const FileInfo& b);

struct DirEntry {
  std::string name;
  bool isDir = false;
  bool isRegular = false;
  bool isSymlink = false;
};

// An open file; closed when the last copy goes.
class OpenedFile {
 public:
  explicit OpenedFile(int fd);
  ~OpenedFile();
  OpenedFile(const OpenedFile&) = delete;
  OpenedFile& operator=(const OpenedFile&) = delete;
  // Up to limit bytes from the current offset, fewer only at the end.
  Result<std::string> ReadUpTo(size_t limit);
  // The same into buf, replacing what it held and keeping its capacity, so
  // that a caller reading many files reuses one buffer.
  Result<> ReadUpToInto(std::string& buf, size_t limit);
  Result<FileInfo> Stat() const;
  // All of data at the current offset.
  Result<> WriteAll(std::string_view data);
  Result<> Sync();
  int fd() const { return fd_; }

 private:
  int fd_;
};

class ConfinedRoot {
 public:
  // dir must name a folder; links in dir itself are followed.
  static Result<std::shared_ptr<ConfinedRoot>> Open(const std::string& dir);
  // Lookups refuse a symbolic link at any component below dir (the kernel's
  // RESOLVE_NO_SYMLINKS, else a walk with O_NOFOLLOW at every step).
  static Result<std::shared_ptr<ConfinedRoot>> OpenStrict(const std::string& dir);
  ~ConfinedRoot();
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  // rel: relative, "/" separators, "" or "." for the root itself.
  // Lstat does not follow a final link; Stat does (the target must stay inside).
  Result<FileInfo> Lstat(std::string_view rel) const;
  Result<FileInfo> Stat(std::string_view rel) const;
  // Opens a file for reading without waiting on it (a FIFO or device opens at
  // once, reads nothing); a final link is followed only when follow is set.
  Result<std::shared_ptr<OpenedFile>> OpenFile(std::string_view rel, bool follow = true) const;
  // The one way in for a file that outside input names: opened below the root
  // without blocking, refused unless the opened descriptor is a regular file,
  // and read to at most limit bytes. The errors name the file as the root's
  // name joined with rel: "<file> is larger than <limit> bytes", "<file> is not
  // a regular file", "<file> leads out of <root>"; a missing file keeps the
  // system's error (IsNotExist holds).
  Result<std::string> ReadFile(std::string_view rel, size_t limit) const;
  // ReadFile that also refuses a file with more than one hard link: "<file>
  // has other links". A workspace's own file that is another name of a file
  // elsewhere (a key, the credentials file) is no file of the workspace.
  Result<std::string> ReadSoleFile(std::string_view rel, size_t limit) const;
  // Entries of a folder in the order the system gives them, without "." and "..".
  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  // Creates a file that must not exist yet, open for writing; its folder must exist.
  Result<std::shared_ptr<OpenedFile>> CreateNew(std::string_view rel, unsigned mode) const;
  // The folder and those above it that are missing.
  Result<> MkdirAll(std::string_view rel, unsigned mode) const;
  // renameat between the two parent folders; an existing target is replaced.
  Result<> Rename(std::string_view from, std::string_view to) const;
  // unlinkat of a file (a final link is removed, not followed).
  Result<> Remove(std::string_view rel) const;
  // fchmodat without following a final link.
  Result<> Chmod(std::string_view rel, unsigned mode) const;
  const std::string& Name() const { return name_; }

 private:
  ConfinedRoot(int fd, std::string name, bool strict) : fd_(fd), name_(std::move(name)), strict_(strict) {}
  Result<int> openBeneath(std::string_view rel, int flags, bool follow) const;
  Result<std::string> readBelow(std::string_view rel, size_t limit, bool sole) const;
  // The parent folder of rel, opened beneath the root, and the last element.
  Result<std::pair<int, std::string>> openParent(std::string_view rel) const;
  int fd_;
  std::string name_;
  bool strict_ = false;
};

// Errors of ReadFile, compared with Is.
extern const Error ErrFileTooLarge;
extern const Error ErrNotRegularFile;
extern const Error ErrLeavesRoot;
extern const Error ErrOtherLinks;

// ReadFile of path through a root opened at root: path must lie lexically
// below root (else ErrLeavesRoot), and links below root may not leave it.
Result<std::string> ReadFileBelow(const std::string& root, const std::string& path, size_t limit);
// ReadFileBelow through ReadSoleFile.
Result<std::string> ReadSoleFileBelow(const std::string& root, const std::string& path, size_t limit);
// ReadFileBelow with the file's own folder as the root: a single named file
// that is itself a link out of its folder, a device or a FIFO is refused.
Result<std::string> ReadNamedFile(const std::string& path, size_t limit);
// The user's own file at path, links followed, with the same checks: never
// waits on a FIFO, refuses a device or folder, and reads at most limit bytes.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit);
// ReadRegularFile that also refuses a file with other hard links.
Result<std::string> ReadSoleRegularFile(const std::string& path, size_t limit);
// Whether err says the file is missing (the open failed with no such file or folder).
bool IsMissing(const Error& err);

// Whether lookups use the kernel's confined resolution (else a stricter
// component walk that refuses every symbolic link below the root).
bool ConfinedRootKernelSupport();
// Tests force the component walk.
void SetConfinedRootKernelSupportForTest(bool on);

}  // namespace qm::platform
