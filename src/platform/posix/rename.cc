/*
 * Moves files by path, with one variant that fails rather than replace an existing target.
 * RenameNoReplace first looks for a process-wide hook, which a ScopedRenameNoReplace installs and
 * its destructor puts back, and otherwise asks the kernel. Failures carry the errno, which
 * IsCrossDevice and IsExist read back.
 */
#include <errno.h>
#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <mutex>

#include "platform/oserror.h"
#include "platform/rename.h"

namespace qm::platform {

namespace {

std::mutex& hookMu() {
  static std::mutex mu;
  return mu;
}
ScopedRenameNoReplace::Func& hook() {
  static ScopedRenameNoReplace::Func fn;
  return fn;
}

Error renameError(const std::string& from, const std::string& to, int code) {
  return NewOSError("rename", from + " " + to, code);
}

int codeOf(const Error& e) {
  const OSError* os = As<OSError>(e);
  return os ? os->code : 0;
}

}  // namespace

Result<> SystemRenameNoReplace(const std::string& from, const std::string& to) {
  if (renameat2(AT_FDCWD, from.c_str(), AT_FDCWD, to.c_str(), RENAME_NOREPLACE) == 0) return Ok();
  const int err = errno;
  if (err != EINVAL && err != ENOSYS && err != ENOTSUP) return Fail(renameError(from, to, err));
  // The file system refuses the flag: a hard link cannot replace either.
  if (link(from.c_str(), to.c_str()) != 0) return Fail(renameError(from, to, errno));
  if (unlink(from.c_str()) != 0) {
    // Saved first, since the next unlink may overwrite errno; that unlink drops the new link, so
    // the file keeps only its old name.
    const int uerr = errno;
    (void)unlink(to.c_str());
    return Fail(renameError(from, to, uerr));
  }
  return Ok();
}

Result<> RenameNoReplace(const std::string& from, const std::string& to) {
  ScopedRenameNoReplace::Func fn;
  {
    std::lock_guard lock(hookMu());
    // Copied so that the call runs outside the mutex: the function may itself install a hook.
    fn = hook();
  }
  if (fn) return fn(from, to);
  return SystemRenameNoReplace(from, to);
}

Result<> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) == 0) return Ok();
  return Fail(renameError(from, to, errno));
}

bool IsCrossDevice(const Error& e) { return codeOf(e) == EXDEV; }
bool IsExist(const Error& e) { return codeOf(e) == EEXIST; }

// Nested scopes must end in reverse order, as each restores the hook it found.
ScopedRenameNoReplace::ScopedRenameNoReplace(Func fn) {
  std::lock_guard lock(hookMu());
  previous_ = std::exchange(hook(), std::move(fn));
}

ScopedRenameNoReplace::~ScopedRenameNoReplace() {
  std::lock_guard lock(hookMu());
  hook() = std::move(previous_);
}

}  // namespace qm::platform
