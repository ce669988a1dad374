/*
 * Finds the running program's path through /proc/self/exe; empty when the link cannot be read.
 */
#include "platform/executable.h"

#include <filesystem>

namespace qm::platform {

std::string ExecutablePath() {
  std::error_code ec;
  auto p = std::filesystem::read_symlink("/proc/self/exe", ec);
  return ec ? std::string() : p.string();
}

}  // namespace qm::platform
