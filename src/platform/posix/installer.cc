#include "platform/installer.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <iostream>
#include <vector>

#include "platform/env.h"

namespace qm::platform {

namespace {

// The Windows codes of the shell's failures for the errno of a start.
uint32_t windowsCodeOf(int err) {
  switch (err) {
    case ENOENT: return 2;   // ERROR_FILE_NOT_FOUND
    case ENOTDIR: return 3;  // ERROR_PATH_NOT_FOUND
    case EACCES:
    case EPERM: return 5;      // ERROR_ACCESS_DENIED
    case ENOEXEC: return 193;  // ERROR_BAD_EXE_FORMAT
    default: return 1359;      // ERROR_INTERNAL_ERROR
  }
}

}  // namespace

InstallerStart StartInstaller(std::string_view rawPath, bool) {
  const std::string path(rawPath);
  // The verified file is in the private cache folder (0700); it needs its
  // execute bit for the owner only.
  struct stat st {};
  if (::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode)) ::chmod(path.c_str(), (st.st_mode & 0700) | 0700);
  std::vector<std::string> env = Environ();
  std::vector<char*> envp;
  for (auto& e : env) envp.push_back(e.data());
  envp.push_back(nullptr);
  std::string arg0 = path;
  char* argv[] = {arg0.data(), nullptr};

  int pipefd[2];
  if (::pipe2(pipefd, O_CLOEXEC) != 0) return {false, windowsCodeOf(errno), std::strerror(errno)};
  // Fork twice so that the installer is nobody's child here and outlives us:
  // the middle process leaves at once, the grandchild reports a failed exec
  // through the pipe (closed on a successful one).
  pid_t mid = ::fork();
  if (mid < 0) {
    int err = errno;
    ::close(pipefd[0]);
    ::close(pipefd[1]);
    return {false, windowsCodeOf(err), std::strerror(err)};
  }
  if (mid == 0) {
    ::close(pipefd[0]);
    ::setsid();
    pid_t child = ::fork();
    if (child != 0) ::_exit(child < 0 ? 1 : 0);
    int devnull = ::open("/dev/null", O_RDONLY);
    if (devnull >= 0) ::dup2(devnull, 0);
    ::execve(path.c_str(), argv, envp.data());
    int err = errno;
    (void)!::write(pipefd[1], &err, sizeof err);
    ::_exit(127);
  }
  ::close(pipefd[1]);
  int status = 0;
  while (::waitpid(mid, &status, 0) < 0 && errno == EINTR) {
  }
  int err = 0;
  ssize_t n;
  while ((n = ::read(pipefd[0], &err, sizeof err)) < 0 && errno == EINTR) {
  }
  ::close(pipefd[0]);
  if (n == static_cast<ssize_t>(sizeof err)) return {false, windowsCodeOf(err), std::strerror(err)};
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) return {false, 0, "the start of the installer failed"};
  return {true, 0, ""};
}

void ExitProcess(int code) {
  std::cout.flush();
  std::cerr.flush();
  std::fflush(nullptr);
  ::_exit(code);
}

}  // namespace qm::platform
