// Which requests of the page go to the hub: the API paths of a pane, the
// hub's own paths and the "/rt/<id>" prefix; and where the front end's built
// files are found.
#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "base/error.h"

namespace qm::desktop {

// (pane id, rest): "/rt/r2/submit" gives ("r2", "/submit"), "/rt/r2" ("r2", "/"),
// any other path ("", path).
std::pair<std::string, std::string> splitRuntimePath(std::string_view path);
bool isAPIPath(std::string_view path);
bool isHubPath(std::string_view path);

inline constexpr std::string_view kFrontendMissing =
    "no front end's built files (a folder frontend-next/dist holding index.html) beside the program, in the "
    "parent of the current folder or in the current folder";

// The first folder holding an index.html file: frontend-next/dist beside the
// executable, then ../frontend-next/dist and frontend-next/dist of the current folder.
Result<std::string> frontendAssets();
// The same search from the given executable folder and current folder.
Result<std::string> frontendAssetsFrom(std::string_view exe_dir, std::string_view cwd);

}  // namespace qm::desktop
