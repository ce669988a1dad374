// Pasted attachments: files and images saved below the workspace's
// ".quillmot/attachments" under generated names, and the check every read of
// an attachment goes through.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <filesystem>

#include "base/ascii.h"
#include "control/refs/refs.h"
#include "fmt/format.h"
#include "path/path.h"
#include "platform/oserror.h"
#include "platform/pathstat.h"
#include "text/printf.h"
#include "text/strings.h"
#include "visionimage/visionimage.h"

namespace qm::control {
namespace {

// 25 * 1024 * 1024 bytes.
constexpr size_t kMaxAttachmentBytes = 26'214'400;
// 10 * 1024 * 1024 bytes.
constexpr size_t kMaxPastedImageBytes = 10'485'760;
constexpr int kNameAttempts = 1000;

// Shared by all threads of the process and starting again from zero with each run, so the time in
// the name keeps runs apart.
std::atomic<uint64_t> attachmentCounter{0};

std::string attachmentDirOf(const std::string& root) { return root + "/.quillmot/attachments"; }

// Takes a dot and 1 to 12 lower-case ASCII letters or digits, so ".pdf" passes while "." and
// ".PDF" fail. Callers lower the case first.
bool extensionOK(std::string_view ext) {
  if (ext.size() < 2 || ext.size() > 13 || ext[0] != '.') return false;
  for (char c : ext.substr(1))
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) return false;
  return true;
}

// A folder that must be a real one: no link, not a file.
Error requireRealFolder(const std::string& p, bool create) {
  // Lstat looks at the entry itself; Stat would follow a link and report the folder behind it as a
  // real one.
  auto st = platform::LstatPath(p);
  if (!st) {
    if (!create) return platform::NewOSError("lstat", p, ENOENT);
    std::error_code ec;
    std::filesystem::create_directories(p, ec);
    if (ec) return platform::NewOSError("mkdir", p, ec.value());
    // Looked at once more after the creation, since something else may have put a link or a file
    // there between the first look and the mkdir.
    auto again = platform::LstatPath(p);
    if (!again) return platform::NewOSError("lstat", p, ENOENT);
    if (again->isSymlink || !again->isDir) return Error::New("attachment directory is invalid");
    return Error();
  }
  if (st->isSymlink) return Error::New("attachment directory must not be a symlink");
  if (!st->isDir) return Error::New("attachment path exists but is not a directory");
  return Error();
}

}  // namespace

Error ensureAttachmentRootIn(const std::string& root) {
  // ".quillmot" is checked too: a link there would carry the folder, and
  // every read below it, out of the workspace.
  auto dot = platform::LstatPath(root + "/.quillmot");
  // A missing ".quillmot" is fine here: the next step creates it along with the folder below it.
  if (dot && dot->isSymlink) return Error::New("attachment directory must not be a symlink");
  return requireRealFolder(attachmentDirOf(root), true);
}

std::string attachmentPath(std::string_view ext) {
  // Counted up before use, so two calls in the same microsecond still get different names. With
  // micros 89 and n 7, a ".png" name ends in ".000089-000007.png".
  uint64_t n = ++attachmentCounter;
  auto now = std::chrono::system_clock::now();
  auto secs = std::chrono::system_clock::to_time_t(now);
  auto micros = std::chrono::duration_cast<std::chrono::microseconds>(now.time_since_epoch()).count() % 1000000;
  struct tm local {};
  localtime_r(&secs, &local);
  // tm_year counts from 1900 and tm_mon from 0. The widths are minimums: a counter above 999999
  // just makes the name longer.
  return fmt::format(".quillmot/attachments/clipboard-{:04}{:02}{:02}-{:02}{:02}{:02}.{:06}-{:06}{}",
                     local.tm_year + 1900, local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec,
                     micros, n, ext);
}

// (relative name, open descriptor).
Result<std::pair<std::string, int>> createAttachmentFileIn(const std::string& root, std::string_view ext) {
  for (int i = 0; i < kNameAttempts; ++i) {
    std::string name = attachmentPath(ext);
    std::string full = root + "/" + name;
    // O_EXCL makes the open fail when the name is taken, so an existing attachment is not
    // overwritten.
    int fd = ::open(full.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0644);
    // The caller owns the descriptor from here and must close it.
    if (fd >= 0) return std::pair{name, fd};
    // Just a taken name is worth another try, and the next round brings a new counter value. Any
    // other error would come back each time.
    if (errno == EEXIST) continue;
    return Fail(platform::NewOSError("open", full, errno));
  }
  return Fail(Error::New("create unique attachment path"));
}

// Writes the bytes whole or leaves no file behind: a failed write or close removes it again. An
// empty root means the current directory. The name returned is relative to the root, in the form
// that cleanAttachmentPath accepts.
Result<std::string> saveAttachmentBytesInRoot(std::string_view root_in, std::string_view ext, std::string_view bytes) {
  std::string root(text::TrimSpace(root_in));
  std::error_code ec;
  auto abs =
      std::filesystem::absolute(root.empty() ? std::filesystem::current_path(ec) : std::filesystem::path(root), ec);
  if (ec) return Fail(platform::NewOSError("abs", root, ec.value()));
  root = path::Clean(abs.string(), path::PathStyle::Posix);
  // Must come before the file is created: O_NOFOLLOW guards the last element alone, so the folders
  // above it are checked here.
  if (Error err = ensureAttachmentRootIn(root)) return Fail(err);
  auto created = createAttachmentFileIn(root, ext);
  if (!created) return Fail(created.error());
  auto [name, fd] = *created;
  std::string full = root + "/" + name;
  size_t written = 0;
  // write may take fewer bytes than asked, so the loop goes on from where it stopped.
  while (written < bytes.size()) {
    ssize_t n = ::write(fd, bytes.data() + written, bytes.size() - written);
    if (n < 0 && errno == EINTR) continue;
    // Zero is treated as a failure as well; otherwise the loop could spin without progress.
    if (n <= 0) {
      // The error is built first because close and unlink may change errno.
      Error err = n < 0 ? platform::NewOSError("write", full, errno) : Error::New("short write");
      ::close(fd);
      ::unlink(full.c_str());
      return Fail(err);
    }
    written += static_cast<size_t>(n);
  }
  // Some file systems report a failed write only at close, so this result counts too.
  if (::close(fd) != 0) {
    Error err = platform::NewOSError("close", full, errno);
    ::unlink(full.c_str());
    return Fail(err);
  }
  return name;
}

Result<std::string> SaveAttachmentBytesInRoot(std::string_view root, std::string_view file_name,
                                              std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxAttachmentBytes)
    return Fail(Error::New("attachment must be between 1 byte and 25 MB"));
  std::string ext;
  size_t sep = file_name.find_last_of("/\\");
  size_t dot = file_name.rfind('.');
  // The dot must follow the last separator: "dir.d/notes" has no extension, while "Report.PDF"
  // gives ".pdf". An odd or missing extension becomes ".bin".
  if (dot != std::string_view::npos && (sep == std::string_view::npos || dot > sep))
    ext = ascii::ToLower(file_name.substr(dot));
  if (!extensionOK(ext)) ext = ".bin";
  return saveAttachmentBytesInRoot(root, ext, bytes);
}

Result<std::string> SaveImageBytesInRoot(std::string_view root, std::string_view declared_mime,
                                         std::string_view bytes) {
  if (bytes.empty() || bytes.size() > kMaxPastedImageBytes)
    return Fail(Error::New("pasted image must be between 1 byte and 10 MB"));
  // The bytes decide the type and the saved extension. The declared type can only refuse: when it
  // is given and has no known extension, the image is turned away even if its bytes are fine.
  std::string detected = visionimage::DetectMime(bytes);
  if (detected.empty()) return Fail(Error::New("pasted data is not a supported image"));
  if (!text::TrimSpace(declared_mime).empty() && visionimage::Ext(declared_mime).empty())
    return Fail(text::GoErrorf("unsupported image type: %s", std::string(declared_mime)));
  return saveAttachmentBytesInRoot(root, visionimage::Ext(detected), bytes);
}

// Walks from base down to p and refuses a link at any step. base itself is not looked at, so the
// caller checks it first, as cleanAttachmentPath does through ensureAttachmentRootIn.
Error rejectSymlinkComponents(const std::string& p, const std::string& base) {
  auto rel = path::Rel(base, p, path::PathStyle::Posix);
  if (!rel) return rel.error();
  if (*rel == "." || *rel == ".." || rel->starts_with("../"))
    return Error::New("attachment path is outside .quillmot/attachments");
  std::string cur = base;
  size_t start = 0;
  // For "a/b.png" (7 characters) the rounds take "a" and then "b.png"; start is then 8 and the
  // loop ends.
  while (start <= rel->size()) {
    size_t slash = rel->find('/', start);
    if (slash == std::string::npos) slash = rel->size();
    std::string elem = rel->substr(start, slash - start);
    start = slash + 1;
    if (elem.empty() || elem == ".") continue;
    cur += "/" + elem;
    auto st = platform::LstatPath(cur);
    // Each element has to exist, so a path to a missing file fails here.
    if (!st) return platform::NewOSError("lstat", cur, ENOENT);
    if (st->isSymlink) return Error::New("attachment path must not contain symlinks");
  }
  return Error();
}

Result<std::string> cleanAttachmentPath(std::string_view root_in, std::string_view rel_in) {
  std::string rel(rel_in);
  // Done before the checks, so that a backslash path meets the same rules as one with slashes.
  for (char& c : rel)
    if (c == '\\') c = '/';
  if (path::IsAbs(rel, path::PathStyle::Posix)) return Fail(Error::New("attachment path must be relative"));
  // Cleaned before the prefix is compared: ".quillmot/attachments/../../x" becomes "x" and is
  // refused. The prefix ends in a slash, so the folder itself does not pass either.
  rel = path::Clean(rel, path::PathStyle::Posix);
  if (!rel.starts_with(".quillmot/attachments/"))
    return Fail(Error::New("attachment path is outside .quillmot/attachments"));
  std::string root(text::TrimSpace(root_in));
  if (root.empty()) root = ".";
  // As a side effect this creates the attachment folder when it is missing, even if the caller
  // just wants to read.
  if (Error err = ensureAttachmentRootIn(root)) return Fail(err);
  std::string full = root + "/" + rel;
  if (Error err = rejectSymlinkComponents(full, attachmentDirOf(root))) return Fail(err);
  return full;
}

}  // namespace qm::control
