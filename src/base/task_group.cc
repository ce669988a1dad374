#include "base/task_group.h"

#include "base/executor.h"

namespace qm {

TaskGroup::TaskGroup() { std::tie(ctx_, cancel_) = WithCancel(Background()); }

TaskGroup::~TaskGroup() { Close(); }

bool TaskGroup::Go(std::function<void(const Context&)> fn) {
  std::list<task> finished;
  {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    for (auto it = tasks_.begin(); it != tasks_.end();) {
      auto next = std::next(it);
      if (it->done->load()) finished.splice(finished.end(), tasks_, it);
      it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(task{std::jthread([fn = std::move(fn), ctx = ctx_, done]() mutable {
                            fn(ctx);
                            // What fn holds goes before the task counts as done.
                            fn = nullptr;
                            done->store(true);
                          }),
                          done});
  }
  // These threads have returned from their work; joining them is brief.
  joinAll(finished);
  return true;
}

bool TaskGroup::Go(const Context& parent, std::function<void(const Context&)> fn) {
  return Go([parent, fn = std::move(fn)](const Context& group) mutable {
    auto [ctx, cancel] = WithCancel(parent);
    const uint64_t reg = group.OnDone([cancel] { cancel(); });
    fn(ctx);
    group.RemoveOnDone(reg);
    cancel();
  });
}

void TaskGroup::Close() {
  std::list<task> running;
  {
    std::lock_guard lock(mu_);
    closed_ = true;
    running.swap(tasks_);
  }
  cancel_();
  joinAll(running);
}

void TaskGroup::Wait() {
  std::list<task> running;
  {
    std::lock_guard lock(mu_);
    running.swap(tasks_);
  }
  joinAll(running);
}

void TaskGroup::joinAll(std::list<task>& list) {
  for (auto& t : list) {
    if (!t.thread.joinable()) continue;
    if (t.thread.get_id() == std::this_thread::get_id()) {
      // The calling task is ending (its owner is torn down from inside it):
      // it cannot wait for itself, so the shared executor joins it.
      Executor::Shared().Adopt(std::move(t.thread));
      continue;
    }
    t.thread.join();
  }
  list.clear();
}

}  // namespace qm
