// Plugin archives: zip files and GitHub tarballs, unpacked into a fresh
// private folder. Both are outside input: every entry name is checked
// before anything is written, links and special files are never created,
// and counts, sizes and the expansion ratio are enforced while writing.
#include <archive.h>
#include <archive_entry.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>

#include "installsource/internal.h"
#include "path/path.h"
#include "pluginpkg/package.h"
#include "text/printf.h"
#include "text/strings.h"

namespace qm::installsource {

namespace fs = std::filesystem;

namespace {

// Frees the reader on each return path. It has to outlive the entry readers, which keep only the
// bare pointer.
struct archiveCloser {
  struct archive* a;
  ~archiveCloser() {
    if (a) archive_read_free(a);
  }
};

// libarchive may have no text to give, and a std::string must not be built from a null pointer.
// The text is copied because it belongs to the archive.
std::string archiveError(struct archive* a) {
  const char* m = archive_error_string(a);
  return m && *m ? std::string(m) : std::string("unknown archive error");
}

std::string baseName(std::string_view p) { return fs::path(std::string(p)).filename().string(); }

// The parent folders of a file inside dest; never through a link, since
// extraction creates none and dest is fresh.
Result<> makeParents(const std::string& dest, std::string_view rel, std::string_view shown) {
  // For "a/b/c.txt" this creates a/b below dest; a name without a slash needs no folder.
  const size_t slash = rel.rfind('/');
  if (slash == std::string_view::npos) return Ok();
  std::error_code ec;
  fs::create_directories(fs::path(dest) / std::string(rel.substr(0, slash)), ec);
  if (ec) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("create %s: %s", shown, ec.message())));
  return Ok();
}

// Counts bytes against the archive's own size: beyond the floor, what a
// small archive may expand to is bounded by its size.
Result<> checkRatio(int64_t written, int64_t packed, std::string_view what) {
  // Up to the floor no ratio applies, so small archives that compress well pass. The division is
  // whole-number: 2999 bytes from 1000 count as 2 times. A packed size of 0 is taken as 1 to avoid
  // dividing by zero.
  if (written > kArchiveRatioFloor && written / std::max<int64_t>(packed, 1) >= kMaxArchiveRatio)
    return Fail(newErr(ErrSourceNotReadable,
                       text::Sprintf("%s expands more than %d times its compressed size", what, kMaxArchiveRatio)));
  return Ok();
}

}  // namespace

// Turns an entry name into a relative path with "/" separators, or nothing if it could leave the
// folder. "a\b/./../c" gives a/c: the dot is skipped and ".." takes b away. "../x" fails because
// there is nothing to take away, and "a/.." because nothing is left. A colon is refused anywhere,
// which covers drive letters.
std::optional<std::string> localArchivePath(std::string_view name) {
  std::string p(name);
  std::replace(p.begin(), p.end(), '\\', '/');
  if (p.empty() || p.front() == '/' || p.find(':') != std::string::npos) return std::nullopt;
  std::vector<std::string> parts;
  for (std::string_view seg : text::Split(p, "/")) {
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      if (parts.empty()) return std::nullopt;
      parts.pop_back();
      continue;
    }
    // Windows device names are refused as any part of the path, not just as the last one.
    if (pluginpkg::reservedDeviceName(seg)) return std::nullopt;
    parts.emplace_back(seg);
  }
  if (parts.empty()) return std::nullopt;
  return text::Join(parts, "/");
}

// Judges by the extension, in any case, and by being a regular file; the content is not read. A
// link to such a file counts, since stat follows it.
bool looksLikeZip(const std::string& path) {
  if (text::ToLowerASCII(fs::path(path).extension().string()) != ".zip") return false;
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// Writes one entry's data and returns its size; the zip and the tarball code both use it. On
// failure a partly written file may remain, so the caller must discard the folder.
Result<int64_t> writeTarEntry(const std::string& target, const archiveReader& read, unsigned perm) {
  const std::string name = baseName(target);
  // Only the owner's execute bit is taken from the archive: 04775 becomes 0755 and 0664 becomes
  // 0644, so set-user-ID and group write bits never come through.
  const mode_t mode = (perm & 0100) ? 0755 : 0644;
  // O_NOFOLLOW makes the open fail if the last part of the path is a link. O_TRUNC lets a repeated
  // entry replace the earlier one completely.
  const int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("write %s: %s", name, std::strerror(errno))));
  struct fdCloser {
    int fd;
    ~fdCloser() { ::close(fd); }
  } closeFD{fd};
  // An existing file keeps its mode through O_TRUNC: set ours.
  (void)::fchmod(fd, mode);
  int64_t total = 0;
  char buf[64 * 1024];
  while (total <= kMaxArchiveFileBytes) {
    // Asks for at most one byte beyond the limit, which is enough to prove a file too large. With
    // a limit of 100 and a buffer of 64, the reads are 64 and 37, and 101 is refused. A file of
    // exactly 100 bytes gets one more read, which returns 0 and ends the loop.
    const size_t want = static_cast<size_t>(std::min<int64_t>(sizeof buf, kMaxArchiveFileBytes + 1 - total));
    auto n = read(buf, want);
    if (!n) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("write %s: %s", name, n.error().Message())));
    if (*n == 0) break;
    // A write may take only part of the data or be interrupted by a signal, so it goes on from the
    // offset reached.
    for (size_t off = 0; off < *n;) {
      const ssize_t w = ::write(fd, buf + off, *n - off);
      if (w < 0) {
        if (errno == EINTR) continue;
        return Fail(newErr(ErrSourceNotReadable, text::Sprintf("write %s: %s", name, std::strerror(errno))));
      }
      off += static_cast<size_t>(w);
    }
    total += static_cast<int64_t>(*n);
  }
  if (total > kMaxArchiveFileBytes)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("%s is larger than %d bytes", name, kMaxArchiveFileBytes)));
  return total;
}

namespace {

// Reads from whichever entry's header was read last, so a reader must be used up before the next
// header is fetched. A result of 0 marks the end of the entry.
archiveReader entryReader(struct archive* a) {
  return [a](char* buf, size_t n) -> Result<size_t> {
    const la_ssize_t got = archive_read_data(a, buf, n);
    if (got < 0) return Fail(Error::New(archiveError(a)));
    return static_cast<size_t>(got);
  };
}

// Uses lstat, so a link to a folder does not count as one.
bool isArchiveFolder(const std::string& p) {
  struct stat st {};
  return ::lstat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace

// Unpacks into a new temporary folder and hands it over with a cleanup function, which the caller
// must run when done. On failure the folder is removed here.
Result<unpackedTree> unpackPluginZip(const std::string& path) {
  const std::string shown = baseName(path);
  struct archive* a = archive_read_new();
  archiveCloser closer{a};
  archive_read_support_format_zip(a);
  if (archive_read_open_filename(a, path.c_str(), 64 * 1024) != ARCHIVE_OK)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("read %s: %s", shown, archiveError(a))));
  struct stat st {};
  // If the size cannot be read it counts as 0, which gives the strictest ratio check.
  const int64_t packed = ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;

  std::string tmpl = (fs::temp_directory_path() / "quillmot-plugin-zip-XXXXXX").string();
  // mkdtemp replaces the X letters in place and creates the folder for this user alone.
  if (!::mkdtemp(tmpl.data())) return Fail(Error::New(text::Sprintf("mkdtemp: %s", std::strerror(errno))));
  const std::string dir = tmpl;
  // Holds its own copy of the path, because it is also returned as the cleanup and then outlives
  // this function.
  auto removeDir = [dir] {
    std::error_code ec;
    fs::remove_all(dir, ec);
  };
  struct guard {
    std::function<void()> f;
    ~guard() {
      if (f) f();
    }
  } onFailure{removeDir};

  int files = 0;
  int64_t total = 0;
  std::string top;
  bool singleTop = true;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    // A warning still yields a usable entry; other results end the unpacking.
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("read %s: %s", shown, archiveError(a))));
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    // Folders are made as files need them; links, devices and FIFOs are never made.
    if (archive_entry_filetype(e) != AE_IFREG || archive_entry_hardlink(e) != nullptr) continue;
    auto rel = localArchivePath(name);
    if (!rel) return Fail(newErr(ErrKindMismatch, text::Sprintf("zip entry %q escapes the extraction directory", name)));
    // Counted before writing, so the first file over the limit is never created. Skipped entries
    // do not count.
    if (++files > kMaxArchiveFiles)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("zip holds more than %d files", kMaxArchiveFiles)));
    const size_t slash = rel->find('/');
    const std::string first = rel->substr(0, slash);
    if (files == 1) top = first;
    // Finds out whether everything lies in one top folder. "p/a" and "p/b/c" do, so the root
    // becomes p; "p/a" and "q/b" do not. A file at the top level also rules it out, since the root
    // could otherwise be that file.
    if (slash == std::string::npos || first != top) singleTop = false;
    const std::string target = dir + "/" + *rel;
    QM_TRY(makeParents(dir, *rel, fs::path(*rel).parent_path().string()));
    // With "a/b" followed by a file "a", the target is already a folder and cannot be opened for
    // writing.
    if (isArchiveFolder(target)) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("read %s: names a folder", name)));
    QM_ASSIGN_OR_RETURN(int64_t n, writeTarEntry(target, entryReader(a), archive_entry_perm(e)));
    total += n;
    if (total > kMaxArchiveTotalBytes)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("zip expands past %d bytes", kMaxArchiveTotalBytes)));
    QM_TRY(checkRatio(total, packed, "zip"));
  }
  // A zip that holds only folders or links counts as empty too.
  if (files == 0) return Fail(newErr(ErrSourceNotReadable, "zip is empty"));
  // From here the folder belongs to the caller, so the guard must no longer remove it.
  onFailure.f = nullptr;
  unpackedTree out;
  out.root = singleTop ? dir + "/" + top : dir;
  out.cleanup = removeDir;
  return out;
}

// Unpacks into dest without the archive's top folder and returns that folder's name. For
// "repo-1/src/a.c" it writes src/a.c below dest and returns "repo-1". On failure dest keeps what
// was written so far, and clearing it is left to the caller.
Result<std::string> unpackTarball(std::string_view gz, const std::string& dest) {
  // Checks the two gzip marker bytes first, because libarchive would also read a tar that is not
  // compressed. The casts matter where char is signed: 0x8b would otherwise be negative and never
  // match.
  if (gz.size() < 2 || static_cast<unsigned char>(gz[0]) != 0x1f || static_cast<unsigned char>(gz[1]) != 0x8b)
    return Fail(newErr(ErrSourceNotReadable, "tarball is not gzip data: gzip: invalid header"));
  struct archive* a = archive_read_new();
  archiveCloser closer{a};
  archive_read_support_filter_gzip(a);
  archive_read_support_format_tar(a);
  if (archive_read_open_memory(a, gz.data(), gz.size()) != ARCHIVE_OK)
    return Fail(newErr(ErrSourceNotReadable, text::Sprintf("tarball is not gzip data: %s", archiveError(a))));
  std::string root;
  int files = 0;
  int64_t total = 0;
  for (;;) {
    struct archive_entry* e = nullptr;
    const int r = archive_read_next_header(a, &e);
    if (r == ARCHIVE_EOF) break;
    if (r != ARCHIVE_OK && r != ARCHIVE_WARN)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("read tarball: %s", archiveError(a))));
    const auto type = archive_entry_filetype(e);
    if ((type != AE_IFREG && type != AE_IFDIR) || archive_entry_hardlink(e) != nullptr) continue;
    const char* raw = archive_entry_pathname(e);
    const std::string name = raw ? raw : "";
    const std::string cleaned = path::Clean(name, path::PathStyle::Posix);
    // The first file or folder entry sets the top folder, and all later ones must lie in it.
    if (root.empty()) {
      root = cleaned.substr(0, cleaned.find('/'));
      if (root.empty() || root == "." || root == ".." || root == "/")
        return Fail(newErr(ErrKindMismatch, text::Sprintf("tarball entry %q escapes the extraction directory", name)));
    }
    if (cleaned == root) continue;
    // The slash is part of the comparison, so with the root "repo-1" an entry "repo-10/x" is
    // refused.
    if (!cleaned.starts_with(root + "/"))
      return Fail(newErr(ErrKindMismatch, text::Sprintf("tarball entry %q escapes the archive root %q", name, root)));
    const std::string restRaw = cleaned.substr(root.size() + 1);
    // The rest is checked again for what the cleaning above does not look for, such as
    // backslashes, colons and device names.
    auto rest = localArchivePath(restRaw);
    if (!rest)
      return Fail(newErr(ErrKindMismatch, text::Sprintf("tarball entry %q escapes the extraction directory", name)));
    const std::string target = dest + "/" + *rest;
    // Folder entries are created here, so empty folders survive, unlike in a zip.
    if (type == AE_IFDIR) {
      std::error_code ec;
      fs::create_directories(target, ec);
      if (ec) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("create %s: %s", *rest, ec.message())));
      continue;
    }
    if (++files > kMaxArchiveFiles)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("tarball holds more than %d files", kMaxArchiveFiles)));
    QM_TRY(makeParents(dest, *rest, fs::path(*rest).parent_path().string()));
    if (isArchiveFolder(target)) return Fail(newErr(ErrSourceNotReadable, text::Sprintf("read tarball: %q names a folder", name)));
    QM_ASSIGN_OR_RETURN(int64_t n, writeTarEntry(target, entryReader(a), archive_entry_perm(e)));
    total += n;
    // Checked after each entry; the limit per file bounds how far the total can run over before
    // this stops it.
    if (total > kMaxArchiveTotalBytes)
      return Fail(newErr(ErrSourceNotReadable, text::Sprintf("tarball expands past %d bytes", kMaxArchiveTotalBytes)));
    QM_TRY(checkRatio(total, static_cast<int64_t>(gz.size()), "tarball"));
  }
  // An archive with only its top folder is not empty by this test: it gives the name and writes
  // nothing.
  if (root.empty()) return Fail(newErr(ErrSourceNotReadable, "tarball is empty"));
  return root;
}

}  // namespace qm::installsource
