// The running installation and the start of a verified installer: the
// layout found from the executable (Here) and the edition's Line, whose
// installer runs with administrator rights where the system has them.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace qm::desktop::update {

struct Line {
  std::vector<std::string> Launchers{};
  bool ElevatedInstaller = false;

  // Starts the installer and returns; the program does not wait for it.
  Result<> RunInstaller(std::string_view path) const;
};

struct Layout {
  std::string Executable{};
  std::string Root{};
  std::string Launcher{};
};

Layout Here(const Line& line);
// The layout for an executable path ("" gives an empty layout).
Layout layoutFor(const Line& line, const std::string& executable);

// The texts of the shell's failures by their Windows error code (0: no code).
Error installerStartError(uint32_t windowsCode, std::string_view systemText);

}  // namespace qm::desktop::update
