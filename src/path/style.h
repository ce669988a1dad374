// Which operating system's path rules a lexical path function applies. The
// platform layer says which one the host uses; tests pass either.
#pragma once

namespace qm::path {

enum class PathStyle {
  Windows,  // drive letters and UNC volumes, '\' and '/' as separators, case-insensitive names
  Posix,    // '/' only, case-sensitive
};

}  // namespace qm::path
