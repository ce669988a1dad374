/*
 * Fills the caller's buffer with random bytes from the kernel; an empty buffer succeeds without a
 * call.
 */
#include <sys/random.h>

#include <cerrno>

#include "platform/oserror.h"
#include "platform/random.h"

namespace qm::platform {

Result<> SystemRandom(std::span<uint8_t> buf) {
  size_t done = 0;
  while (done < buf.size()) {
    const ssize_t n = getrandom(buf.data() + done, buf.size() - done, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(NewOSError("getrandom", "", errno));
    }
    // getrandom may return fewer bytes than asked.
    done += static_cast<size_t>(n);
  }
  return Ok();
}

}  // namespace qm::platform
