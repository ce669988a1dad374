// Configuration mistakes a first start meets, told in the user's terms: a
// user file that does not parse, a default model that names nothing, a
// provider key left in the shell, a credentials file others can read.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"
#include "config/config.h"
#include "config/decode.h"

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

// The name of names nearest to want (a typo's likely meaning), or "".
std::string NearestName(std::string_view want, const std::vector<std::string>& names);

// "<path>: unknown key defualt_model; did you mean default_model?" for each
// key of the file that no setting reads.
std::vector<std::string> unknownKeyWarnings(std::string_view path, const Metadata& md);

// Warnings about the default model (when a file named one) and its key,
// appended to the load's warnings.
std::vector<std::string> startProblems(const Config& config, bool defaultModelNamed);

// With no configuration file: what to write where when the model in force
// (a built-in one) has no key; "" when it has one.
std::string noConfigurationProblem(const Config& config);

// A warning when the credentials file can be read by others; none otherwise.
std::vector<std::string> credentialsFileProblems();

}  // namespace qm::config
