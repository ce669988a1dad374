#include "pluginpkg/describe.h"

#include <algorithm>

namespace qm::pluginpkg {

Result<std::vector<std::string>> InstalledNames(std::string_view home) {
  auto state = LoadState(home);
  if (!state) return Fail(state.error());
  std::vector<std::string> names;
  for (const auto& p : state->Plugins) names.push_back(p.Name);
  std::sort(names.begin(), names.end());
  return names;
}

}  // namespace qm::pluginpkg
