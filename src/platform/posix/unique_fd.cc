/*
 * Swaps the stored descriptor out before closing the old one; negative values mean none, and Close
 * returns errno on failure.
 */
#include "platform/unique_fd.h"

#include <cerrno>
#include <unistd.h>

namespace qm::platform {

void UniqueFd::Reset(int fd) noexcept {
  int old = std::exchange(fd_, fd);
  if (old >= 0) ::close(old);
}

int UniqueFd::Close() noexcept {
  int old = std::exchange(fd_, -1);
  if (old < 0) return 0;
  return ::close(old) == 0 ? 0 : errno;
}

}  // namespace qm::platform
