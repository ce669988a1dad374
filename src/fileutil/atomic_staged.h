// The atomic write in two steps, for a file that must not replace its target
// before other files are on the device but whose own flush can go on
// meanwhile: Stage writes and flushes the temporary file (any thread), Commit
// moves it over the target, as the strict write (and flushes the folder) or
// as the ordinary one. A staged file that is never committed is removed.
#pragma once

#include <filesystem>
#include <string_view>

#include "base/error.h"

namespace qm::fileutil {

class StagedAtomicWrite {
 public:
  static Result<StagedAtomicWrite> Stage(const std::filesystem::path& path, std::string_view data, unsigned mode);
  // Committed as AtomicWriteFile: a move across volumes copies; no folder flush.
  static Result<StagedAtomicWrite> StageOrdinary(const std::filesystem::path& path, std::string_view data,
                                                 unsigned mode);

  StagedAtomicWrite(StagedAtomicWrite&& other) noexcept;
  StagedAtomicWrite& operator=(StagedAtomicWrite&& other) noexcept;
  StagedAtomicWrite(const StagedAtomicWrite&) = delete;
  StagedAtomicWrite& operator=(const StagedAtomicWrite&) = delete;
  ~StagedAtomicWrite();

  // Once; the same result as AtomicWriteFileStrict (AtomicWriteFile when staged ordinary).
  Result<> Commit();

 private:
  StagedAtomicWrite(std::filesystem::path target, std::filesystem::path tmp, bool ordinary)
      : target_(std::move(target)), tmp_(std::move(tmp)), ordinary_(ordinary) {}
  void discard();

  std::filesystem::path target_;
  std::filesystem::path tmp_;  // empty once committed or discarded
  bool ordinary_ = false;
};

}  // namespace qm::fileutil
