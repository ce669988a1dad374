// The system's cryptographic random source, replaceable so that tests can
// reach the fallbacks of callers when it fails.
#pragma once

#include <cstdint>
#include <functional>
#include <span>

#include "base/error.h"

namespace qm::platform {

// Fills buf completely from the kernel's random source (getrandom on Linux).
Result<> CryptoRandom(std::span<uint8_t> buf);

using RandomSourceFunc = std::function<Result<>(std::span<uint8_t>)>;

// Test seam: replaces the source for the scope of a test; a null function
// keeps the real one.
class ScopedRandomSource {
 public:
  explicit ScopedRandomSource(RandomSourceFunc source);
  ~ScopedRandomSource();
  ScopedRandomSource(const ScopedRandomSource&) = delete;
  ScopedRandomSource& operator=(const ScopedRandomSource&) = delete;

 private:
  RandomSourceFunc prev_;
};

// The real source, for seams that wrap it.
Result<> SystemRandom(std::span<uint8_t> buf);

}  // namespace qm::platform
