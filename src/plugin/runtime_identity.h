// A server's runtime identity: a normalised copy of its launch record. Two
// records describe the same running server exactly when their identities
// are equal, so a server started from a configuration that has changed
// since is noticed.
#pragma once

#include <string>
#include <string_view>

#include "plugin/spec.h"

namespace qm::plugin {

// "sse"; "streamable-http" for its three spellings; "stdio" for "" too.
std::string canonicalMCPRuntimeTransport(std::string_view type);
// Not part of it: the standard-error writer, the store itself, Authorized.
bool MCPRuntimeSpecMatches(const Spec& a, const Spec& b);

}  // namespace qm::plugin
