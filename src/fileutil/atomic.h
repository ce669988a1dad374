// File replacement: a file is never rewritten in place but written whole to
// a temporary ".atomic-*.tmp" file beside it, flushed, given its mode and moved
// over the target, so readers see the old or the new content and a crash
// leaves at most a stray temporary file.
#pragma once

#include <filesystem>
#include <functional>
#include <span>
#include <string_view>

#include "base/clock.h"
#include "base/error.h"

namespace qm::fileutil {

// The ordinary write: a move across volumes falls back to copying; no folder flush.
Result<> AtomicWriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// A record that only helps clean up after a killed process: whole or not there
// for a reader, but not flushed (when the machine goes down, what it stands for
// goes too). A plain rename: no retries, no copy across volumes.
Result<> AtomicWriteFileUnsynced(const std::filesystem::path& path, std::string_view data, unsigned mode);

// The strict write: never copies, and flushes the folder after the move (best effort).
Result<> AtomicWriteFileStrict(const std::filesystem::path& path, std::string_view data, unsigned mode);
// The same, the file's bytes given as pieces in order: a large text goes
// in from where it is kept rather than copied into one buffer first.
Result<> AtomicWriteFileStrict(const std::filesystem::path& path, std::span<const std::string_view> pieces,
                               unsigned mode);

// The ordinary write aimed at the file a symbolic link points to; an existing
// file keeps its own permission bits whatever mode says.
Result<> AtomicOverwriteFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Publishes a new file; fails with "publish new file <path>: ..." when path exists.
Result<> AtomicCreateFile(const std::filesystem::path& path, std::string_view data, unsigned mode);

// Moves an already written file over target with the retries and the
// cross-volume copy of the ordinary write.
Result<> ReplaceFile(const std::filesystem::path& source, const std::filesystem::path& target);

// The move retries: at most kMoveRetries after the first attempt, waiting
// kMoveRetryStep times the retry number before each.
inline constexpr int kMoveRetries = 12;
inline constexpr Duration kMoveRetryStep = std::chrono::milliseconds(20);

// Test seams for the move: the rename call and the wait before a retry. A null
// function keeps the real one. Not for concurrent use with other writers.
using RenameFunc = std::function<Result<>(const std::filesystem::path& from, const std::filesystem::path& to)>;
using SleepFunc = std::function<void(Duration)>;

class ScopedMoveSeams {
 public:
  explicit ScopedMoveSeams(RenameFunc rename, SleepFunc sleep = nullptr);
  ~ScopedMoveSeams();
  ScopedMoveSeams(const ScopedMoveSeams&) = delete;
  ScopedMoveSeams& operator=(const ScopedMoveSeams&) = delete;

 private:
  RenameFunc prev_rename_;
  SleepFunc prev_sleep_;
};

// The real rename (replacing an existing target), for seams that wrap it.
Result<> SystemRename(const std::filesystem::path& from, const std::filesystem::path& to);

}  // namespace qm::fileutil
