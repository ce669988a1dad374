#include "platform/random.h"

#include <sys/random.h>

#include <cerrno>

#include "platform/oserror.h"

namespace qm::platform {

Result<> CryptoRandom(uint8_t* out, size_t n) {
  size_t got = 0;
  while (got < n) {
    ssize_t r = ::getrandom(out + got, n - got, 0);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(NewOSError("getrandom", "", errno));
    }
    got += static_cast<size_t>(r);
  }
  return Ok();
}

}  // namespace qm::platform
