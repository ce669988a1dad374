// Whether a folder lies on a network file system, where SQLite's locking
// cannot be trusted; replaceable so tests can play a network drive.
#pragma once

#include <functional>
#include <string>

namespace qm::platform {

// True when the folder's file system is a network or user-space one (NFS,
// SMB, CIFS, AFS, 9P, FUSE). A folder that cannot be examined is not remote.
bool FilesystemRemote(const std::string& folder);

using FilesystemRemoteFunc = std::function<bool(const std::string&)>;

// Test seam: replaces the answer for the scope of a test.
class ScopedFilesystemRemote {
 public:
  explicit ScopedFilesystemRemote(FilesystemRemoteFunc fn);
  ~ScopedFilesystemRemote();
  ScopedFilesystemRemote(const ScopedFilesystemRemote&) = delete;
  ScopedFilesystemRemote& operator=(const ScopedFilesystemRemote&) = delete;

 private:
  FilesystemRemoteFunc prev_;
};

// The system's own answer, for seams that wrap it.
bool SystemFilesystemRemote(const std::string& folder);

}  // namespace qm::platform
