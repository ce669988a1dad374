// Lets tests stream errors into gtest messages.
#pragma once

#include <ostream>

#include "base/error.h"

namespace qm {
inline std::ostream& operator<<(std::ostream& os, const Error& e) { return os << (e ? e.Message() : "<nil>"); }
}  // namespace qm
