// A folder opened as a root that lookups cannot leave: a relative path that
// climbs out with ".." or through a symbolic link pointing outside fails, so
// a reference or attachment read below a workspace stays inside it.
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
  Result<FileInfo> Stat() const;
  int fd() const { return fd_; }

 private:
  int fd_;
};

class ConfinedRoot {
 public:
  // dir must name a folder; links in dir itself are followed.
  static Result<std::shared_ptr<ConfinedRoot>> Open(const std::string& dir);
  ~ConfinedRoot();
  ConfinedRoot(const ConfinedRoot&) = delete;
  ConfinedRoot& operator=(const ConfinedRoot&) = delete;

  // rel: relative, "/" separators, "" or "." for the root itself.
  // Lstat does not follow a final link; Stat does (the target must stay inside).
  Result<FileInfo> Lstat(std::string_view rel) const;
  Result<FileInfo> Stat(std::string_view rel) const;
  // Opens a file for reading; a final link is followed only when follow is set.
  Result<std::shared_ptr<OpenedFile>> OpenFile(std::string_view rel, bool follow = true) const;
  // Entries of a folder in the order the system gives them, without "." and "..".
  Result<std::vector<DirEntry>> ReadDir(std::string_view rel) const;
  const std::string& Name() const { return name_; }

 private:
  ConfinedRoot(int fd, std::string name) : fd_(fd), name_(std::move(name)) {}
  Result<int> openBeneath(std::string_view rel, int flags, bool follow) const;
  int fd_;
  std::string name_;
};

// Whether lookups use the kernel's confined resolution (else a stricter
// component walk that refuses every symbolic link below the root).
bool ConfinedRootKernelSupport();
// Tests force the component walk.
void SetConfinedRootKernelSupportForTest(bool on);

}  // namespace qm::platform
