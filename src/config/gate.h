// A mutex that may be released from another task than the one that took it:
// the edit locks hand their release to whoever ends the edit.
#pragma once

#include <condition_variable>
#include <mutex>

namespace qm::config {

class Gate {
 public:
  void Lock() {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [this] { return !held_; });
    held_ = true;
  }
  void Unlock() {
    {
      std::lock_guard lock(mu_);
      held_ = false;
    }
    cv_.notify_one();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool held_ = false;
};

}  // namespace qm::config
