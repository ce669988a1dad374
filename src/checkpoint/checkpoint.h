// What the tool pipeline needs of checkpoints: the barrier that keeps tool
// writes away from a running checkpoint operation, the store's record of
// changes it could not capture, and the observer that captures file states
// around a change.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/error.h"
#include "diff/diff.h"

namespace qm::checkpoint {

// Many tool writers at once, or one checkpoint operation alone.
class MutationBarrier {
 public:
  // Waits while the barrier is held exclusively; fails "mutation barrier
  // closed" once closed.
  Result<> EnterWrite();
  void ExitWrite();
  // Waits for the writers to leave and keeps new ones out until Unlock.
  void Lock();
  void Unlock();
  // Every later EnterWrite fails; waiting ones fail too.
  void Close();

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writers_ = 0;
  bool exclusive_ = false;
  bool closed_ = false;
};

// The checkpoint store of one turn.
class Store {
 public:
  virtual ~Store() = default;
  // Adds a coverage gap to the current checkpoint unless an equal one exists.
  virtual void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                         std::string_view path) = 0;
  // Never null.
  virtual MutationBarrier& Barrier() = 0;
};

class MutationObserver {
 public:
  virtual ~MutationObserver() = default;
  // Null when the turn keeps no checkpoint.
  virtual std::shared_ptr<Store> store() = 0;
  // Captures the file's state before the change.
  virtual void BeforeMutationFromChange(std::string_view tool, const diff::Change& change) = 0;
  // Captures the file's state after the change.
  virtual void AfterMutation(std::string_view path, std::string_view tool) = 0;
};

}  // namespace qm::checkpoint
