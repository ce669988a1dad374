// What the tool pipeline needs of checkpoints: the barrier that keeps tool
// writes away from a running rewind, the store's record of changes it could
// not capture, and the observer that captures file states around a change
// (handed to sub-agents as a clone, and carried in each tool call's context).
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "diff/diff.h"

namespace qm::checkpoint {

// Many writers at once, or one exclusive holder alone. Every finished
// section moves the generation by one; its decimal text is the workspace
// token that plans carry from preview to commit.
class MutationBarrier {
 public:
  // Waits while held exclusively; "mutation barrier closed" once closed.
  Result<> EnterWrite();
  bool TryEnterWrite();
  void ExitWrite();
  // Waits while a writer or an exclusive holder is inside.
  Result<> EnterExclusive();
  // False at once while anyone is inside or the barrier is closed.
  bool TryEnterExclusive();
  void ExitExclusive();
  bool Busy();
  // Every later entry fails; waiting ones fail too; those inside may leave.
  void Close();
  uint64_t Generation() const { return generation_.load(); }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int writers_ = 0;
  bool exclusive_ = false;
  bool closed_ = false;
  std::atomic<uint64_t> generation_{0};
};

// The checkpoint store of a session, as a tool call sees it.
class Store {
 public:
  virtual ~Store() = default;
  // Adds a coverage gap to the current checkpoint unless an equal one exists.
  virtual void RecordGap(std::string_view reason, std::string_view detail, std::string_view tool,
                         std::string_view path) = 0;
  // Never null.
  virtual MutationBarrier& Barrier() = 0;
};

// Reports one writer's file changes to the session's store.
class MutationObserver {
 public:
  virtual ~MutationObserver() = default;
  // Null when the session keeps no checkpoints.
  virtual std::shared_ptr<Store> store() = 0;
  // Captures the file's state before the change.
  virtual void BeforeMutationFromChange(std::string_view tool, const diff::Change& change) = 0;
  // Captures the file's state after the change.
  virtual void AfterMutation(std::string_view path, std::string_view tool) = 0;
  // The turn that owns the changes reported through this observer.
  virtual int64_t OwnershipTurn() const = 0;
  // The same store, registry and sequence, reporting as another writer.
  virtual std::shared_ptr<MutationObserver> CloneForSubagent(std::string writer_id, int64_t ownership_turn,
                                                             bool background) = 0;
  // A background writer holds a writer slot of the barrier until it is
  // unregistered, so no rewind commits while it runs.
  virtual Result<> RegisterWriter(std::string_view id, std::string_view kind, int64_t turn) = 0;
  virtual void UnregisterWriter(std::string_view id) = 0;
};
using MutationObserverPtr = std::shared_ptr<MutationObserver>;

// The observer of the agent running a tool call; sub-agents started by the
// call report through a clone of it.
Context WithMutationObserver(const Context& ctx, MutationObserverPtr observer);
MutationObserverPtr MutationObserverFrom(const Context& ctx);

}  // namespace qm::checkpoint
