// Folder flushes shared by the files of one step of writes.
#pragma once

#include "base/error.h"

namespace qm::fileutil::osfile {

// While the outermost batch of a thread is open, osfile::SyncDir only notes
// the folder, and Flush (or the end of the batch) syncs every folder noted,
// once. A step whose files must be on the device before the next one is
// written flushes in between. An inner batch joins the outer one.
class DirSyncBatch {
 public:
  DirSyncBatch();
  ~DirSyncBatch();
  DirSyncBatch(const DirSyncBatch&) = delete;
  DirSyncBatch& operator=(const DirSyncBatch&) = delete;
  // Syncs the folders noted so far: the first failure, with every folder tried.
  Result<> Flush();

 private:
  bool owner_ = false;
};

}  // namespace qm::fileutil::osfile
