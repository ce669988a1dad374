// Pieces of shell.cc that tests reach directly.
#pragma once

#include <string>
#include <string_view>

namespace qm::sandbox {

// Rewrites every redirection to a null device ("2> NUL", ">/dev/null",
// "&>$null") outside quotes so that it names sink instead.
std::string normalizeNullRedirects(std::string_view command, std::string_view sink);

// The text after the last '/' or '\'.
std::string_view shellBaseName(std::string_view path);

}  // namespace qm::sandbox
