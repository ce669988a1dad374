/*
 * Replaces files by writing a temporary file in the target's folder and then moving it into place.
 * WriteTemp prepares the file and cleans up after its own failures; once it returns a name, the
 * caller must move or remove that file. Most writers go through MoveFile, which retries failed
 * renames and may fall back to CopyAcross, while the unsynced write renames once and the create
 * path links instead. Renames and retry waits pass through two process-wide hooks guarded by one
 * mutex, so tests can stand in for them.
 */
#include "fileutil/atomic.h"
#include "fileutil/atomic_staged.h"

#include <mutex>
#include <span>
#include <utility>

#include "base/context.h"
#include "fileutil/osfile.h"

namespace qm::fileutil {
namespace {

std::mutex seams_mu;
RenameFunc rename_seam;
SleepFunc sleep_seam;

// The hook is copied under the lock and called outside it, so a slow hook does not block other
// writers and one that installs seams itself does not deadlock on the mutex.
Result<> CallRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  RenameFunc f;
  {
    std::lock_guard lock(seams_mu);
    f = rename_seam;
  }
  return f ? f(from, to) : osfile::Rename(from, to);
}

void RetrySleep(Duration d) {
  SleepFunc f;
  {
    std::lock_guard lock(seams_mu);
    f = sleep_seam;
  }
  if (f) {
    f(d);
  } else {
    Sleep(Background(), d);
  }
}

// A bare name such as "notes.txt" has an empty parent, which stands for the current folder.
std::filesystem::path DirOf(const std::filesystem::path& path) {
  std::filesystem::path dir = path.parent_path();
  return dir.empty() ? std::filesystem::path(".") : dir;
}

// Folders made on the way are private unless the file itself is shared.
unsigned DirModeFor(unsigned mode) { return (mode & 0077) != 0 ? 0755 : 0700; }

// Writes data, given in pieces, to a new temporary file beside path and
// returns its name.
Result<std::filesystem::path> WriteTemp(const std::filesystem::path& path, std::span<const std::string_view> data,
                                        unsigned mode, bool sync = true) {
  // The temporary file shares the target's folder so that the final rename normally stays on one
  // volume.
  const std::filesystem::path dir = DirOf(path);
  // The folder is made only when the file cannot be: it almost always exists.
  auto created = osfile::CreateTemp(dir, ".atomic-", ".tmp");
  if (!created) {
    // The first failure is not examined, whatever its cause; if the second attempt fails too, that
    // error is reported. A file mode of 0600 gives new folders 0700, and 0644 gives 0755.
    if (auto r = osfile::MkdirAll(dir, DirModeFor(mode)); !r)
      return Fail(Wrap(r.error(), "create dir for {}", path.string()));
    created = osfile::CreateTemp(dir, ".atomic-", ".tmp");
  }
  if (!created) return Fail(Wrap(created.error(), "create tmp for {}", path.string()));
  osfile::File f = std::move(*created);
  const std::filesystem::path tmp = f.Path();
  // Each later step fails through here, so no temporary file is knowingly left behind once an
  // error is returned.
  auto fail = [&](Error err, std::string_view step) -> Result<std::filesystem::path> {
    (void)f.Close();
    (void)osfile::Remove(tmp);
    return Fail(Wrap(std::move(err), "{} tmp for {}", step, path.string()));
  };
  for (std::string_view piece : data) {
    if (auto r = f.WriteAll(piece); !r) return fail(r.error(), "write");
  }
  // The mode is set before the flush so that it is on the device with the data.
  if (auto r = f.Chmod(mode & 07777); !r) return fail(r.error(), "chmod");
  if (sync) {
    if (auto r = f.Sync(); !r) return fail(r.error(), "fsync");
  }
  if (auto r = f.Close(); !r) return fail(r.error(), "close");
  return tmp;
}

Result<std::filesystem::path> WriteTemp(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return WriteTemp(path, std::span<const std::string_view>(&data, 1), mode);
}

// Copies source over target when a rename cannot cross volumes. The copy
// goes to a temporary file beside the target first, so a crash mid-copy
// still leaves the old target whole; only when the target's folder itself
// cannot take a rename (the target is a mount of its own) is it written directly.
Result<> CopyAcross(const std::filesystem::path& source, const std::filesystem::path& target) {
  // Runs after a rename from source has failed as cross-device. The source is removed last, so a
  // failure before that leaves its content in place for the caller to deal with.
  QM_ASSIGN_OR_RETURN(osfile::FileInfo info, osfile::Stat(source));
  QM_ASSIGN_OR_RETURN(std::string data, osfile::ReadFile(source));
  // Just the permission bits carry over; set-user-ID, set-group-ID and sticky bits are dropped.
  const unsigned mode = info.mode & 0777;
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp, WriteTemp(target, data, mode));
  auto moved = CallRename(tmp, target);
  if (!moved) {
    (void)osfile::Remove(tmp);
    // Any other rename error leaves the target untouched. Writing in place is kept for the
    // cross-device case, where the target cannot be renamed over even from its own folder.
    if (!osfile::IsCrossDevice(moved.error())) return moved;
    QM_ASSIGN_OR_RETURN(osfile::File f, osfile::OpenTruncate(target, mode));
    QM_TRY(f.WriteAll(data));
    QM_TRY(f.Sync());
    QM_TRY(f.Close());
  }
  (void)osfile::Chmod(target, mode);
  (void)osfile::Remove(source);
  return Ok();
}

// Tries up to 13 renames: the first, then 12 retries after waits of 20, 40 and so on up to 240 ms,
// about 1.56 s in total. A cross-device error is not retried, since waiting would not change it.
Result<> MoveFile(const std::filesystem::path& source, const std::filesystem::path& target, bool allow_copy) {
  int retries = 0;
  while (true) {
    auto r = CallRename(source, target);
    if (r) return Ok();
    if (osfile::IsCrossDevice(r.error())) {
      if (!allow_copy) return r;
      // If the copy fails as well, the caller gets the original rename error and not the copy's.
      if (CopyAcross(source, target)) return Ok();
      return r;
    }
    if (retries >= kMoveRetries) return r;
    // With the source gone no retry can succeed. Lstat looks at the name itself, so a source that
    // is a dangling link still counts as present; any other Lstat error lets the retries go on.
    if (auto st = osfile::Lstat(source); !st && osfile::IsNotExist(st.error())) return r;
    ++retries;
    RetrySleep(kMoveRetryStep * retries);
  }
}

Result<> WriteAtomically(const std::filesystem::path& path, std::span<const std::string_view> data, unsigned mode,
                         bool ordinary) {
  // The flag ordinary decides two things: whether the move may copy across volumes, and whether
  // the folder flush is left out.
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp, WriteTemp(path, data, mode));
  if (auto r = MoveFile(tmp, path, ordinary); !r) {
    (void)osfile::Remove(tmp);
    return r;
  }
  // The rename changes the folder, not the file, so the file's own flush does not cover it. The
  // new content is already in place, so a failure here is not reported.
  if (!ordinary) (void)osfile::SyncDir(DirOf(path));  // best effort: some file systems refuse
  return Ok();
}

}  // namespace

Result<> AtomicWriteFileUnsynced(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp,
                      WriteTemp(path, std::span<const std::string_view>(&data, 1), mode, /*sync=*/false));
  // Calls the rename directly and not through MoveFile, so a busy target fails at once.
  if (auto r = CallRename(tmp, path); !r) {
    (void)osfile::Remove(tmp);
    return r;
  }
  return Ok();
}

Result<> AtomicWriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return WriteAtomically(path, std::span<const std::string_view>(&data, 1), mode, true);
}

Result<> AtomicWriteFileStrict(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  return WriteAtomically(path, std::span<const std::string_view>(&data, 1), mode, false);
}

Result<> AtomicWriteFileStrict(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               unsigned mode) {
  return WriteAtomically(path, pieces, mode, false);
}

Result<> AtomicOverwriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  // Renaming over a link would replace the link itself, so the file behind it becomes the target.
  // When the path cannot be resolved, for instance because nothing exists there yet, it is used as
  // given.
  std::filesystem::path target = path;
  if (auto resolved = osfile::EvalSymlinks(path)) target = std::move(*resolved);
  // An existing 0600 file stays 0600 even when the caller passes 0644; mode counts only when Stat
  // fails.
  if (auto info = osfile::Stat(target)) mode = info->mode & 0777;
  return AtomicWriteFile(target, data, mode);
}

Result<> AtomicCreateFile(const std::filesystem::path& path, std::string_view data, unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp, WriteTemp(path, data, mode));
  // A link fails when the name is taken, where a rename would replace the file, so no separate
  // existence check is needed and two creators cannot both win. The temporary name is dropped
  // either way; after success the content lives on under path.
  auto linked = osfile::Link(tmp, path);
  (void)osfile::Remove(tmp);
  if (!linked) return Fail(Wrap(linked.error(), "publish new file {}", path.string()));
  return Ok();
}

Result<StagedAtomicWrite> StagedAtomicWrite::Stage(const std::filesystem::path& path, std::string_view data,
                                                   unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp, WriteTemp(path, data, mode));
  return StagedAtomicWrite(path, std::move(tmp), false);
}

Result<StagedAtomicWrite> StagedAtomicWrite::StageOrdinary(const std::filesystem::path& path, std::string_view data,
                                                           unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::filesystem::path tmp, WriteTemp(path, data, mode));
  return StagedAtomicWrite(path, std::move(tmp), true);
}

// A moved-from path has no guaranteed value, so tmp_ is emptied explicitly. Otherwise the old
// object's destructor could remove the file the new one now owns.
StagedAtomicWrite::StagedAtomicWrite(StagedAtomicWrite&& other) noexcept
    : target_(std::move(other.target_)), tmp_(std::exchange(other.tmp_, {})), ordinary_(other.ordinary_) {}

StagedAtomicWrite& StagedAtomicWrite::operator=(StagedAtomicWrite&& other) noexcept {
  // On self-assignment, discard would delete the very file being kept.
  if (this != &other) {
    // A write still staged here is abandoned and its temporary file removed before the other one
    // is taken over.
    discard();
    target_ = std::move(other.target_);
    tmp_ = std::exchange(other.tmp_, {});
    ordinary_ = other.ordinary_;
  }
  return *this;
}

StagedAtomicWrite::~StagedAtomicWrite() { discard(); }

void StagedAtomicWrite::discard() {
  if (tmp_.empty()) return;
  (void)osfile::Remove(tmp_);
  tmp_.clear();
}

Result<> StagedAtomicWrite::Commit() {
  if (tmp_.empty()) return Fail(Error::New("commit " + target_.string() + ": nothing staged"));
  // Ownership is given up before the move, so this object can be committed once whatever the
  // outcome: a second call reports "nothing staged" and the destructor has nothing to remove.
  const std::filesystem::path tmp = std::exchange(tmp_, {});
  if (auto r = MoveFile(tmp, target_, ordinary_); !r) {
    (void)osfile::Remove(tmp);
    return r;
  }
  if (!ordinary_) (void)osfile::SyncDir(DirOf(target_));  // best effort, as the strict write
  return Ok();
}

// The source is renamed as it stands, without a flush or a mode change, and is left where it is
// when the move fails.
Result<> ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target) {
  return MoveFile(source, target, true);
}

// Goes past the hook on purpose: a rename hook that came back through CallRename would call itself
// without end.
Result<> SystemRename(const std::filesystem::path& from, const std::filesystem::path& to) {
  return osfile::Rename(from, to);
}

// Both hooks are replaced, so a null sleep restores the real wait even inside a scope that had set
// one. Nested scopes must end in reverse order, since each puts back what it found.
ScopedMoveSeams::ScopedMoveSeams(RenameFunc rename, SleepFunc sleep) {
  std::lock_guard lock(seams_mu);
  prev_rename_ = std::exchange(rename_seam, std::move(rename));
  prev_sleep_ = std::exchange(sleep_seam, std::move(sleep));
}

ScopedMoveSeams::~ScopedMoveSeams() {
  std::lock_guard lock(seams_mu);
  rename_seam = std::move(prev_rename_);
  sleep_seam = std::move(prev_sleep_);
}

}  // namespace qm::fileutil
