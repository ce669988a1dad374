#include "platform/signals.h"

#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <thread>

namespace qm::platform {

Context WithShutdownSignals(const Context& parent) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit the mask, so only the waiter below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(parent);
  std::thread([set, cancel = cancel] {
    int sig = 0;
    if (sigwait(&set, &sig) == 0) {
      cancel(Error::New(sig == SIGINT ? "interrupt" : "terminated"));
      // A second request while shutting down ends the process at once.
      if (sigwait(&set, &sig) == 0) _exit(128 + sig);
    }
  }).detach();
  return ctx;
}

}  // namespace qm::platform
