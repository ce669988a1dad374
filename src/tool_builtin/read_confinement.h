// confineRead over the many files of a walk: the links of each folder are
// resolved once, and a file's own link only when it is one.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "tool_builtin/paths.h"

namespace qm::tool::builtin {

class ReadConfinement {
 public:
  explicit ReadConfinement(const std::vector<std::string>& forbidRoots, PathRules rules = HostRules());
  // Whether a reader must act as if p did not exist; link: p itself is a
  // symbolic link.
  bool Refused(std::string_view p, bool link);
  // The same for a file that is no link, named name in the folder whose real
  // path the caller resolved once for all its files.
  bool RefusedIn(std::string_view realDir, std::string_view name);

 private:
  const std::vector<std::string>* forbid_;
  PathRules rules_;
  std::string dir_;
  std::string realDir_;
  bool dirResolved_ = false;
  // What RefusedIn worked out for its last folder: whether the folder lies in
  // a refused root, and the refused roots that are files right in it.
  std::string inDir_;
  bool inDirKnown_ = false, inDirProtect_ = false, inDirRefused_ = false;
  std::vector<std::string> inDirNames_;
};

}  // namespace qm::tool::builtin
