// Snapshot conflicts: a save that would overwrite content another writer
// left on disk refuses with a SessionSnapshotConflictError ("stale_prefix"
// when the disk holds the snapshot and more, "diverged" otherwise); nothing
// has been written then and the session's baseline is unchanged.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "provider/message.h"

namespace qm::store {

// "session snapshot conflicts with newer transcript"
extern const Error ErrSessionSnapshotConflict;

using SessionSnapshotConflictKind = std::string;
inline constexpr std::string_view kConflictStalePrefix = "stale_prefix";
inline constexpr std::string_view kConflictDiverged = "diverged";

struct SessionSnapshotConflictError {
  std::string Path;
  SessionSnapshotConflictKind Kind;
  int64_t ExistingMessages = 0;
  int64_t SnapshotMessages = 0;
  int64_t BaseRevision = 0;
  int64_t DiskRevision = 0;
  int64_t DivergedAt = -1;
  std::string DiskRole;
  std::string SnapshotRole;

  std::string Error() const;
};

struct storageDivergence {
  int64_t index = -1;
  std::string diskRole;
  std::string snapshotRole;
};
storageDivergence firstStorageDivergence(const std::vector<provider::Message>& disk,
                                         const std::vector<provider::Message>& snapshot);

qm::Error snapshotConflictOfKind(std::string_view path, std::string_view kind,
                                 const std::vector<provider::Message>& disk, int64_t base_revision,
                                 int64_t disk_revision, const std::vector<provider::Message>& snapshot);
// "stale_prefix" when the disk list starts with the snapshot, else "diverged".
qm::Error snapshotConflict(std::string_view path, const std::vector<provider::Message>& disk,
                           const std::vector<provider::Message>& snapshot, int64_t base_revision,
                           int64_t disk_revision);

}  // namespace qm::store
