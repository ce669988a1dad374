/*
 * Gives file access by relative path below one held folder descriptor, so a lookup that climbs out
 * or follows a link out fails with ErrLeavesRoot. Lookups go through openBeneath, which lets the
 * kernel confine the path with openat2 or, where that call does not exist, walks it one component
 * at a time and takes no link. Operations that change a name first get its parent folder from
 * openParent and then act on the last component alone. Reads of whole files meet in readOpened,
 * which checks type, link count and size on the opened descriptor. The free functions at the end
 * wrap a short-lived root around a path, or open the path without confinement.
 */
#include "platform/confined_root.h"

#include <dirent.h>
#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <filesystem>

#include <fmt/format.h>

#include "platform/oserror.h"

namespace qm::platform {

// These sentinels travel as the cause under a message that names the file, so callers tell
// refusals apart with Is and not by text.
const Error ErrFileTooLarge = Error::Sentinel("file is too large");
const Error ErrNotRegularFile = Error::Sentinel("not a regular file");
const Error ErrLeavesRoot = Error::Sentinel("leads out of its root");
const Error ErrOtherLinks = Error::Sentinel("has other links");

namespace {

std::atomic<int> kernelSupport{-1};  // -1 unknown, 0 no, 1 yes

// Shared by the stat calls here, so one entry yields equal fields whether it was examined by path
// or through an open file.
FileInfo infoOf(const struct stat& st) {
  FileInfo f;
  f.isDir = S_ISDIR(st.st_mode);
  f.isRegular = S_ISREG(st.st_mode);
  f.isSymlink = S_ISLNK(st.st_mode);
  f.size = static_cast<int64_t>(st.st_size);
  // Also right before 1970, as tv_nsec counts forward from tv_sec: -1 s and 999999999 ns give -1.
  f.modTimeNs = static_cast<int64_t>(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
  // The whole st_mode, kind-of-entry bits included; mask it before using it as permissions.
  f.mode = static_cast<unsigned>(st.st_mode);
  f.dev = static_cast<uint64_t>(st.st_dev);
  f.ino = static_cast<uint64_t>(st.st_ino);
  return f;
}

// readBelow and readFileBelow branch on the ErrLeavesRoot cause, so a refusal built without it
// would pass there as an ordinary failure.
Error escapes(std::string_view rel) {
  return Error::WithCause("openat " + std::string(rel) + ": path escapes from parent", ErrLeavesRoot);
}

// An empty path means the root itself; openat would answer an empty name with ENOENT.
std::string_view dotted(std::string_view rel) { return rel.empty() ? std::string_view(".") : rel; }

}  // namespace

// An inode number is unique only within its device, hence both. After a file is deleted its number
// may be given to another, so compare only while one of the two is known to exist.
bool SameFile(const FileInfo& a, const FileInfo& b) { return a.dev == b.dev && a.ino == b.ino; }

// Takes over the descriptor and closes it on destruction; whoever passes it in must not close it
// as well.
OpenedFile::OpenedFile(int fd) : fd_(fd) {}
OpenedFile::~OpenedFile() {
  if (fd_ >= 0) ::close(fd_);
}

Result<std::string> OpenedFile::ReadUpTo(size_t limit) {
  std::string out;
  QM_TRY(ReadUpToInto(out, limit));
  return out;
}

namespace {

// Room for what a read of up to limit bytes at fd's offset will likely get:
// the rest of a regular file and one byte to see its end, else a small start.
// A limit far above the file must not be taken up front: a large block freed
// again makes the allocator keep later freed memory instead of returning it.
size_t firstReadRoom(int fd, size_t limit) {
  // The start for pipes, devices and the like, whose size tells nothing about what a read will
  // bring.
  constexpr size_t kUnknown = 64 * 1024;
  struct stat st {};
  if (::fstat(fd, &st) == 0 && S_ISREG(st.st_mode)) {
    const off_t at = ::lseek(fd, 0, SEEK_CUR);
    const auto size = static_cast<uint64_t>(st.st_size);
    // At or past the end, or when the offset cannot be told, nothing is left. A 10-byte file read
    // from offset 4 has 6 left and gets room for 7: the first read brings 6, the next returns 0,
    // and the buffer never had to grow.
    const uint64_t left = at >= 0 && static_cast<uint64_t>(at) < size ? size - static_cast<uint64_t>(at) : 0;
    return static_cast<size_t>(std::min<uint64_t>(limit, left + 1));
  }
  return std::min(limit, kUnknown);
}

}  // namespace

// Replaces what out held. On success out has the bytes up to the end of the file or up to limit,
// and reaching limit is not an error, so a caller who must tell the two apart asks for one byte
// more than it accepts.
Result<> OpenedFile::ReadUpToInto(std::string& out, size_t limit) {
  // Room without zeroing it first: read fills it, and the size is cut to what came.
  auto room = [&out](size_t n) { out.resize_and_overwrite(n, [](char*, size_t k) { return k; }); };
  // Capacity that out already has is used up to limit, since it costs no allocation and saves
  // reads when a buffer is used again.
  room(std::max(firstReadRoom(fd_, limit), std::min(limit, out.capacity())));
  size_t got = 0;
  while (got < limit) {
    // Reached when the file gave more than its size promised. Files under /proc often report size
    // 0: room starts at 1, then goes to 4096, 8192 and on, capped at limit. The bytes already read
    // survive the resize.
    if (got == out.size()) room(std::min(limit, std::max<size_t>(out.size() * 2, 4096)));
    ssize_t n = ::read(fd_, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      // The buffer may still hold bytes that no read has filled, so none of it is handed out.
      out.clear();
      return Fail(NewOSError("read", "", errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  // Cuts off the unfilled tail; bytes past got have no defined value.
  out.resize(got);
  return Ok();
}

// A write may take only part of the data, so it goes on with the rest. On failure the part already
// written stays in the file.
Result<> OpenedFile::WriteAll(std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd_, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(NewOSError("write", "", errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Result<> OpenedFile::Sync() {
  if (::fsync(fd_) != 0) return Fail(NewOSError("sync", "", errno));
  return Ok();
}

Result<FileInfo> OpenedFile::Stat() const {
  struct stat st {};
  if (::fstat(fd_, &st) != 0) return Fail(NewOSError("stat", "", errno));
  return infoOf(st);
}

// Asks the kernel once and remembers the answer. Threads that get here together may each probe,
// which does no harm as they store the same result.
bool ConfinedRootKernelSupport() {
  int k = kernelSupport.load();
  if (k >= 0) return k == 1;
  struct open_how how {};
  how.flags = O_PATH | O_CLOEXEC;
  how.resolve = RESOLVE_BENEATH;
  long fd = ::syscall(SYS_openat2, AT_FDCWD, ".", &how, sizeof how);
  // Only ENOSYS means the call is absent. Another error, such as a current folder that cannot be
  // opened, still shows that the kernel knows it.
  bool ok = fd >= 0 || errno != ENOSYS;
  if (fd >= 0) ::close(static_cast<int>(fd));
  kernelSupport.store(ok ? 1 : 0);
  return ok;
}

void SetConfinedRootKernelSupportForTest(bool on) { kernelSupport.store(on ? 1 : 0); }

// A link in dir itself is followed here. From then on the descriptor counts and not the name, so a
// folder renamed later stays the root; dir is kept for messages.
Result<std::shared_ptr<ConfinedRoot>> ConfinedRoot::Open(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewOSError("open", dir, errno));
  return std::shared_ptr<ConfinedRoot>(new ConfinedRoot(fd, dir, false));
}

// The strict flag makes openBeneath refuse links inside the path even when they stay below the
// root.
Result<std::shared_ptr<ConfinedRoot>> ConfinedRoot::OpenStrict(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return Fail(NewOSError("open", dir, errno));
  return std::shared_ptr<ConfinedRoot>(new ConfinedRoot(fd, dir, true));
}

ConfinedRoot::~ConfinedRoot() {
  if (fd_ >= 0) ::close(fd_);
}

// The caller owns the returned descriptor. With follow off, a final link is not followed: O_PATH
// yields the link itself, a plain open fails with ELOOP. The flags must not include O_CREAT,
// because no mode is passed on; CreateNew goes through openParent for that.
Result<int> ConfinedRoot::openBeneath(std::string_view rel_in, int flags, bool follow) const {
  std::string rel(dotted(rel_in));
  if (rel.starts_with("/")) return Fail(escapes(rel));
  if (rel == ".") {
    int fd = ::openat(fd_, ".", flags | O_CLOEXEC);
    if (fd < 0) return Fail(NewOSError("openat", rel, errno));
    return fd;
  }
  // Both ways keep the path below the root, but the walk is stricter: it refuses "a/../b" and
  // links that stay inside, which the kernel lookup accepts in a root that is not strict.
  if (ConfinedRootKernelSupport()) {
    struct open_how how {};
    how.flags = static_cast<uint64_t>(flags | O_CLOEXEC | (follow ? 0 : O_NOFOLLOW));
    // RESOLVE_BENEATH also refuses absolute links, wherever they point; readFileBelow has a second
    // attempt for those. Magic links, as in /proc/self/fd, would jump past the path lookup
    // altogether.
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS | (strict_ ? RESOLVE_NO_SYMLINKS : 0);
    long fd;
    do {
      // EAGAIN comes when a rename or mount elsewhere raced with a ".." in the path, so the kernel
      // could not vouch for the result; the lookup is simply repeated.
      fd = ::syscall(SYS_openat2, fd_, rel.c_str(), &how, sizeof how);
    } while (fd < 0 && (errno == EAGAIN || errno == EINTR));
    if (fd < 0) {
      // EXDEV is how the kernel reports that RESOLVE_BENEATH was broken.
      if (errno == EXDEV) return Fail(escapes(rel));
      return Fail(NewOSError("openat", rel, errno));
    }
    return static_cast<int>(fd);
  }
  // The component walk: every element must be a real entry, never a link.
  std::vector<std::string> parts;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    // Refused even where it would stay inside, as the walk keeps no way back to the parent.
    if (part == "..") return Fail(escapes(rel));
    // Empty and "." elements drop out: "a//b/./c" becomes a, b, c.
    if (!part.empty() && part != ".") parts.push_back(std::move(part));
    start = slash + 1;
  }
  // Paths such as "./" leave no component. The call with "." returns from the branch above, so
  // this goes one level deep.
  if (parts.empty()) return openBeneath(".", flags, follow);
  // A second descriptor for the root, since the loop closes each folder it leaves and fd_ must
  // stay open.
  int cur = ::openat(fd_, ".", O_PATH | O_DIRECTORY | O_CLOEXEC);
  if (cur < 0) return Fail(NewOSError("openat", rel, errno));
  for (size_t i = 0; i + 1 < parts.size(); ++i) {
    int next = ::openat(cur, parts[i].c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    // Saved before close, which may overwrite errno. The same is done after the other system calls
    // below.
    int e = errno;
    ::close(cur);
    if (next < 0) return Fail(NewOSError("openat", rel, e));
    cur = next;
  }
  // O_NOFOLLOW stands whatever follow says: the walk cannot check where a link leads.
  int fd = ::openat(cur, parts.back().c_str(), flags | O_NOFOLLOW | O_CLOEXEC);
  int e = errno;
  // O_PATH with O_NOFOLLOW succeeds on a link and returns the link itself. A caller that asked to
  // follow would take it for the target, so it gets ELOOP, as a plain open would give.
  if (fd >= 0 && (flags & O_PATH) && follow) {
    struct stat st {};
    if (::fstat(fd, &st) == 0 && S_ISLNK(st.st_mode)) {
      ::close(fd);
      fd = -1;
      e = ELOOP;
    }
  }
  ::close(cur);
  if (fd < 0) return Fail(NewOSError("openat", rel, e));
  return fd;
}

// Splits off the last component: "a/b/" gives the folder "a" and the name "b", and "b" alone gives
// the root and "b". The caller must close the descriptor and use the name only relative to it,
// without following a link there.
Result<std::pair<int, std::string>> ConfinedRoot::openParent(std::string_view rel_in) const {
  std::string rel(dotted(rel_in));
  while (rel.size() > 1 && rel.back() == '/') rel.pop_back();
  const size_t slash = rel.rfind('/');
  std::string dir = slash == std::string::npos ? "." : rel.substr(0, slash);
  std::string base = slash == std::string::npos ? rel : rel.substr(slash + 1);
  // These name a folder already passed, not an entry in the parent, so there is nothing to create,
  // rename or remove by that name.
  if (base.empty() || base == "." || base == "..") return Fail(escapes(rel));
  // With follow off, a parent that is itself a link is refused, even one that points inside the
  // root.
  auto fd = openBeneath(dir, O_PATH | O_DIRECTORY, false);
  if (!fd) return Fail(fd.error());
  return std::pair{*fd, std::move(base)};
}

Result<std::shared_ptr<OpenedFile>> ConfinedRoot::CreateNew(std::string_view rel, unsigned mode) const {
  auto parent = openParent(rel);
  if (!parent) return Fail(parent.error());
  // O_EXCL makes an existing name fail with EEXIST, a dangling link included, so the file returned
  // is new. The process umask still narrows mode.
  int fd = ::openat(parent->first, parent->second.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                    static_cast<mode_t>(mode));
  int e = errno;
  ::close(parent->first);
  if (fd < 0) return Fail(NewOSError("open", std::string(rel), e));
  return std::make_shared<OpenedFile>(fd);
}

// Builds the path from the top, one folder at a time: "a/b/c" checks or makes "a", "a/b", then
// "a/b/c". Folders that exist keep their mode, and those made before a failure are left in place.
Result<> ConfinedRoot::MkdirAll(std::string_view rel_in, unsigned mode) const {
  std::string rel(dotted(rel_in));
  if (rel == ".") return Ok();
  std::string built;
  size_t start = 0;
  while (start <= rel.size()) {
    size_t slash = rel.find('/', start);
    if (slash == std::string::npos) slash = rel.size();
    std::string part = rel.substr(start, slash - start);
    start = slash + 1;
    if (part.empty() || part == ".") continue;
    if (part == "..") return Fail(escapes(rel));
    built += built.empty() ? part : "/" + part;
    auto info = Lstat(built);
    if (info) {
      // Lstat does not follow, so a link to a folder ends here with ENOTDIR too.
      if (!info->isDir) return Fail(NewOSError("mkdir", built, ENOTDIR));
      continue;
    }
    auto parent = openParent(built);
    if (!parent) return Fail(parent.error());
    int rc = ::mkdirat(parent->first, parent->second.c_str(), static_cast<mode_t>(mode));
    int e = errno;
    ::close(parent->first);
    // EEXIST means someone else made the entry after the Lstat above.
    if (rc != 0 && e != EEXIST) return Fail(NewOSError("mkdir", built, e));
  }
  return Ok();
}

// Both names resolve below this root. An existing target file is replaced in one step, and a link
// at either name is moved or replaced itself, not what it points to.
Result<> ConfinedRoot::Rename(std::string_view from, std::string_view to) const {
  auto src = openParent(from);
  if (!src) return Fail(src.error());
  auto dst = openParent(to);
  if (!dst) {
    ::close(src->first);
    return Fail(dst.error());
  }
  int rc = ::renameat(src->first, src->second.c_str(), dst->first, dst->second.c_str());
  int e = errno;
  ::close(src->first);
  ::close(dst->first);
  if (rc != 0) return Fail(NewOSError("rename", std::string(from) + " " + std::string(to), e));
  return Ok();
}

Result<> ConfinedRoot::Remove(std::string_view rel) const {
  auto parent = openParent(rel);
  if (!parent) return Fail(parent.error());
  // Without AT_REMOVEDIR this removes files and links but no folder, and for a link only the link.
  int rc = ::unlinkat(parent->first, parent->second.c_str(), 0);
  int e = errno;
  ::close(parent->first);
  if (rc != 0) return Fail(NewOSError("remove", std::string(rel), e));
  return Ok();
}

Result<> ConfinedRoot::Chmod(std::string_view rel, unsigned mode) const {
  auto parent = openParent(rel);
  if (!parent) return Fail(parent.error());
  // Without following: a final link is refused (EOPNOTSUPP), never changed through.
  int rc = ::fchmodat(parent->first, parent->second.c_str(), static_cast<mode_t>(mode), AT_SYMLINK_NOFOLLOW);
  int e = errno;
  ::close(parent->first);
  if (rc != 0) return Fail(NewOSError("chmod", std::string(rel), e));
  return Ok();
}

Result<FileInfo> ConfinedRoot::Lstat(std::string_view rel) const {
  // O_PATH needs no read permission on the entry and does not open a device or wait on a pipe.
  auto fd = openBeneath(rel, O_PATH, false);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  int rc = ::fstat(*fd, &st);
  int e = errno;
  ::close(*fd);
  if (rc != 0) return Fail(NewOSError("stat", std::string(rel), e));
  return infoOf(st);
}

Result<FileInfo> ConfinedRoot::Stat(std::string_view rel) const {
  // A link that stays below the root is followed by the kernel lookup; a strict root and the
  // component walk fail with ELOOP instead.
  auto fd = openBeneath(rel, O_PATH, true);
  if (!fd) return Fail(fd.error());
  struct stat st {};
  int rc = ::fstat(*fd, &st);
  int e = errno;
  ::close(*fd);
  if (rc != 0) return Fail(NewOSError("stat", std::string(rel), e));
  return infoOf(st);
}

Result<std::shared_ptr<OpenedFile>> ConfinedRoot::OpenFile(std::string_view rel, bool follow) const {
  // O_NONBLOCK keeps the open from waiting for a writer on a named pipe. The kind of file is not
  // checked and the flag stays set, so callers check Stat themselves.
  auto fd = openBeneath(rel, O_RDONLY | O_NONBLOCK, follow);
  if (!fd) return Fail(fd.error());
  return std::make_shared<OpenedFile>(*fd);
}

namespace {

// For messages only; the lookup itself uses rel. A root "/" gives "/a", not "//a".
std::string joinedName(const std::string& root, std::string_view rel) {
  if (rel.empty() || rel == ".") return root;
  if (root.empty()) return std::string(rel);
  return root.ends_with('/') ? root + std::string(rel) : root + "/" + std::string(rel);
}

// The refusal of one file, keeping the sentinel for callers that branch on it.
Error refusal(const Error& kind, std::string message) { return Error::WithCause(std::move(message), kind); }

// Takes fd: a regular file of at most limit bytes, else the refusal naming file.
Result<std::string> readOpened(int fd, const std::string& file, size_t limit, bool sole = false) {
  // Owns fd from here, so every return below closes it. The checks look at this descriptor and not
  // at the path, so they describe the very file that is read.
  OpenedFile f(fd);
  struct stat st {};
  if (::fstat(f.fd(), &st) != 0) return Fail(NewOSError("stat", file, errno));
  if (!S_ISREG(st.st_mode)) return Fail(refusal(ErrNotRegularFile, fmt::format("{} is not a regular file", file)));
  // Another hard link means the same content is reachable under a name that may lie outside the
  // folder, which path confinement cannot notice.
  if (sole && st.st_nlink > 1) return Fail(refusal(ErrOtherLinks, fmt::format("{} has other links", file)));
  // A regular file never blocks; clear the flag so reads behave as usual.
  ::fcntl(f.fd(), F_SETFL, ::fcntl(f.fd(), F_GETFL) & ~O_NONBLOCK);
  // Refuses by size before any memory is taken for the content.
  if (static_cast<uint64_t>(st.st_size) > limit) {
    return Fail(refusal(ErrFileTooLarge, fmt::format("{} is larger than {} bytes", file, limit)));
  }
  // One byte past the limit tells a file that grew since the stat.
  auto data = f.ReadUpTo(limit + 1);
  // The error from the read knows no path, so it is rebuilt with the file's name and the same
  // code.
  if (!data) return Fail(NewOSError("read", file, As<OSError>(data.error()) ? As<OSError>(data.error())->code : EIO));
  // With a limit of 100, a file that grew from 80 to 150 bytes is read up to 101 and refused, not
  // cut short.
  if (data->size() > limit) {
    return Fail(refusal(ErrFileTooLarge, fmt::format("{} is larger than {} bytes", file, limit)));
  }
  return data;
}

}  // namespace

Result<std::string> ConfinedRoot::ReadFile(std::string_view rel, size_t limit) const {
  return readBelow(rel, limit, false);
}

Result<std::string> ConfinedRoot::ReadSoleFile(std::string_view rel, size_t limit) const {
  return readBelow(rel, limit, true);
}

Result<std::string> ConfinedRoot::readBelow(std::string_view rel, size_t limit, bool sole) const {
  const std::string file = joinedName(name_, rel);
  auto fd = openBeneath(rel, O_RDONLY | O_NONBLOCK | O_NOCTTY, true);
  if (!fd) {
    const auto* os = As<OSError>(fd.error());
    if (Is(fd.error(), ErrLeavesRoot)) {
      return Fail(refusal(ErrLeavesRoot, fmt::format("{} leads out of {}", file, name_)));
    }
    // ELOOP comes from a link in a strict root, a final link in the component walk, or a chain of
    // links without end.
    if (os && os->code == ELOOP) return Fail(refusal(ErrLeavesRoot, fmt::format("{} is a link", file)));
    return Fail(fd.error());
  }
  return readOpened(*fd, file, limit, sole);
}

// Unconfined: links are followed wherever they lead, so this suits paths the caller has chosen
// itself.
Result<std::string> ReadRegularFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(NewOSError("open", path, errno));
  return readOpened(fd, path, limit);
}

Result<std::string> ReadSoleRegularFile(const std::string& path, size_t limit) {
  int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
  if (fd < 0) return Fail(NewOSError("open", path, errno));
  return readOpened(fd, path, limit, true);
}

// ENOTDIR counts as well: when "a" is a file, "a/b" cannot exist.
bool IsMissing(const Error& err) {
  const auto* os = As<OSError>(err);
  return os && (os->code == ENOENT || os->code == ENOTDIR);
}

namespace {

// Compares the paths as text first, then reads through a confined root, since the text says
// nothing about links.
Result<std::string> readFileBelow(const std::string& root, const std::string& path, size_t limit, bool sole) {
  const std::filesystem::path r = std::filesystem::path(root).lexically_normal();
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  // Below "/r", the path "/r/a/../b" gives "b", while "/x" gives "../x" and is refused. The result
  // is empty when one path is absolute and the other relative, which is refused too.
  const std::filesystem::path rel = p.lexically_relative(r);
  if (rel.empty() || rel.is_absolute() || *rel.begin() == "..") {
    return Fail(refusal(ErrLeavesRoot, fmt::format("{} leads out of {}", path, root)));
  }
  auto handle = ConfinedRoot::Open(root);
  if (!handle) return Fail(handle.error());
  const ConfinedRoot& below = **handle;
  auto read = [&](const std::string& r) { return sole ? below.ReadSoleFile(r, limit) : below.ReadFile(r, limit); };
  auto data = read(rel.generic_string());
  // Only a refusal for leaving the root gets the second attempt; a missing or oversized file is
  // final.
  if (data || !Is(data.error(), ErrLeavesRoot)) return data;
  // The confined lookup refuses every absolute link, also one whose target
  // lies inside the root. Resolved, such a path is read again below the root,
  // still confined: a link swapped in meanwhile is refused all the same.
  std::error_code ec;
  // The root is resolved too, for otherwise a root reached through a link would not be a prefix of
  // the resolved path. With "/r/a" an absolute link to "/r/b", the second read asks for "b".
  const auto realRoot = std::filesystem::canonical(root, ec);
  if (ec) return data;
  const auto real = std::filesystem::canonical(p, ec);
  if (ec) return data;
  const auto realRel = real.lexically_relative(realRoot);
  if (realRel.empty() || realRel.is_absolute() || *realRel.begin() == "..") return data;
  auto again = read(realRel.generic_string());
  // The first refusal is returned because it names the path as asked for, not the resolved one.
  if (!again && Is(again.error(), ErrLeavesRoot)) return data;
  return again;
}

}  // namespace

Result<std::string> ReadFileBelow(const std::string& root, const std::string& path, size_t limit) {
  return readFileBelow(root, path, limit, false);
}

Result<std::string> ReadSoleFileBelow(const std::string& root, const std::string& path, size_t limit) {
  return readFileBelow(root, path, limit, true);
}

// The file's own folder serves as the root, so a relative link to a neighbour is read while one
// that leaves the folder is refused.
Result<std::string> ReadNamedFile(const std::string& path, size_t limit) {
  const std::filesystem::path p = std::filesystem::path(path).lexically_normal();
  std::string dir = p.parent_path().string();
  if (dir.empty()) dir = ".";
  auto handle = ConfinedRoot::Open(dir);
  if (!handle) return Fail(handle.error());
  auto data = (*handle)->ReadFile(p.filename().string(), limit);
  if (!data && Is(data.error(), ErrLeavesRoot)) {
    return Fail(refusal(ErrLeavesRoot, fmt::format("{} is a link out of its folder", path)));
  }
  return data;
}

Result<std::vector<DirEntry>> ConfinedRoot::ReadDir(std::string_view rel) const {
  auto fd = openBeneath(rel, O_RDONLY | O_DIRECTORY, true);
  if (!fd) return Fail(fd.error());
  // On success the stream owns the descriptor and closedir closes it; it is closed by hand only
  // when this fails.
  DIR* d = ::fdopendir(*fd);
  if (!d) {
    int e = errno;
    ::close(*fd);
    return Fail(NewOSError("readdir", std::string(rel), e));
  }
  std::vector<DirEntry> out;
  // readdir returns null both at the end and on failure, and only errno tells them apart. It is
  // cleared again after each entry because the calls in the loop may set it.
  errno = 0;
  while (struct dirent* de = ::readdir(d)) {
    std::string_view name(de->d_name);
    if (name == "." || name == "..") continue;
    DirEntry entry;
    entry.name = std::string(name);
    unsigned char type = de->d_type;
    // Some file systems do not report the kind, so it is looked up without following a link. An
    // entry that vanished meanwhile, like a socket or device, is listed with all three flags
    // false.
    if (type == DT_UNKNOWN) {
      struct stat st {};
      if (::fstatat(::dirfd(d), de->d_name, &st, AT_SYMLINK_NOFOLLOW) == 0) {
        type = S_ISDIR(st.st_mode) ? DT_DIR : S_ISREG(st.st_mode) ? DT_REG : S_ISLNK(st.st_mode) ? DT_LNK : DT_UNKNOWN;
      }
    }
    entry.isDir = type == DT_DIR;
    entry.isRegular = type == DT_REG;
    entry.isSymlink = type == DT_LNK;
    out.push_back(std::move(entry));
    errno = 0;
  }
  int e = errno;
  ::closedir(d);
  // A listing that broke off is dropped whole, so a caller does not take part of a folder for all
  // of it.
  if (e != 0) return Fail(NewOSError("readdir", std::string(rel), e));
  return out;
}

}  // namespace qm::platform
