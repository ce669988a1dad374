#include "checkpoint/checkpoint.h"

namespace qm::checkpoint {

Result<> MutationBarrier::EnterWrite() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return closed_ || !exclusive_; });
  if (closed_) return Fail(Error::New("mutation barrier closed"));
  ++writers_;
  return Ok();
}

void MutationBarrier::ExitWrite() {
  {
    std::lock_guard lock(mu_);
    if (writers_ > 0) --writers_;
  }
  cv_.notify_all();
}

void MutationBarrier::Lock() {
  std::unique_lock lock(mu_);
  cv_.wait(lock, [&] { return !exclusive_; });
  exclusive_ = true;
  cv_.wait(lock, [&] { return writers_ == 0; });
}

void MutationBarrier::Unlock() {
  {
    std::lock_guard lock(mu_);
    exclusive_ = false;
  }
  cv_.notify_all();
}

void MutationBarrier::Close() {
  {
    std::lock_guard lock(mu_);
    closed_ = true;
  }
  cv_.notify_all();
}

}  // namespace qm::checkpoint
