// What a removed server leaves of its OAuth sign-in in its private state
// folder.
#pragma once

#include <string_view>

#include "base/error.h"
#include "plugin/spec.h"

namespace qm::plugin {

// After a server was removed from one scope: keeps the state when the
// still-configured server of that name uses the same resource, else writes a
// new generation and removes "oauth.json". Whether it was removed.
Result<bool> ReconcileHTTPMCPOAuthAfterRemoval(std::string_view resource, const Spec& spec);

}  // namespace qm::plugin
