// The built-in page of the listening mode, with one "__LANG__" placeholder
// for the language preference.
#pragma once

#include <string_view>

namespace qm::serve {

std::string_view IndexPage();

}  // namespace qm::serve
