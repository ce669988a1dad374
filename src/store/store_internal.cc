/*
 * Replaces a file by writing a temporary one in the same folder and renaming it over the target,
 * and reads text files under a size bound. Each write step is reported by name to one process-wide
 * hook, which a scope can install to record the steps or stop at one.
 */
#include "store/store_internal.h"

#include <filesystem>
#include <mutex>

#include "fileutil/atomic.h"
#include "fileutil/encoding/encoding.h"
#include "fileutil/osfile.h"

namespace qm::store {
namespace {

std::mutex steps_mu;
WriteStepFunc steps;

}  // namespace

// Scopes must end in reverse order of their start, since each destructor puts back the hook its
// constructor found.
ScopedWriteSteps::ScopedWriteSteps(WriteStepFunc f) {
  std::lock_guard lock(steps_mu);
  prev_ = std::exchange(steps, std::move(f));
}

ScopedWriteSteps::~ScopedWriteSteps() {
  std::lock_guard lock(steps_mu);
  steps = std::move(prev_);
}

void writeStep(std::string_view step, std::string_view path) {
  WriteStepFunc f;
  {
    // Copied under the lock but called outside it, so a hook may report a step or install another
    // hook without deadlocking.
    std::lock_guard lock(steps_mu);
    f = steps;
  }
  if (f) f(step, path);
}

Result<> replaceFileSynced(const std::string& path, std::string_view data, std::string_view tmp_prefix, unsigned mode) {
  return replaceFileWith(path, data, tmp_prefix, mode, replaceSync::full);
}

Result<> replaceFileWith(const std::string& path, std::string_view data, std::string_view tmp_prefix, unsigned mode,
                         replaceSync sync) {
  namespace osfile = fileutil::osfile;
  std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (dir.empty()) dir = ".";
  // The folder is made only when the file cannot be: it almost always exists.
  auto created = osfile::CreateTemp(dir, tmp_prefix, ".tmp");
  if (!created) {
    QM_TRY(osfile::MkdirAll(dir, 0755));
    created = osfile::CreateTemp(dir, tmp_prefix, ".tmp");
  }
  if (!created) return Fail(created.error());
  osfile::File f = std::move(*created);
  const std::string tmp = f.Path();
  // Until the rename, a failure drops the temporary file and leaves path as it was.
  auto fail = [&](Error err) -> Result<> {
    (void)f.Close();
    (void)osfile::Remove(tmp);
    return Fail(std::move(err));
  };
  writeStep("write-tmp", path);
  if (auto r = f.WriteAll(data); !r) return fail(r.error());
  if (auto r = f.Chmod(mode); !r) return fail(r.error());
  // Synced before the rename, or a power cut could leave path naming a file whose data never
  // reached the disk.
  if (sync != replaceSync::none) {
    if (auto r = f.Sync(); !r) return fail(r.error());
    writeStep("synced", tmp);
  }
  if (auto r = f.Close(); !r) return fail(r.error());
  writeStep("replace", path);
  if (auto r = fileutil::ReplaceFile(tmp, path); !r) {
    (void)osfile::Remove(tmp);
    return r;
  }
  // The rename itself must survive a power cut too.
  if (sync == replaceSync::full && osfile::SyncDir(dir)) writeStep("dir-synced", dir.string());
  return Ok();
}

Result<std::string> readBoundedText(const std::string& path, size_t limit) {
  // The extra byte tells a file that just fits from a longer one: with limit 10, 10 bytes pass and
  // 11 fail.
  QM_ASSIGN_OR_RETURN(std::string raw, fileutil::osfile::ReadFileLimit(path, limit + 1));
  if (raw.size() > limit) return Failf("{}: file exceeds {} bytes", path, limit);
  // Our own JSON files open with "{" in UTF-8; only others need the detection,
  // which scans the whole text.
  if (raw.size() >= 2 && raw[0] == '{' && raw[1] != '\0') return raw;
  // UTF-16 little-endian JSON lands here too, its "{" being followed by a zero byte.
  return fileutil::encoding::DecodeToUTF8(raw);
}

}  // namespace qm::store
