// The program's version, one home for every place that states it: the
// command line, the desktop, the HTTP client's default User-Agent.
#pragma once

#include <string_view>

namespace qm {

inline constexpr std::string_view kProgramVersion = "v2.9.0";

}  // namespace qm
