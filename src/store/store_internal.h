// Private to qm_store: the write steps that crash tests stop a writer at,
// the synced whole-file replacement every session sidecar goes through, and
// the size-bounded reader of those files.
#pragma once

#include <cstddef>
#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"
#include "store/identity.h"

namespace qm::store {

// Called with the step's name and the file it is about to change.
using WriteStepFunc = std::function<void(std::string_view step, std::string_view path)>;
class ScopedWriteSteps {
 public:
  explicit ScopedWriteSteps(WriteStepFunc f);
  ~ScopedWriteSteps();
  ScopedWriteSteps(const ScopedWriteSteps&) = delete;
  ScopedWriteSteps& operator=(const ScopedWriteSteps&) = delete;

 private:
  WriteStepFunc prev_;
};
void writeStep(std::string_view step, std::string_view path);

// Writes data into a temporary file prefix*".tmp" beside path (the folder made
// 0755 when missing), flushes it, gives it mode and moves it over path, then
// flushes the folder. A failure removes the temporary file.
Result<> replaceFileSynced(const std::string& path, std::string_view data, std::string_view tmp_prefix, unsigned mode);
// How much of a replacement is flushed. dataOnly: the temporary file before
// the rename, so a crash leaves the old file or the new one whole, never an
// empty one; the rename may be lost to a power cut and the old file stays.
// none: neither, for read models that are checked against their sources
// when read and rebuilt when they disagree.
enum class replaceSync { full, dataOnly, none };
Result<> replaceFileWith(const std::string& path, std::string_view data, std::string_view tmp_prefix, unsigned mode,
                         replaceSync sync);

// The listing fields a save writes with its revision.
struct SessionListingFields {
  std::string Preview;
  int64_t Turns = 0;
};
// recordSessionContentRevision (meta.h) in one write with the listing fields
// (schema 2, turns, preview); the folder is not synced (see meta.cc).
Result<int64_t> recordSessionContentRevisionWith(std::string_view session_path, int64_t base_revision,
                                                 const Digest& digest, const SessionListingFields* listing);

// The file as UTF-8 text (byte-order marks and UTF-16 recognised), refused
// past limit bytes; a missing file keeps its not-exist error.
Result<std::string> readBoundedText(const std::string& path, size_t limit);

// Size bounds of the session's JSON sidecars.
// The folder that holds p ("." for a bare name).
inline std::string FolderOf(const std::string& p) {
  std::string d = std::filesystem::path(p).parent_path().string();
  return d.empty() ? "." : d;
}

// The store's clock reading for stamps it writes.
inline Time NowUTC() { return DefaultClock().Now(); }

inline constexpr size_t kMaxMetaBytes = 8u << 20;
inline constexpr size_t kMaxEventIndexBytes = 1u << 20;
inline constexpr size_t kMaxDisplayIndexBytes = 256u << 20;
inline constexpr size_t kMaxMarkerBytes = 1u << 20;

}  // namespace qm::store
