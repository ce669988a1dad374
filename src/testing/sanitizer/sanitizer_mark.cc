// Compiled into every program of the sanitizer build. A process in which a
// sanitizer reports an error leaves a mark in $QM_SANITIZER_MARKS, so
// scripts/asan-run fails a run whose child hit undefined behaviour even when
// that child's standard error was discarded and its status went unchecked:
// this toolchain's UBSan writes its report only to standard error. UBSan
// calls the hook below on each report (it has its own runtime, so the death
// callback of ASan's never sees its errors).
#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>

extern "C" void __sanitizer_set_death_callback(void (*callback)(void));

namespace {

void markReport() {
  const char* dir = std::getenv("QM_SANITIZER_MARKS");
  if (dir == nullptr || *dir == '\0') return;
  char path[4096];
  std::snprintf(path, sizeof path, "%s/error.%d", dir, static_cast<int>(::getpid()));
  const int fd = ::open(path, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  char exe[1024] = "?";
  const ssize_t n = ::readlink("/proc/self/exe", exe, sizeof exe - 1);
  if (n > 0) exe[n] = '\0';
  char line[4096 + 256];
  const int len = std::snprintf(line, sizeof line,
                                "a sanitizer reported an error in process %d (%s); the report went to its "
                                "standard error\n",
                                static_cast<int>(::getpid()), exe);
  if (len > 0) (void)!::write(fd, line, static_cast<size_t>(len) < sizeof line ? len : sizeof line - 1);
  ::close(fd);
}

[[gnu::constructor]] void installReportMark() { __sanitizer_set_death_callback(markReport); }

}  // namespace

extern "C" void __ubsan_on_report() { markReport(); }
