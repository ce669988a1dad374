// The comparison key of a skill folder.
#pragma once

#include <string>
#include <string_view>

namespace qm::config {

// Trimmed, ${VAR} expanded from the environment, a leading "~" replaced by
// the home folder, made absolute, links resolved and cleaned (each step
// skipped when it fails), and lower-cased where the host compares paths
// without case. A key for comparisons only; lists keep paths as written.
std::string CanonicalSkillPath(std::string_view path);

}  // namespace qm::config
