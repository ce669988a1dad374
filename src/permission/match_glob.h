// The wildcard match of permission patterns.
#pragma once

#include <string_view>

namespace qm::permission {

// Whether pattern covers the whole text, byte by byte and case-sensitively:
// "*" is any run of bytes (none and "/" included), "?" exactly one byte.
bool matchGlob(std::string_view pattern, std::string_view text);

}  // namespace qm::permission
