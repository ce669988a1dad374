/*
 * Hands each request for random bytes to the installed source, or to SystemRandom when none is
 * installed.
 */
#include "platform/random.h"

#include <mutex>
#include <utility>

namespace qm::platform {
namespace {

std::mutex random_mu;
RandomSourceFunc random_seam;

}  // namespace

Result<> CryptoRandom(std::span<uint8_t> buf) {
  RandomSourceFunc f;
  {
    std::lock_guard lock(random_mu);
    // Copied so that the source runs outside the lock.
    f = random_seam;
  }
  return f ? f(buf) : SystemRandom(buf);
}

ScopedRandomSource::ScopedRandomSource(RandomSourceFunc source) {
  std::lock_guard lock(random_mu);
  // Keeping the previous source lets scopes nest, if they end in reverse order.
  prev_ = std::exchange(random_seam, std::move(source));
}

ScopedRandomSource::~ScopedRandomSource() {
  std::lock_guard lock(random_mu);
  random_seam = std::move(prev_);
}

}  // namespace qm::platform
