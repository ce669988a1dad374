// Bytes from the system's cryptographic random source.
#pragma once

#include <cstddef>
#include <cstdint>

#include "base/error.h"

namespace qm::platform {

Result<> CryptoRandom(uint8_t* out, size_t n);

}  // namespace qm::platform
