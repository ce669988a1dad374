/*
 * Writes configuration text atomically, to the path as given or to the one that
 * resolveConfigReadPath finds for it. Both ways call noteConfigWritten once the write was tried,
 * before looking at its result, so a failed write is noted too.
 */
#include "config/file_write.h"

#include <cerrno>

#include <fmt/format.h>

#include "config/config_paths.h"
#include "config/load.h"
#include "fileutil/atomic.h"
#include "path/path.h"
#include "platform/host.h"
#include "platform/oserror.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {

Error inFilesWords(std::string_view path, const Error& err) {
  const platform::OSError* os = As<platform::OSError>(err);
  // Only refused access and a read-only file system are reworded; other errors pass through
  // unchanged.
  if (os == nullptr || (os->code != EACCES && os->code != EPERM && os->code != EROFS)) return err;
  const std::string reason = os->code == EROFS ? platform::ErrorText(EROFS) : "permission denied";
  // Gives, for example, "quillmot.toml is not writable: permission denied", with the first error
  // kept as the cause.
  return Error::WithCause(fmt::format("{} is not writable: {}", path::Base(path, platform::HostPathStyle()), reason),
                          err);
}

Result<> writeConfigFileResolved(std::string_view path, std::string_view text, unsigned mode) {
  if (text::TrimSpace(path).empty()) return Failf("save: empty config path");
  auto written = fileutil::AtomicWriteFile(std::string(path), text, mode);
  noteConfigWritten();
  if (!written) return Fail(inFilesWords(path, written.error()));
  return written;
}

Result<> atomicWriteToConfigFile(std::string_view path, std::string_view bytes, unsigned mode) {
  // A path that cannot be resolved returns here, with nothing written or noted.
  QM_ASSIGN_OR_RETURN(std::string resolved, resolveConfigReadPath(path));
  auto written = fileutil::AtomicWriteFile(resolved, bytes, mode);
  noteConfigWritten();
  if (auto& r = written; !r) {
    return Fail(Wrap(r.error(), "write symlink target {}", text::Quote(resolved)));
  }
  return Ok();
}

}  // namespace qm::config
