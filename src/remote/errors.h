// The package's sentinel errors, compared with Is.
#pragma once

#include "base/error.h"

namespace qm::remote {

extern const Error ErrNotConnected;  // "remote: not connected"
extern const Error ErrClientClosed;  // "remote: client closed"
extern const Error ErrAuthFailed;    // "remote: authentication failed"

}  // namespace qm::remote
