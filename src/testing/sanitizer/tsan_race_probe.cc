// The tsan build's check of scripts/tsan-run: this program starts itself
// again as a child in which two threads race on one variable, throws the
// child's standard error away, ignores its status and exits 0. Run through
// tsan-run, the run must fail all the same.
#include <pthread.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>

namespace {

int shared = 0;

void* bump(void*) {
  ++shared;
  return nullptr;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc > 1 && std::strcmp(argv[1], "child") == 0) {
    pthread_t a, b;
    pthread_create(&a, nullptr, bump, nullptr);
    pthread_create(&b, nullptr, bump, nullptr);
    pthread_join(a, nullptr);
    pthread_join(b, nullptr);
    return shared == 0;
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
