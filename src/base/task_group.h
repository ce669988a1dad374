// TaskGroup: threads a component owns, each a std::jthread, with one
// cancellation context for all of them. Close cancels that context and waits
// for every task; the destructor closes. Finished threads are joined as new
// tasks start, so a long-lived owner does not pile them up.
//
//   TaskGroup tasks;
//   tasks.Go([](const Context& ctx) { compact(ctx); });
//   tasks.Close();  // cancels ctx and waits
#pragma once

#include <atomic>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "base/context.h"

namespace qm {

class TaskGroup {
 public:
  TaskGroup();
  ~TaskGroup();
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // Runs fn on a new thread of the group with the group's context; false
  // (and fn not run) once the group is closed.
  bool Go(std::function<void(const Context&)> fn);
  // Like Go, but fn's context also ends with parent: work started for a
  // caller (a stream, a request) stops when either side gives up.
  bool Go(const Context& parent, std::function<void(const Context&)> fn);
  // Cancels the tasks' context and waits for them. Idempotent; a task that
  // closes its own group waits for the others, not for itself.
  void Close();
  // Waits for the tasks started so far without cancelling them (tests).
  void Wait();

 private:
  struct task {
    std::jthread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };
  // Joins every task in list, except the calling thread's own.
  static void joinAll(std::list<task>& list);

  std::mutex mu_;
  bool closed_ = false;
  std::list<task> tasks_;
  Context ctx_;
  CancelFunc cancel_;
};

}  // namespace qm
