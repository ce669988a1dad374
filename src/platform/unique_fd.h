// An open file descriptor with one owner: closed when the owner goes, moved
// rather than copied, so no path forgets a close or closes twice.
#pragma once

#include <utility>

namespace qm::platform {

class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) noexcept : fd_(fd) {}
  UniqueFd(UniqueFd&& other) noexcept : fd_(other.Release()) {}
  UniqueFd& operator=(UniqueFd&& other) noexcept {
    if (this != &other) Reset(other.Release());
    return *this;
  }
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd() { Reset(); }

  int Get() const noexcept { return fd_; }
  bool Valid() const noexcept { return fd_ >= 0; }
  explicit operator bool() const noexcept { return Valid(); }
  // Gives up ownership without closing.
  int Release() noexcept { return std::exchange(fd_, -1); }
  // Closes the descriptor held (if any) and holds fd instead.
  void Reset(int fd = -1) noexcept;
  // Closes now and reports close's own failure: 0, or its errno value (after
  // EINTR the descriptor is released all the same on Linux).
  int Close() noexcept;

 private:
  int fd_ = -1;
};

}  // namespace qm::platform
