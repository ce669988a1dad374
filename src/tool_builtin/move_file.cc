// move_file: one regular file moved or renamed inside the writable area,
// never over another file (the rename itself refuses an existing target),
// across volumes by copy and delete.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "path/path.h"
#include "platform/oserror.h"
#include "platform/random.h"
#include "platform/rename.h"
#include "text/printf.h"
#include "tool_builtin/write_file.h"

namespace qm::tool::builtin {

namespace {

using platform::NewOSError;

Error statError(const std::string& p, int code) {
  return text::GoErrorf("stat %s: %w", p, NewOSError("stat", p, code));
}

Error moveError(const std::string& src, const std::string& dst, const Error& cause) {
  return text::GoErrorf("move %s to %s: %w", src, dst, cause);
}

// mkdir -p with mode 0755 for every folder it makes.
Result<> makeParents(const std::string& dir) {
  // stat follows symbolic links, so a link to a folder counts as a folder.
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(NewOSError("mkdir", dir, ENOTDIR));
  }
  const std::string parent = path::Dir(dir, path::PathStyle::Posix);
  // Goes up until a folder exists, then creates on the way back: for w/deep/er with only w
  // present, deep is made before er. The comparison with dir stops the recursion where a path is
  // its own parent.
  if (!parent.empty() && parent != dir) QM_TRY(makeParents(parent));
  // EEXIST is accepted because someone else may have made the folder since the stat above.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(NewOSError("mkdir", dir, errno));
  (void)::chmod(dir.c_str(), 0755);
  return Ok();
}

// Across volumes: a new file with the source's bytes and permission bits,
// then the source removed; on any failure the file exists once, at the source.
Result<> copyRegularFileAndRemoveSource(const std::string& src, const std::string& dst) {
  struct stat st {};
  if (::stat(src.c_str(), &st) != 0) return Fail(NewOSError("stat", src, errno));
  if (!S_ISREG(st.st_mode)) return Fail(Error::New("cross-filesystem fallback only supports regular files"));
  const int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(NewOSError("open", src, errno));
  // Keeps the set-id and sticky bits along with the permissions.
  const mode_t mode = st.st_mode & 07777;
  // O_EXCL makes an existing target fail with EEXIST, which Execute reports as an existing
  // destination. undo is not used here, since that file is not ours to delete.
  const int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
  if (out < 0) {
    // Saved first, because close may overwrite errno.
    const int err = errno;
    ::close(in);
    return Fail(NewOSError("open", dst, err));
  }
  // Removes the partial copy. It may run only after the exclusive open has succeeded, when dst is
  // known to be the file made here.
  auto undo = [&](Error e) {
    (void)::unlink(dst.c_str());
    return Fail(std::move(e));
  };
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(in, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      const int err = errno;
      ::close(in);
      ::close(out);
      return undo(NewOSError("read", src, err));
    }
    if (n == 0) break;
    // write may accept fewer bytes than asked, so the loop continues from off until the whole
    // block is out.
    for (ssize_t off = 0; off < n;) {
      const ssize_t w = ::write(out, buf + off, static_cast<size_t>(n - off));
      if (w < 0) {
        if (errno == EINTR) continue;
        const int err = errno;
        ::close(in);
        ::close(out);
        return undo(NewOSError("write", dst, err));
      }
      off += w;
    }
  }
  (void)::fchmod(out, mode);  // the bits as they were, whatever the umask
  // Both results count, because a delayed write error may show up only here, and the source must
  // still exist when it does.
  if (::fsync(out) != 0 || ::close(out) != 0) {
    const int err = errno;
    ::close(in);
    return undo(NewOSError("close", dst, err));
  }
  if (::close(in) != 0) return undo(NewOSError("close", src, errno));
  // The last step. If the source can't be removed, the copy is deleted instead, so that two files
  // don't remain.
  if (::unlink(src.c_str()) != 0) return undo(NewOSError("remove", src, errno));
  return Ok();
}

// The destination is another name of the source: rename(2) between two links
// of one file does nothing, so the move goes through a free temporary name.
Result<> renameSameFileDestination(const std::string& src, const std::string& dst) {
  const std::string dir = path::Dir(src, path::PathStyle::Posix);
  std::string tmp;
  for (int attempt = 0;; ++attempt) {
    uint8_t r[4] = {};
    QM_TRY(platform::CryptoRandom(r));
    // Joins four random bytes into one number, high byte first, and keeps at most nine digits:
    // bytes 0, 0, 1, 2 give 258 and the name .quillmot-move-258. The name lies in the source's
    // folder, so the rename stays on one volume.
    const uint32_t n = (uint32_t{r[0]} << 24) | (uint32_t{r[1]} << 16) | (uint32_t{r[2]} << 8) | r[3];
    tmp = dir + "/.quillmot-move-" + std::to_string(n % 1000000000);
    // The exclusive create proves the name is free; the empty file is then removed to make room
    // for the rename.
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd >= 0) {
      if (::close(fd) != 0) {
        const int err = errno;
        (void)::unlink(tmp.c_str());
        return Fail(NewOSError("close", tmp, err));
      }
      if (::unlink(tmp.c_str()) != 0) return Fail(NewOSError("remove", tmp, errno));
      break;
    }
    // Only a taken name is worth another try. Attempts count from 0, so the loop gives up at the
    // 102nd collision.
    if (errno != EEXIST || attempt > 100) return Fail(NewOSError("open", tmp, errno));
  }
  // From here the file is missing at src, so each later failure goes through restore.
  QM_TRY(platform::Rename(src, tmp));
  // Returns the original cause if the file is back at src, or both errors if that rename fails
  // too.
  auto restore = [&](const Error& cause) -> Error {
    auto back = platform::Rename(tmp, src);
    if (back) return cause;
    return text::GoErrorf("%w; restore %s: %w", cause, src, back.error());
  };
  // The content survives, because tmp is still a link to it. ENOENT is fine: where names ignore
  // case, a.txt and A.txt are one entry, which the rename above has already taken away.
  if (::unlink(dst.c_str()) != 0 && errno != ENOENT) return Fail(restore(NewOSError("remove", dst, errno)));
  // Refuses to replace even here, as another process may have taken the name after the unlink.
  if (auto r = platform::RenameNoReplace(tmp, dst); !r) return Fail(restore(r.error()));
  return Ok();
}

}  // namespace

std::string MoveFileTool::Description() const {
  return "Move or rename a file from source_path to destination_path. Creates the destination parent directory as "
         "needed. Use instead of shell mv, Move-Item, or ren for file moves so workspace confinement and file-edit "
         "permissions apply.";
}

std::string MoveFileTool::Schema() const {
  return R"js({"type":"object","properties":{"source_path":{"type":"string","description":"Existing file path to move"},"destination_path":{"type":"string","description":"Destination file path; must not already exist"}},"required":["source_path","destination_path"]})js";
}

Result<std::string> MoveFileTool::Execute(const Context& ctx, std::string_view args) {
  std::string srcArg, dstArg;
  auto a = ArgReader::Parse(args, "moveFileArgs");
  if (!a) return Fail(invalidArgs(a.error()));
  // Both fields are read before either result is looked at; if both are bad, the source's error is
  // returned.
  for (auto res : {a->Str("source_path", srcArg), a->Str("destination_path", dstArg)}) {
    if (!res) return Fail(invalidArgs(res.error()));
  }
  if (srcArg.empty()) return Fail(Error::New("source_path is required"));
  if (dstArg.empty()) return Fail(Error::New("destination_path is required"));
  const std::string src = resolveWritePath(b_, srcArg);
  const std::string dst = resolveWritePath(b_, dstArg);
  // The source needs write permission as well, since a move removes it there.
  QM_TRY(confineWrite(ctx, b_.confine, src));
  QM_TRY(confineWrite(ctx, b_.confine, dst));

  // A file readers may not see is not carried somewhere they may.
  if (confineRead(b_.forbidRoots, src)) return Fail(text::GoErrorf("stat %s: %w", src, notExistError("stat", src)));
  struct stat sst {};
  if (::stat(src.c_str(), &sst) != 0) return Fail(statError(src, errno));
  if (S_ISDIR(sst.st_mode)) return Fail(text::GoErrorf("%s is a directory; move_file only moves files", src));
  // Compares the cleaned spellings, so c.txt and ./c.txt are the same place. It comes after the
  // stat, so a missing file is reported as missing even when both paths agree.
  if (path::Clean(src, path::PathStyle::Posix) == path::Clean(dst, path::PathStyle::Posix)) {
    return text::Sprintf("%s is already at %s; no changes made", src, dst);
  }
  bool sameFile = false;
  struct stat dstat {};
  if (::stat(dst.c_str(), &dstat) == 0) {
    // Device and inode together identify a file. If either differs, the destination is something
    // else and the move is refused, also when it is a folder.
    if (dstat.st_dev != sst.st_dev || dstat.st_ino != sst.st_ino) {
      return Fail(text::GoErrorf("destination %s already exists", dst));
    }
    sameFile = true;
  } else if (errno != ENOENT) {
    return Fail(statError(dst, errno));
  }
  // Folders are made after the checks above, so a move refused there leaves no new ones behind.
  const std::string parent = path::Dir(dst, path::PathStyle::Posix);
  if (!parent.empty() && parent != ".") {
    if (auto m = makeParents(parent); !m) return Fail(text::GoErrorf("mkdir %s: %w", parent, m.error()));
  }
  const std::string moved = text::Sprintf("moved %s to %s", src, dst);
  if (sameFile) {
    if (auto r = renameSameFileDestination(src, dst); !r) return Fail(moveError(src, dst, r.error()));
    return moved;
  }
  // The check and the rename are one step here, which covers a destination that appears after the
  // stat above.
  auto r = platform::RenameNoReplace(src, dst);
  if (r) return moved;
  // Created by someone else since the check: never replaced.
  if (platform::IsExist(r.error())) return Fail(text::GoErrorf("destination %s already exists", dst));
  if (platform::IsCrossDevice(r.error())) {
    if (auto c = copyRegularFileAndRemoveSource(src, dst); !c) {
      // The copy can also find the destination newly created, and gives the same message as the
      // direct rename.
      if (platform::IsExist(c.error())) return Fail(text::GoErrorf("destination %s already exists", dst));
      return Fail(moveError(src, dst, c.error()));
    }
    return moved;
  }
  return Fail(moveError(src, dst, r.error()));
}

}  // namespace qm::tool::builtin
