// The comparison key of a skill folder: loading matches the folders of
// plugin packages by it, and the skill edits match list entries by it.
#pragma once

#include <string>
#include <string_view>

#include "path/style.h"

namespace qm::config {

// Trimmed, ${VAR} expanded from the environment, a leading "~" replaced by
// the home folder, made absolute, links resolved and cleaned (each step
// skipped when it fails), and lower-cased where the host compares paths
// without case. A key for comparisons only; lists keep paths as written.
std::string CanonicalSkillPath(std::string_view path);
// The same key under the given style: Windows keys are cleaned in its form
// and lower-cased.
std::string CanonicalSkillPath(std::string_view path, path::PathStyle style);

}  // namespace qm::config
