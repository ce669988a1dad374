// The Linux shell of the identity repair: the process identity is the
// program name and window class "Quillmot"; shortcuts are .desktop entries
// whose Exec program is the target and whose StartupWMClass is the identity.
// The install root, the user's desktop folder and the applications folder
// of $XDG_DATA_HOME stand for the install root, the desktop and the Start
// menu; taskbar pins have no folder of their own here.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "appidentity/appidentity.h"
#include "appidentity/desktop_entry.h"
#include "fileutil/atomic.h"
#include "platform/env.h"
#include "platform/program_identity.h"

namespace qm::appidentity {

namespace {

namespace fs = std::filesystem;

// One entry held in memory with its text, its parsed keys and its file mode. The text is kept
// whole because a new identity means writing the entire file again, not a single line.
class desktopEntryShortcut final : public loadedShortcut {
 public:
  desktopEntryShortcut(std::string path, std::string text, DesktopEntry e, unsigned mode)
      : path_(std::move(path)), text_(std::move(text)), entry_(std::move(e)), mode_(mode) {}
  Result<std::string> targetPath() override { return entry_.Target; }
  Result<std::string> appUserModelID() override { return entry_.WindowClass; }
  Result<> setAppUserModelID(std::string_view id) override {
    std::string next = WithWindowClass(text_, id);
    // The write comes before the members change, so after a failed save the object still describes
    // the entry as it was loaded.
    QM_TRY(fileutil::AtomicWriteFile(path_, next, mode_));
    text_ = std::move(next);
    entry_.WindowClass = std::string(id);
    return Ok();
  }

 private:
  std::string path_;
  std::string text_;
  DesktopEntry entry_;
  // Permission bits taken at load and handed to the atomic write together with the new text.
  unsigned mode_;
};

std::string homeDir() { return platform::Getenv("HOME"); }

class posixShell final : public Shell {
 public:
  PathStyle style() const override { return PathStyle::Posix; }
  std::string shortcutName() const override { return "Quillmot.desktop"; }
  std::string shortcutExtension() const override { return ".desktop"; }
  // Names are compared with case under the Posix style, so a file "quillmot" in the root is not
  // one of these.
  std::vector<std::string> rootExecutables() const override { return {"quillmot-launcher", "Quillmot", "quillmot-desktop"}; }
  std::string desktopExecutable() const override { return "quillmot-desktop"; }

  // A non-empty XDG variable wins and HOME is asked only after it: XDG_DATA_HOME=/d gives
  // /d/applications. With neither set, the desktop and programs places are errors, which
  // shortcutCandidates records before it goes on.
  Result<std::string> knownFolder(Place p) override {
    switch (p) {
      case Place::Desktop: {
        if (std::string d = platform::Getenv("XDG_DESKTOP_DIR"); !d.empty()) return d;
        const std::string home = homeDir();
        if (home.empty()) return Failf("desktop folder: HOME is not set");
        return home + "/Desktop";
      }
      case Place::Programs: {
        if (std::string d = platform::Getenv("XDG_DATA_HOME"); !d.empty()) return d + "/applications";
        const std::string home = homeDir();
        if (home.empty()) return Failf("applications folder: HOME is not set");
        return home + "/.local/share/applications";
      }
      case Place::TaskbarPins:
        // Empty without an error, so shortcutCandidates skips the listing of pins.
        return std::string();
    }
    return std::string();
  }

  Result<std::vector<DirEntry>> list(const std::string& dir, bool& missing) override {
    std::vector<DirEntry> out;
    std::error_code ec;
    fs::directory_iterator it(dir, ec);
    // A path that turns out to be a plain file, or runs through one, counts as missing too;
    // inspect treats ENOTDIR the same way.
    if (ec == std::errc::no_such_file_or_directory || ec == std::errc::not_a_directory) {
      missing = true;
      return out;
    }
    if (ec) return Failf("list {}: {}", dir, ec.message());
    for (; it != fs::directory_iterator(); it.increment(ec)) {
      if (ec) return Failf("list {}: {}", dir, ec.message());
      // is_directory follows links, so a link to a folder is marked as a folder and does not
      // become a candidate.
      out.push_back({it->path().filename().string(), it->is_directory(ec)});
    }
    return out;
  }

  Result<EntryKind> inspect(const std::string& path) override {
    struct stat st{};
    // lstat looks at the link itself, so a symlinked entry is Other and the repair passes over it.
    if (::lstat(path.c_str(), &st) != 0) {
      if (errno == ENOENT || errno == ENOTDIR) return EntryKind::Missing;
      return Failf("inspect {}: {}", path, std::strerror(errno));
    }
    return S_ISREG(st.st_mode) ? EntryKind::Regular : EntryKind::Other;
  }

  // Device and inode are compared together, since inode numbers repeat across file systems. If
  // either path cannot be read by stat, the answer is false.
  bool sameFile(const std::string& a, const std::string& b) override {
    struct stat sa{}, sb{};
    if (::stat(a.c_str(), &sa) != 0 || ::stat(b.c_str(), &sb) != 0) return false;
    return sa.st_dev == sb.st_dev && sa.st_ino == sb.st_ino;
  }

  // Opens the file without following a link at its last element, reads the text up to the size
  // limit and parses it. The descriptor is closed before the size error and the parse, so neither
  // return leaves it open; a later save goes by path.
  Result<std::unique_ptr<loadedShortcut>> loadShortcut(const std::string& path) override {
    // Opened for writing as well: a shortcut that cannot be saved fails here.
    const int fd = ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0) return Failf("load shortcut: open {}: {}", path, std::strerror(errno));
    struct stat st{};
    std::string text;
    bool tooBig = false;
    // Refuses by the reported size before reading anything. The check inside the loop covers a
    // file that grows meanwhile or whose size could not be had.
    if (::fstat(fd, &st) == 0 && static_cast<size_t>(st.st_size) > kMaxDesktopEntry) tooBig = true;
    char buf[8192];
    while (!tooBig) {
      const ssize_t n = ::read(fd, buf, sizeof buf);
      // A read broken off by a signal is tried again instead of being taken for the end of the
      // file.
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      // Checked after each block, so the text runs past the limit by at most one buffer of 8192
      // bytes.
      tooBig = text.size() > kMaxDesktopEntry;
    }
    ::close(fd);
    if (tooBig) return Failf("load shortcut: {} is larger than {} bytes", path, kMaxDesktopEntry);
    QM_ASSIGN_OR_RETURN(DesktopEntry e, ParseDesktopEntry(text));
    return std::unique_ptr<loadedShortcut>(
        std::make_unique<desktopEntryShortcut>(path, std::move(text), std::move(e), st.st_mode & 07777));
  }

  // Desktop environments watch their entry folders: the rename is the notice.
  void notifyShortcutChanged(const std::string&) override {}

  // The thread needs no preparation here; the empty function makes RepairOwnedShortcuts skip the
  // undo.
  Result<std::function<void()>> initialize() override { return std::function<void()>(); }
};

}  // namespace

std::unique_ptr<Shell> SystemShell() { return std::make_unique<posixShell>(); }

// Uses the same constant that the repair writes into StartupWMClass, so the process and its
// entries carry the same text.
Error ApplyToCurrentProcess() { return platform::SetProgramIdentity(kAppUserModelID); }

}  // namespace qm::appidentity
