// The built-in page of the listening mode, with one "__LANG__" placeholder
// for the language preference.
#pragma once

#include <string>
#include <string_view>

namespace qm::serve {

std::string_view IndexPage();

// The Content-Security-Policy for a page as served: only its own inline
// scripts and style (by their SHA-256) run, and it reaches nothing but its
// own server. Model output that slipped past the sanitiser still could not
// run a handler or load a resource from elsewhere.
std::string IndexPagePolicy(std::string_view page);

}  // namespace qm::serve
