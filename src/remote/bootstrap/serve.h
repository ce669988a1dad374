// EnsureServe: a running server of the command-line program for one far
// workspace, reused when it is the expected one and new enough, otherwise
// installed if need be and launched under a lock folder other desktops respect.
#pragma once

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/error.h"
#include "remote/bootstrap/records.h"

namespace qm::remote::bootstrap {

Result<ServeResult> EnsureServe(const Context& ctx, Conn& conn, const Options& opts);

// "~", "~/x", "/x" or "x" against the far home folder.
std::string resolveWorkspace(std::string_view requested, std::string_view home);
// "127.0.0.1:<1..65535>" only.
bool validServeAddr(std::string_view addr);

}  // namespace qm::remote::bootstrap
