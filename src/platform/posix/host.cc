/*
 * Answers questions about the machine and process: path rules, system and architecture names,
 * temporary folder, file times, process ID and host name. The names are chosen at compile time, so
 * they describe the build target rather than the running kernel.
 */
#include "platform/host.h"

#include <cerrno>

#include <sys/stat.h>
#include <unistd.h>

#include "platform/env.h"
#include "platform/oserror.h"

namespace qm::platform {

path::PathStyle HostPathStyle() { return path::PathStyle::Posix; }

bool PathsCaseInsensitive() { return false; }

std::string_view HostOS() {
#if defined(__linux__)
  return "linux";
#elif defined(__APPLE__)
  return "darwin";
#elif defined(__FreeBSD__)
  return "freebsd";
#else
  return "unix";
#endif
}

std::string_view HostArch() {
#if defined(__x86_64__)
  return "amd64";
#elif defined(__aarch64__)
  return "arm64";
#elif defined(__i386__)
  return "386";
#elif defined(__arm__)
  return "arm";
#else
  return "unknown";
#endif
}

std::string TempDir() {
  // Getenv gives an empty string for both an unset and an empty TMPDIR, so both fall back to /tmp.
  std::string dir = Getenv("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

std::optional<std::chrono::nanoseconds> FileModTime(std::string_view path) {
  struct stat st {};
  if (::stat(std::string(path).c_str(), &st) != 0) return std::nullopt;
  // Time since the Unix epoch; stat follows symbolic links, so it is the target's time.
  return std::chrono::seconds(st.st_mtim.tv_sec) + std::chrono::nanoseconds(st.st_mtim.tv_nsec);
}

int ProcessID() { return static_cast<int>(::getpid()); }

Result<std::string> Hostname() {
  char buf[256] = {};
  // The last byte is held back and stays zero, so a name that was cut short is still terminated.
  if (::gethostname(buf, sizeof buf - 1) != 0) return Fail(NewOSError("hostname", "", errno));
  return std::string(buf);
}

}  // namespace qm::platform
