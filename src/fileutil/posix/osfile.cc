/*
 * Carries out the file calls on POSIX and turns errno into errors that name the operation and
 * path. Syncs take one of two routes: with no batch open on the calling thread they reach the
 * device at once, otherwise they are noted and done at the batch's flush. Thread-local pointers
 * select the route, so a batch affects only the thread that opened it. While a batch is open,
 * success from Sync or SyncDir means only that the work was accepted, and the flush reports the
 * real outcome.
 */
#include "fileutil/osfile.h"

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <climits>
#include <functional>
#include <mutex>
#include <cstdlib>
#include <random>
#include <vector>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "fileutil/aside.h"
#include "fileutil/dirsync.h"
#include "fileutil/filesync.h"
#include "platform/heap.h"
#include "platform/oserror.h"

namespace qm::fileutil::osfile {
namespace {

Error OSErr(std::string op, const std::filesystem::path& path, int code) {
  return platform::NewOSError(std::move(op), path.string(), code);
}

// The mask keeps the setuid, setgid and sticky bits along with the permissions and drops the file
// type. is_symlink can be true only for data from lstat, since stat and fstat describe the target.
FileInfo InfoOf(const struct stat& st) {
  FileInfo fi;
  fi.mode = st.st_mode & 07777;
  fi.is_dir = S_ISDIR(st.st_mode);
  fi.is_regular = S_ISREG(st.st_mode);
  fi.is_symlink = S_ISLNK(st.st_mode);
  fi.mod_time = Time(std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec));
  fi.size = static_cast<int64_t>(st.st_size);
  fi.volume = static_cast<uint64_t>(st.st_dev);
  fi.file_id = static_cast<uint64_t>(st.st_ino);
  return fi;
}

// For calls that return a negative number and set errno on failure. errno is still that of the
// last attempt when this returns.
int RetryEINTR(auto fn) {
  int rc;
  do {
    rc = fn();
  } while (rc < 0 && errno == EINTR);
  return rc;
}

// One generator per thread, so no lock is needed. The numbers may repeat: CreateTemp relies on
// exclusive creation, not on them, for a unique name.
uint32_t RandomNumber() {
  thread_local std::mt19937 gen([] {
    std::random_device rd;
    std::seed_seq seq{rd(), rd(), static_cast<unsigned>(::getpid())};
    return std::mt19937(seq);
  }());
  return static_cast<uint32_t>(gen());
}

}  // namespace

// A close error is lost here; callers that need to know must call Close first.
File::~File() {
  if (fd_ >= 0) ::close(fd_);
}

// The source gives up its descriptor, or both objects would close the same number.
File::File(File&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

File& File::operator=(File&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

// write may take only part of the data, so the loop goes on with the rest. After a failure the
// part already written stays in the file.
Result<> File::WriteAll(std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSErr("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

namespace {

// The set the thread's open sync batch keeps its syncs in; null without one.
thread_local SyncSet* fileSyncPending = nullptr;

// Guards the callback; the atomic flag below lets syncs skip the lock while nobody watches.
std::mutex syncWatchMu;
std::function<void(const std::string&)> syncWatch;  // under syncWatchMu
std::atomic<bool> syncWatched{false};

// The callback is tested again under the lock, as the watch may have ended since the flag was
// read. It runs with the lock held, so it must not sync anything or create or destroy a watch
// itself: that would deadlock.
void noteSync(const std::string& path) {
  if (!syncWatched.load(std::memory_order_relaxed)) return;
  std::lock_guard l(syncWatchMu);
  if (syncWatch) syncWatch(path);
}

// The watch is told before fsync runs, so it also sees syncs that fail.
Result<> syncFileNow(int fd, const std::string& path) {
  noteSync(path);
  if (RetryEINTR([&] { return ::fsync(fd); }) < 0) return Fail(OSErr("sync", path, errno));
  return Ok();
}

// Declared early because SyncSet::Flush needs it; the body stands further down beside the folder
// code.
Result<> syncDirNow(const std::filesystem::path& d);

}  // namespace

Result<> File::Sync() {
  if (fileSyncPending) {
    // A descriptor of its own, since the file is closed before the flush.
    const int kept = ::fcntl(fd_, F_DUPFD_CLOEXEC, 0);
    // When no descriptor can be duplicated, the file is synced at once below instead of being
    // dropped from the batch.
    if (kept >= 0) {
#ifdef SYNC_FILE_RANGE_WRITE
      (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);  // the write-out starts now
#endif
      // The set now owns the duplicate and closes it when flushed.
      fileSyncPending->keepFile(kept, path_);
      return Ok();
    }
  }
  return syncFileNow(fd_, path_);
}

void File::StartWriteOut() {
#ifdef SYNC_FILE_RANGE_WRITE
  (void)::sync_file_range(fd_, 0, 0, SYNC_FILE_RANGE_WRITE);
#endif
}

// Takes over fd. Files are not compared, so one synced twice is kept twice.
void SyncSet::keepFile(int fd, std::string path) {
  std::lock_guard l(mu_);
  files_.push_back({fd, std::move(path)});
}

// A folder is kept once however many of its entries changed. The comparison is by path text, which
// is why SyncDir normalises the path first.
void SyncSet::keepDir(std::filesystem::path dir) {
  std::lock_guard l(mu_);
  if (std::find(dirs_.begin(), dirs_.end(), dir) == dirs_.end()) dirs_.push_back(std::move(dir));
}

// Errors are dropped here; call a flush beforehand to see them.
SyncSet::~SyncSet() { (void)Flush(); }

Result<> SyncSet::Flush() {
  std::vector<keptFile> files;
  std::vector<std::filesystem::path> dirs;
  {
    // Swapping the lists out keeps the lock brief and lets other threads add entries during the
    // slow syncs. Those wait for the next flush, and a second flush never repeats this work.
    std::lock_guard l(mu_);
    files.swap(files_);
    dirs.swap(dirs_);
  }
  // Files and folders alike run side by side on a few threads, so they reach
  // the device together and share its flushes: what comes after the flush
  // needs them all, not one before another.
  const size_t n = files.size() + dirs.size();
  // Each index writes its own slot, so the threads need no lock for the results.
  std::vector<Result<>> results(n, Ok());
  constexpr size_t kSyncThreads = 16;
  // Indexes run through the files and then the folders: with 3 files and 2 folders, index 3 is
  // folder 0 and index 4 is folder 1. The call returns after all of them have run, so capturing
  // locals by reference is fine.
  RunSideBySide(n, kSyncThreads, [&](size_t i) {
    results[i] = i < files.size() ? syncFileNow(files[i].fd, files[i].path) : syncDirNow(dirs[i - files.size()]);
  });
  for (const auto& f : files) ::close(f.fd);
  // Everything has been tried by now. The first failure in list order is returned, files before
  // folders, and later ones are dropped.
  for (auto& r : results) {
    if (!r) return std::move(r);
  }
  return Ok();
}

// There is one watch for the whole process: a second one replaces the first, and ending either
// clears it.
ScopedSyncWatch::ScopedSyncWatch(std::function<void(const std::string& path)> seen) {
  std::lock_guard l(syncWatchMu);
  syncWatch = std::move(seen);
  syncWatched = true;
}

// Taking the lock waits for a callback in progress, so none runs once this returns.
ScopedSyncWatch::~ScopedSyncWatch() {
  std::lock_guard l(syncWatchMu);
  syncWatched = false;
  syncWatch = nullptr;
}

// Does the work of Flush on the calling thread alone, files first and then folders, each in the
// order kept.
Result<> SyncSet::FlushHere() {
  std::vector<keptFile> files;
  std::vector<std::filesystem::path> dirs;
  {
    std::lock_guard l(mu_);
    files.swap(files_);
    dirs.swap(dirs_);
  }
  Result<> first = Ok();
  for (const auto& f : files) {
    // Only the first failure is remembered, and the remaining entries are still synced.
    if (auto r = syncFileNow(f.fd, f.path); !r && first) first = std::move(r);
    ::close(f.fd);
  }
  for (const auto& d : dirs) {
    if (auto r = syncDirNow(d); !r && first) first = std::move(r);
  }
  return first;
}

// Inside another batch on the same thread this one stays inert, with set_ null, and syncs go on to
// the outer batch.
FileSyncBatch::FileSyncBatch() {
  if (fileSyncPending) return;
  set_ = &own_;
  owns_set_ = true;
  fileSyncPending = set_;
}

// The set must outlive the batch. Its entries stay there when the batch ends, for the set's owner
// to flush.
FileSyncBatch::FileSyncBatch(SyncSet& into) {
  if (fileSyncPending) return;
  set_ = &into;
  fileSyncPending = set_;
}

// Must run on the thread that opened the batch, as the pointer cleared here is thread-local.
FileSyncBatch::~FileSyncBatch() {
  if (!set_) return;
  fileSyncPending = nullptr;
  if (owns_set_) (void)own_.Flush();
}

// For a nested batch or a caller's set this does nothing and reports success, so Ok is no proof
// that data reached the device.
Result<> FileSyncBatch::Flush() {
  if (!owns_set_) return Ok();
  return own_.Flush();
}

Result<> File::Chmod(unsigned mode) {
  if (RetryEINTR([&] { return ::fchmod(fd_, static_cast<mode_t>(mode)); }) < 0) {
    return Fail(OSErr("chmod", path_, errno));
  }
  return Ok();
}

Result<FileInfo> File::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) < 0) return Fail(OSErr("fstat", path_, errno));
  return InfoOf(st);
}

// fd_ is cleared before closing so that the destructor cannot close the number again, by when it
// may belong to another file. A second Close is a harmless Ok.
Result<> File::Close() {
  if (fd_ < 0) return Ok();
  const int fd = fd_;
  fd_ = -1;
  // close is not retried on EINTR: the descriptor is gone either way on Linux.
  if (::close(fd) < 0 && errno != EINTR) return Fail(OSErr("close", path_, errno));
  return Ok();
}

// O_EXCL makes open fail with EEXIST when the name is taken, and only that error leads to another
// number. Errors show the pattern, such as "a-*.tmp", rather than the last name tried.
Result<File> CreateTemp(const std::filesystem::path& dir, std::string_view prefix, std::string_view suffix) {
  const std::filesystem::path base = dir.empty() ? std::filesystem::path(".") : dir;
  for (int attempt = 0; attempt < 10000; ++attempt) {
    std::string name = std::string(prefix) + std::to_string(RandomNumber()) + std::string(suffix);
    std::filesystem::path p = base / name;
    const int fd = RetryEINTR([&] { return ::open(p.c_str(), O_RDWR | O_CREAT | O_EXCL | O_CLOEXEC, 0600); });
    if (fd >= 0) return File(fd, p.string());
    if (errno != EEXIST) return Fail(OSErr("open", base / (std::string(prefix) + "*" + std::string(suffix)), errno));
  }
  return Fail(OSErr("open", base / (std::string(prefix) + "*" + std::string(suffix)), EEXIST));
}

Result<File> OpenTruncate(const std::filesystem::path& path, unsigned mode) {
  const int fd = RetryEINTR(
      [&] { return ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, static_cast<mode_t>(mode)); });
  if (fd < 0) return Fail(OSErr("open", path, errno));
  return File(fd, path.string());
}

// With O_APPEND the system moves to the current end before each write, even if the file has grown
// since it was opened.
Result<File> OpenAppend(const std::filesystem::path& path, unsigned mode, bool create) {
  const int flags = O_WRONLY | O_APPEND | O_CLOEXEC | (create ? O_CREAT : 0);
  const int fd = RetryEINTR([&] { return ::open(path.c_str(), flags, static_cast<mode_t>(mode)); });
  if (fd < 0) return Fail(OSErr("open", path, errno));
  return File(fd, path.string());
}

Result<std::string> ReadFileLimit(const std::filesystem::path& path, size_t max_bytes) {
  QM_ASSIGN_OR_RETURN(Reader r, OpenRead(path));
  return r.ReadAt(0, max_bytes);
}

Reader::~Reader() {
  if (fd_ >= 0) ::close(fd_);
}

Reader::Reader(Reader&& other) noexcept : fd_(other.fd_), path_(std::move(other.path_)) { other.fd_ = -1; }

Reader& Reader::operator=(Reader&& other) noexcept {
  if (this != &other) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = other.fd_;
    path_ = std::move(other.path_);
    other.fd_ = -1;
  }
  return *this;
}

Result<int64_t> Reader::Size() const {
  struct stat st {};
  if (::fstat(fd_, &st) < 0) return Fail(OSErr("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

Result<std::string> Reader::ReadAt(int64_t offset, size_t n) const {
  // Room for what the file holds now and a byte to see its end, read into
  // straight: one copy, each page touched once. A file that grows meanwhile
  // is read on in larger rooms.
  constexpr size_t kPiece = size_t{64} << 10;
  constexpr size_t kLargeRead = size_t{4} << 20;
  // The first guess for files whose size tells nothing or that end at or before offset.
  size_t want = std::min(n, kPiece);
  struct stat st {};
  if (::fstat(fd_, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > offset) {
    // For a 100-byte file read from 0 with n = 4096, want is 101: one pread brings 100 bytes, the
    // next returns 0 and marks the end, with no second allocation.
    want = std::min(n, static_cast<size_t>(st.st_size - offset) + 1);
  }
  std::string out;
  int err = 0;
  bool at_end = false;
  while (!at_end && err == 0 && out.size() < n) {
    const size_t from = out.size();
    // Keeps the first from bytes and hands over the rest without filling it first. The length
    // returned becomes the string's size, so it must count only bytes really read. Errors leave
    // through err because the callback cannot return from ReadAt.
    out.resize_and_overwrite(want, [&](char* p, size_t size) {
      size_t have = from;
      if (size - from >= kLargeRead) platform::AdviseLargePages(p + from, size - from);
      while (have < size) {
        const ssize_t got =
            ::pread(fd_, p + have, size - have, static_cast<off_t>(offset + static_cast<int64_t>(have)));
        if (got < 0) {
          if (errno == EINTR) continue;
          err = errno;
          break;
        }
        if (got == 0) {
          at_end = true;
          break;
        }
        have += static_cast<size_t>(got);
      }
      return have;
    });
    // The room doubles, growing by at least 64 KiB and never past n: with n = 1 MiB and no known
    // size it goes 64, 128, 256, 512, 1024 KiB.
    want = out.size() + std::min(n - out.size(), std::max(out.size(), kPiece));
  }
  // Bytes read before the error are discarded.
  if (err != 0) return Fail(OSErr("read", path_, err));
  return out;
}

Result<Reader> OpenRead(const std::filesystem::path& path) {
  const int fd = RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(OSErr("open", path, errno));
  return Reader(fd, path.string());
}

Result<> Truncate(const std::filesystem::path& path, int64_t size) {
  if (RetryEINTR([&] { return ::truncate(path.c_str(), static_cast<off_t>(size)); }) < 0) {
    return Fail(OSErr("truncate", path, errno));
  }
  return Ok();
}

// Null times tell utimensat to use the current time for both stamps.
Result<> TouchNow(const std::filesystem::path& path) {
  if (::utimensat(AT_FDCWD, path.c_str(), nullptr, 0) < 0) return Fail(OSErr("chtimes", path, errno));
  return Ok();
}

Result<std::string> ReadFile(const std::filesystem::path& path) { return ReadFileLimited(path, 0); }

Result<std::string> ReadFileLimited(const std::filesystem::path& path, int64_t max_bytes) {
  const int fd = RetryEINTR([&] { return ::open(path.c_str(), O_RDONLY | O_CLOEXEC); });
  if (fd < 0) return Fail(OSErr("open", path, errno));
  std::string out;
  struct stat st {};
  // The size only serves to reserve memory; the loop below reads to the real end. A file already
  // over the cap reserves nothing, since it is about to be refused.
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0 && (max_bytes <= 0 || st.st_size <= max_bytes)) {
    out.reserve(static_cast<size_t>(st.st_size));
  }
  char buf[65536];
  while (true) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because close may change errno.
      const int err = errno;
      ::close(fd);
      return Fail(OSErr("read", path, err));
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
    // Checked after each piece, so at most one buffer beyond the cap is held. A file of exactly
    // max_bytes passes.
    if (max_bytes > 0 && static_cast<int64_t>(out.size()) > max_bytes) {
      ::close(fd);
      return Failf("read {}: file exceeds {} bytes", path.string(), max_bytes);
    }
  }
  ::close(fd);
  return out;
}

Result<FileInfo> Stat(const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) < 0) return Fail(OSErr("stat", path, errno));
  return InfoOf(st);
}

Result<FileInfo> Lstat(const std::filesystem::path& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) < 0) return Fail(OSErr("lstat", path, errno));
  return InfoOf(st);
}

// ENOTDIR counts too: when a parent is a plain file, nothing can exist below it. Errors of another
// type give false.
bool IsNotExist(const Error& err) {
  const auto* os = As<platform::OSError>(err);
  return os && (os->code == ENOENT || os->code == ENOTDIR);
}

Result<> MkdirAll(const std::filesystem::path& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSErr("mkdir", dir, ENOTDIR));
  }
  const std::filesystem::path parent = dir.parent_path();
  // Parents come first: for "a/b/c" with only "a" present, "a/b" is made and then "a/b/c". The
  // root is its own parent, so the comparison stops the recursion. With a trailing slash, "a/b/"
  // has the parent "a/b", which is made here, and the mkdir below then meets EEXIST and accepts
  // it.
  if (!parent.empty() && parent != dir) QM_TRY(MkdirAll(parent, mode));
  if (::mkdir(dir.c_str(), static_cast<mode_t>(mode)) < 0) {
    const int err = errno;
    // Another writer may have made it meanwhile.
    if (err == EEXIST && ::stat(dir.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) return Ok();
    return Fail(OSErr("mkdir", dir, err));
  }
  // mkdir applies the umask; the folders we create get the mode asked for.
  if (::chmod(dir.c_str(), static_cast<mode_t>(mode)) < 0) return Fail(OSErr("chmod", dir, errno));
  return Ok();
}

Result<> Chmod(const std::filesystem::path& path, unsigned mode) {
  if (::chmod(path.c_str(), static_cast<mode_t>(mode)) < 0) return Fail(OSErr("chmod", path, errno));
  return Ok();
}

Result<> Rename(const std::filesystem::path& from, const std::filesystem::path& to) {
  if (::rename(from.c_str(), to.c_str()) < 0) {
    return Fail(platform::NewOSError("rename", from.string() + " " + to.string(), errno));
  }
  return Ok();
}

// EXDEV is what rename and link give when the two paths lie on different file systems.
bool IsCrossDevice(const Error& err) {
  const auto* os = As<platform::OSError>(err);
  return os && os->code == EXDEV;
}

Result<> Link(const std::filesystem::path& oldname, const std::filesystem::path& newname) {
  if (::link(oldname.c_str(), newname.c_str()) < 0) {
    return Fail(platform::NewOSError("link", oldname.string() + " " + newname.string(), errno));
  }
  return Ok();
}

Result<> Remove(const std::filesystem::path& path) {
  if (::unlink(path.c_str()) < 0) {
    const int err = errno;
    // unlink refuses folders with one of these two codes, depending on the system, so rmdir is
    // tried next; it removes only empty folders. If that fails as well, the error reported is the
    // one from unlink.
    if (err == EISDIR || err == EPERM) {
      if (::rmdir(path.c_str()) == 0) return Ok();
    }
    return Fail(OSErr("remove", path, err));
  }
  return Ok();
}

namespace {

// The folders the thread's open batch has noted, in order; null without one.
thread_local std::vector<std::filesystem::path>* dirSyncPending = nullptr;

// fsync needs a descriptor, and a folder can be opened only for reading. O_DIRECTORY makes the
// open fail for anything else.
Result<> syncDirNow(const std::filesystem::path& d) {
  noteSync(d.string());
  const int fd = RetryEINTR([&] { return ::open(d.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); });
  if (fd < 0) return Fail(OSErr("open", d, errno));
  const int rc = RetryEINTR([&] { return ::fsync(fd); });
  const int err = errno;
  ::close(fd);
  if (rc < 0) return Fail(OSErr("sync", d, err));
  return Ok();
}

}  // namespace

// An open file sync batch takes precedence over a folder batch, so folders are then flushed
// together with the files. Normalising makes "a/./b" and "a/b" one entry.
Result<> SyncDir(const std::filesystem::path& dir) {
  std::filesystem::path d = dir.empty() ? std::filesystem::path(".") : dir;
  if (fileSyncPending) {
    fileSyncPending->keepDir(d.lexically_normal());
    return Ok();
  }
  if (dirSyncPending) {
    d = d.lexically_normal();
    if (std::find(dirSyncPending->begin(), dirSyncPending->end(), d) == dirSyncPending->end())
      dirSyncPending->push_back(std::move(d));
    return Ok();
  }
  return syncDirNow(d);
}

// Only the outermost batch on a thread owns the list; inner ones add to it and flush nothing.
DirSyncBatch::DirSyncBatch() {
  if (dirSyncPending) return;
  dirSyncPending = new std::vector<std::filesystem::path>();
  owner_ = true;
}

// The flush comes before the delete because it reads the list. Its error is lost here.
DirSyncBatch::~DirSyncBatch() {
  if (!owner_) return;
  (void)Flush();
  delete dirSyncPending;
  dirSyncPending = nullptr;
}

Result<> DirSyncBatch::Flush() {
  if (!owner_ || !dirSyncPending) return Ok();
  std::vector<std::filesystem::path> dirs;
  // Emptying the list first means the destructor does not sync the same folders again after an
  // explicit flush.
  dirs.swap(*dirSyncPending);
  Result<> first = Ok();
  for (const auto& d : dirs) {
    if (auto r = syncDirNow(d); !r && first) first = std::move(r);
  }
  return first;
}

Result<std::string> Getwd() {
  // With a null buffer and size 0 the C library allocates the result, so it has to be freed here.
  char* wd = ::getcwd(nullptr, 0);
  if (!wd) return Fail(platform::NewOSError("getwd", "", errno));
  std::string out(wd);
  std::free(wd);
  return out;
}

Result<std::filesystem::path> EvalSymlinks(const std::filesystem::path& path) {
  // realpath also allocates its result and returns null when any part of the path is missing.
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (!resolved) return Fail(OSErr("lstat", path, errno));
  std::filesystem::path out(resolved);
  std::free(resolved);
  return out;
}

}  // namespace qm::fileutil::osfile
