// Operating-system failures as qm::Error, with the failing operation, the path
// (when there is one) and the system's code kept as a payload for As<OSError>.
#pragma once

#include <string>

#include "base/error.h"

namespace qm::platform {

struct OSError {
  std::string op;
  std::string path;
  int code = 0;  // errno on POSIX
};

// "op path: text" (or "op: text" without a path), text being the system's
// description of code in Go's lower-case form ("no such file or directory").
Error NewOSError(std::string op, std::string path, int code);

// The system's description of code in the same form.
std::string ErrorText(int code);

// A write the folder itself refuses: its file system is read-only (or its
// rights keep this program out), or its disk is full.
enum class WriteBlock { None, ReadOnly, Full };
WriteBlock WriteBlockOf(const Error& err);

}  // namespace qm::platform
