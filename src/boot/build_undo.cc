/*
 * Runs a build's recorded releases in reverse and reports each name to a single process-wide
 * observer, kept behind a mutex.
 */
#include "boot/build_undo.h"

#include <mutex>

namespace qm::boot {

namespace {

std::mutex undoObserverMu;
std::function<void(std::string_view)> undoObserver;

void noteRelease(std::string_view name) {
  std::function<void(std::string_view)> observer;
  {
    // Copied under the lock but called after it is dropped, so an observer may itself call
    // setBuildUndoObserver without deadlocking.
    std::lock_guard lock(undoObserverMu);
    observer = undoObserver;
  }
  if (observer) observer(name);
}

}  // namespace

void buildUndo::release() {
  // Emptied before the first step runs, so a second call, such as the destructor's, finds nothing
  // left.
  auto steps = std::move(steps_);
  steps_.clear();
  for (auto it = steps.rbegin(); it != steps.rend(); ++it) {
    if (it->second) it->second();
    noteRelease(it->first);
  }
}

void setBuildUndoObserver(std::function<void(std::string_view name)> observer) {
  std::lock_guard lock(undoObserverMu);
  undoObserver = std::move(observer);
}

}  // namespace qm::boot
