// Small provider-entry tests shared by configuration migrations and the
// catalog's load-time upgrades.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "config/config.h"

namespace qm::config {

// For an https URL on DeepSeek's official API host (any case) without port,
// user information, query or fragment: its escaped path without trailing
// "/". Anything else: none.
std::optional<std::string> deepSeekOpenAIEndpointPath(std::string_view baseURL);

// A non-blank model, or some non-blank item in models.
bool providerHasAnyModel(const ProviderEntry& entry);

}  // namespace qm::config
