// Small skill files and helpers for the tests of this package.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "skill/skill.h"

namespace qm::skill::testfix {

inline std::string skillFile(std::string_view description, std::string_view extra = "") {
  return "---\ndescription: " + std::string(description) + "\n" + std::string(extra) + "---\nBody.\n";
}

inline std::vector<std::string> namesOf(const std::vector<Skill>& skills) {
  std::vector<std::string> out;
  for (const auto& s : skills) out.push_back(s.Name);
  return out;
}

}  // namespace qm::skill::testfix
