/*
 * Tells whether a module is off and prints the set as a label for a run. Both printed forms take
 * their names from Ordered, which ranks them by place in Modules, so the text does not follow the
 * map's alphabetical order.
 */
#include "ablation/ablation.h"

#include <algorithm>
#include <vector>

#include "text/strings.h"

namespace qm::ablation {
namespace {

size_t Position(std::string_view module) {
  for (size_t i = 0; i < Modules.size(); ++i) {
    if (Modules[i] == module) return i;
  }
  return 0;  // unknown names sort with the first module
}

// Every entry of the map, whatever its value, in module order.
std::vector<std::string> Ordered(const std::map<Module, bool, std::less<>>& off) {
  std::vector<std::string> names;
  for (const auto& [name, _] : off) names.push_back(name);
  // The map yields names alphabetically, and a stable sort keeps that order between equal ranks,
  // such as evidence and an unknown name, both 0.
  std::stable_sort(names.begin(), names.end(),
                   [](const std::string& a, const std::string& b) { return Position(a) < Position(b); });
  return names;
}

}  // namespace

bool Set::Off(std::string_view module) const {
  auto it = off_.find(module);
  return it != off_.end() && it->second;
}

std::string Set::Arm() const {
  if (Empty()) return "full";
  std::vector<std::string> names = Ordered(off_);
  for (std::string& n : names) n = "no-" + n;
  return text::Join(names, "+");
}

std::string Set::String() const {
  if (Empty()) return "none";
  return text::Join(Ordered(off_), ",");
}

}  // namespace qm::ablation
