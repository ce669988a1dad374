// File syncs of one step of writes, issued together.
#pragma once

#include <filesystem>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"

namespace qm::fileutil::osfile {

// Syncs kept for later: files (a descriptor of each) and folders. Any
// thread may add to it through a batch that joins it.
class SyncSet {
 public:
  SyncSet() = default;
  ~SyncSet();  // flushes what is still kept, errors dropped
  SyncSet(const SyncSet&) = delete;
  SyncSet& operator=(const SyncSet&) = delete;
  // Syncs every file kept and every folder noted so far (each once), all at
  // once: the first failure, with everything tried.
  Result<> Flush();
  // The same, one after another on the calling thread: for a few small
  // files, whose first sync carries the rest, without the threads.
  Result<> FlushHere();

  // For the batches of osfile.
  void keepFile(int fd, std::string path);
  void keepDir(std::filesystem::path dir);

 private:
  struct keptFile {
    int fd = -1;
    std::string path;
  };
  std::mutex mu_;
  std::vector<keptFile> files_;
  std::vector<std::filesystem::path> dirs_;
};

// While the outermost batch of a thread is open, File::Sync only starts the
// file's write-out and keeps the file, and SyncDir only notes the folder;
// Flush (or the end of the batch) syncs every file and folder kept, all at
// once, so the device flushes them together instead of one after another.
// Only for files whose order on the device does not matter until a later
// step refers to them (a new transcript that no meta names yet): that step
// comes after the flush. An inner batch joins the outer one; a batch over a
// given set leaves the flush to the set's owner.
class FileSyncBatch {
 public:
  FileSyncBatch();
  explicit FileSyncBatch(SyncSet& into);
  ~FileSyncBatch();
  FileSyncBatch(const FileSyncBatch&) = delete;
  FileSyncBatch& operator=(const FileSyncBatch&) = delete;
  // Syncs what the batch kept so far (nothing for a joined batch).
  Result<> Flush();

 private:
  SyncSet own_;
  SyncSet* set_ = nullptr;  // installed by this batch; null when it joined an open one
  bool owns_set_ = false;
};

// Tests: sees the path of every file and folder sync as it is issued (a
// file kept by a batch under the path it was written at), on the syncing
// thread. One watch at a time.
class ScopedSyncWatch {
 public:
  explicit ScopedSyncWatch(std::function<void(const std::string& path)> seen);
  ~ScopedSyncWatch();
  ScopedSyncWatch(const ScopedSyncWatch&) = delete;
  ScopedSyncWatch& operator=(const ScopedSyncWatch&) = delete;
};

}  // namespace qm::fileutil::osfile
