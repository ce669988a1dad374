// The answer for an error of an inbox operation: the inbox's own errors
// (found through any wrapping) as 409, 413 or 400, anything else 500.
#pragma once

#include "base/error.h"
#include "serve/http/http.h"

namespace qm::serve {

void writeInboxError(ResponseWriter& w, const Error& err);

}  // namespace qm::serve
