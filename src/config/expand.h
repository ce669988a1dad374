// ${NAME} and ${NAME:-default} in configuration values. There is no escape
// and no nesting; $NAME without braces, ${} and names with other characters
// stay as written, and expanded text is not expanded again.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "config/config.h"

namespace qm::config {

// A lookup answers a value when it finds the name.
using EnvLookup = std::function<std::optional<std::string>(std::string_view name)>;

std::string expandVarsWithLookup(std::string_view text, const EnvLookup& lookup);
// The names of the references without a default that the lookup does not
// find: what expansion leaves empty, in order of appearance.
std::vector<std::string> unfilledVarRefs(std::string_view text, const EnvLookup& lookup);

// The process environment: found only when set and not empty.
std::optional<std::string> environmentLookup(std::string_view name);

// The lookup for values a workspace supplied (quillmot.toml, .mcp.json, a
// project .env): the map first, then only environment variables that are not
// credentials, so a cloned repository cannot copy the user's keys into a URL,
// header or argument it controls. credentialNames (sorted) are further names
// to treat as credentials.
EnvLookup projectScopedEnvLookup(const StringMap& values, const Config* config = nullptr,
                                 std::vector<std::string> credentialNames = {});

// Whether a variable holds a credential: a credential-like name, a key of the
// credentials file, a value the credential store published, or a name the
// configuration uses as a credential.
bool isCredentialEnvName(std::string_view name, const Config* config = nullptr);

// Expansion from the process environment.
std::string ExpandVars(std::string_view text);

// A map with the same keys and expanded values; an empty map as it came.
StringMap expandMap(const StringMap& values, const EnvLookup& lookup);

}  // namespace qm::config
