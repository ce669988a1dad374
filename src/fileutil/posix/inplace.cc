/*
 * Implements in-place file changes on one descriptor held open from Open to Close. Calls
 * interrupted by a signal are repeated, and other failures become errors naming the operation and
 * the path.
 */
#include "fileutil/inplace.h"

#include <cerrno>
#include <utility>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "platform/oserror.h"

namespace qm::fileutil {

namespace {

Error OSErr(std::string op, const std::string& path, int err) { return platform::NewOSError(std::move(op), path, err); }

}  // namespace

Result<InPlaceFile> InPlaceFile::Open(const std::filesystem::path& path) {
  int fd;
  do {
    fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC);
  } while (fd < 0 && errno == EINTR);
  if (fd < 0) return Fail(OSErr("open", path.string(), errno));
  return InPlaceFile(fd, path.string());
}

Result<int64_t> InPlaceFile::Size() const {
  struct stat st {};
  if (::fstat(fd_.Get(), &st) < 0) return Fail(OSErr("stat", path_, errno));
  return static_cast<int64_t>(st.st_size);
}

// pwrite may take fewer bytes than asked: if 4 of 10 bytes go in at offset 100, the loop writes
// the other 6 at 104. A later failure leaves the bytes already written in place. Empty data writes
// nothing.
Result<> InPlaceFile::WriteAt(int64_t offset, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::pwrite(fd_.Get(), data.data(), data.size(), static_cast<off_t>(offset));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(OSErr("write", path_, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
    offset += n;
  }
  return Ok();
}

Result<> InPlaceFile::Truncate(int64_t size) {
  int rc;
  do {
    rc = ::ftruncate(fd_.Get(), static_cast<off_t>(size));
  } while (rc < 0 && errno == EINTR);
  if (rc < 0) return Fail(OSErr("truncate", path_, errno));
  return Ok();
}

Result<> InPlaceFile::Close() {
  // The error code comes back as the return value, 0 for success, so errno is not read here.
  if (const int e = fd_.Close(); e != 0) return Fail(OSErr("close", path_, e));
  return Ok();
}

}  // namespace qm::fileutil
