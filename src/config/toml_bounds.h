// Bounds a TOML text must keep before the TOML reader sees it. The reader
// recurses once per key part and per nested table, array and inline table,
// and a recorded key path is as long as its nesting: without these bounds a
// hand-made file could exhaust the stack or take quadratic time.
#pragma once

#include <cstddef>
#include <string_view>

#include "base/error.h"

namespace qm::config {

inline constexpr size_t kMaxTOMLBytes = 16u << 20;
inline constexpr int kMaxTOMLKeyParts = 64;
// Key parts, table headers, arrays and inline tables along one path.
inline constexpr int kMaxTOMLDepth = 128;

// Checks the bounds in one linear pass. A text past one fails with a
// TOMLParseError at the place where the limit was passed, as a syntax error
// would, so the loader treats the file as any unparsable one.
Result<> CheckTOMLBounds(std::string_view text);

}  // namespace qm::config
