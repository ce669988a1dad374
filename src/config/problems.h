// Configuration mistakes a first start meets, told in the user's terms: a
// user file that does not parse, a default model that names nothing, a
// provider key left in the shell, a credentials file others can read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"

namespace qm::config {

// "config.toml line 1: <what the reader said>; running on the built-in
// defaults" for the user file's failed merge (recovered: "defaults" or
// "last-known-good").
std::string userFileProblemText(std::string_view path, const Error& err, std::string_view recovered);

// Whether the variable holds a value the user's shell gave the process (not
// one a load copied from the credentials file).
bool SetOnlyInShell(std::string_view name);

// The configured model reference nearest to ref (a typo's likely meaning),
// or "" when none is close.
std::string NearestConfiguredModel(const Config& config, std::string_view ref);

// Warnings about the default model (when a file named one) and its key,
// appended to the load's warnings.
std::vector<std::string> startProblems(const Config& config, bool defaultModelNamed);

// A warning when the credentials file can be read by others; none otherwise.
std::vector<std::string> credentialsFileProblems();

}  // namespace qm::config
