// The sanitizer build's check of scripts/asan-run: this program starts itself
// again as a child that hits undefined behaviour, throws the child's standard
// error away, ignores its status and exits 0. Run through asan-run, the run
// must fail all the same.
#include <sys/wait.h>
#include <unistd.h>

#include <climits>
#include <cstdio>
#include <cstring>

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
    volatile int big = INT_MAX;
    volatile int sum = big + argc;  // signed overflow
    return sum == 0;
  }
  const pid_t pid = ::fork();
  if (pid == 0) {
    if (std::freopen("/dev/null", "w", stderr) == nullptr) _exit(2);
    ::execl("/proc/self/exe", argv[0], "child", static_cast<char*>(nullptr));
    _exit(2);
  }
  int status = 0;
  (void)::waitpid(pid, &status, 0);
  return 0;
}
