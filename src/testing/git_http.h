// Bare git repositories served over smart HTTP by git's own http-backend,
// run as a CGI program behind an HTTPTestServer route.
#pragma once

#include <string>

#include "testing/http_server.h"

namespace qm::testing {

// A handler for "<prefix>/<repo>.git/..." requests that runs
// `git http-backend` over the bare repositories below projectRoot.
Handler GitHTTPBackend(std::string projectRoot, std::string prefix = "");

}  // namespace qm::testing
