// Starting a downloaded installer and finding the running program. Windows
// asks the shell to open the file with administrator rights; here the
// installer is started as a detached child in a session of its own, without
// elevation, and the program does not wait for it. Failures carry the Windows
// error code the shell would give (2, 3, 5 and so on), so callers map one set
// of codes on every system.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

#include "platform/executable.h"

namespace qm::platform {

struct InstallerStart {
  bool Started = false;
  uint32_t WindowsCode = 0;  // set when not started; 0 for a failure without a code
  std::string SystemText{};  // the system's text for the failure
};

// Starts the file at path with no arguments and the process's environment.
InstallerStart StartInstaller(std::string_view path, bool elevated);

// Ends the process at once with the code, after flushing the standard streams.
[[noreturn]] void ExitProcess(int code);

}  // namespace qm::platform
