/*
 * Picks a workspace's session folder, taking an empty project path as the signal to fall back.
 */
#include "serve/routes/runtime_build.h"

#include "config/well_known.h"

namespace qm::serve {

std::string SessionDirFor(std::string_view root) {
  std::string dir = config::ProjectSessionDir(root);
  return dir.empty() ? config::SessionDir() : dir;
}

}  // namespace qm::serve
