#include "config/write.h"

#include "config/config_paths.h"
#include "config/edit_lock.h"
#include "config/load.h"
#include "config/render.h"
#include "fileutil/atomic.h"
#include "text/quote.h"
#include "text/strings.h"

namespace qm::config {
namespace {

unsigned modeFor(std::string_view path) { return isUserConfigPath(path) ? 0600 : 0644; }

}  // namespace

Result<> writeConfigFileResolved(std::string_view path, std::string_view text, unsigned mode) {
  if (text::TrimSpace(path).empty()) return Failf("save: empty config path");
  auto written = fileutil::AtomicWriteFile(std::string(path), text, mode);
  noteConfigWritten();
  return written;
}

Result<> atomicWriteToConfigFile(std::string_view path, std::string_view bytes, unsigned mode) {
  QM_ASSIGN_OR_RETURN(std::string resolved, resolveConfigReadPath(path));
  auto written = fileutil::AtomicWriteFile(resolved, bytes, mode);
  noteConfigWritten();
  if (auto& r = written; !r) {
    return Fail(Wrap(r.error(), "write symlink target {}", text::Quote(resolved)));
  }
  return Ok();
}

Result<> WriteFile(const Config& config, std::string_view path) {
  const bool user = isUserConfigPath(path);
  return atomicWriteToConfigFile(path, RenderTOMLForScope(config, user ? "user" : "project"), modeFor(path));
}

Result<> SaveTo(const Config& config, std::string_view path) {
  if (config.editLoadErr) return Fail(Wrap(config.editLoadErr, "save config loaded from {}", text::Quote(path)));
  const bool user = isUserConfigPath(path);
  if (user) {
    if (Error locked = recordedUserConfigEditLockFailure()) return Fail(Wrap(locked, "save user config"));
  }
  QM_ASSIGN_OR_RETURN(std::string access, resolveConfigAccessPath(path, user));
  // Until the incremental project save exists, a project file is rendered
  // whole from its own settings (what it set plus what differs from the
  // defaults), never from the user's.
  return writeConfigFileResolved(access, RenderTOMLForScope(config, user ? "user" : "project"), modeFor(path));
}

}  // namespace qm::config
