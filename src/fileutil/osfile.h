// The operating-system file calls the file-replacement code stands on, behind
// one small interface per call so that a Windows implementation can follow
// without touching callers. Errors are platform::OSError values
// ("open /x: no such file or directory").
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::fileutil::osfile {

struct FileInfo;

// An open file for writing; closed on destruction when Close was not called.
class File {
 public:
  File() = default;
  ~File();
  File(File&& other) noexcept;
  File& operator=(File&& other) noexcept;
  File(const File&) = delete;
  File& operator=(const File&) = delete;

  Result<> WriteAll(std::string_view data);
  Result<> Sync();
  // Starts putting what was written so far on the device and returns at
  // once, so a later Sync of a large file waits only for the rest. Promises
  // nothing by itself.
  void StartWriteOut();
  // Sets the permission bits exactly, whatever the umask.
  Result<> Chmod(unsigned mode);
  // What the open file is now, wherever its name has gone since.
  Result<FileInfo> Stat() const;
  Result<> Close();
  bool IsOpen() const { return fd_ >= 0; }
  const std::string& Path() const { return path_; }

 private:
  friend Result<File> CreateTemp(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);
  friend Result<File> OpenTruncate(const std::filesystem::path& path, unsigned mode);
  friend Result<File> OpenAppend(const std::filesystem::path& path, unsigned mode, bool create);
  File(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};

// A new file prefix + random decimal + suffix in dir, created exclusively with mode 0600.
Result<File> CreateTemp(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix);
// Opens path for writing, created (with mode, less the umask) or truncated.
Result<File> OpenTruncate(const std::filesystem::path& path, unsigned mode);

// Opens path for writing at its end; with create, a missing file is made with mode (less the umask).
Result<File> OpenAppend(const std::filesystem::path& path, unsigned mode, bool create);

Result<std::string> ReadFile(const std::filesystem::path& path);
// The same, failing with "read <path>: file exceeds <max_bytes> bytes" once
// more than max_bytes are read (no cap for 0 or less).
Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t max_bytes);
// At most max_bytes of the file's start; the caller tells a longer file by the length.
Result<std::string> ReadFileLimit(const std::filesystem::path& path, size_t max_bytes);

// An open file for reading at offsets.
class Reader {
 public:
  Reader() = default;
  ~Reader();
  Reader(Reader&& other) noexcept;
  Reader& operator=(Reader&& other) noexcept;
  Reader(const Reader&) = delete;
  Reader& operator=(const Reader&) = delete;

  Result<int64_t> Size() const;
  // Up to n bytes at offset; fewer only at the end of the file.
  Result<std::string> ReadAt(int64_t offset, size_t n) const;

 private:
  friend Result<Reader> OpenRead(const std::filesystem::path& path);
  Reader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  int fd_ = -1;
  std::string path_;
};
Result<Reader> OpenRead(const std::filesystem::path& path);

// Cuts or extends the file to size bytes.
Result<> Truncate(const std::filesystem::path& path, int64_t size);
// Sets the access and modification times to now.
Result<> TouchNow(const std::filesystem::path& path);

struct FileInfo {
  unsigned mode = 0;  // permission bits (07777)
  bool is_dir = false;
  bool is_regular = false;
  bool is_symlink = false;
  Time mod_time{};  // last modification
  int64_t size = 0;
  // The file's identity on its volume (device and inode on POSIX).
  uint64_t volume = 0;
  uint64_t file_id = 0;
};
// Follows symbolic links.
Result<FileInfo> Stat(const std::filesystem::path& path);
// Does not follow a symbolic link at path itself.
Result<FileInfo> Lstat(const std::filesystem::path& path);
bool IsNotExist(const Error& err);

// Creates dir and its missing parents; folders created here get mode exactly.
Result<> MkdirAll(const std::filesystem::path& dir, unsigned mode);
Result<> Chmod(const std::filesystem::path& path, unsigned mode);
// Replaces an existing target. A move across file systems fails with an error
// for which IsCrossDevice holds.
Result<> Rename(const std::filesystem::path& from, const std::filesystem::path& to);
bool IsCrossDevice(const Error& err);
// A hard link; fails when newname exists.
Result<> Link(const std::filesystem::path& oldname, const std::filesystem::path& newname);
Result<> Remove(const std::filesystem::path& path);
// Flushes a folder's entries to the device (best effort for callers).
Result<> SyncDir(const std::filesystem::path& dir);
// The current folder.
Result<std::string> Getwd();
// The path with every symbolic link resolved; fails when a part is missing.
Result<std::filesystem::path> EvalSymlinks(const std::filesystem::path& path);

}  // namespace qm::fileutil::osfile
