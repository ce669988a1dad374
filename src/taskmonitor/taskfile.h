// The file calls of the task store that the shared file layer does not offer:
// files opened without following a symbolic link (the workspace's own shell
// could swap one in between a check and the open), with a waiting exclusive
// lock on byte 0 that conflicts between two descriptors of one process.
#pragma once

#include <cstdint>
#include <string>

#include "base/error.h"
#include "platform/unique_fd.h"

namespace qm::taskmonitor::taskfile {

class File {
 public:
  File() = default;

  // Read and write, created with mode 0600 when missing; a symbolic link at
  // path itself fails ("open <path>: too many levels of symbolic links").
  static Result<File> OpenNoFollow(const std::string& path);
  // Read only; the missing file's error answers IsNotExist.
  static Result<File> OpenReadNoFollow(const std::string& path);

  Result<int64_t> Size();
  Result<std::string> ReadAll();
  // Up to n bytes from offset; fewer at the end of the file.
  Result<std::string> ReadAt(int64_t offset, size_t n);
  // One write at the end of the file.
  Result<> Append(std::string_view data);
  Result<> Chmod(unsigned mode);
  // Waits for as long as another descriptor holds byte 0.
  Result<> Lock();
  Result<> Unlock();
  void Close();

 private:
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  platform::UniqueFd fd_;
  std::string path_;
};

enum class Kind { Missing, Regular, Dir, Symlink, Other };
// Examines path itself, without following a link; Missing is not an error.
Result<Kind> Lstat(const std::string& path);

}  // namespace qm::taskmonitor::taskfile
