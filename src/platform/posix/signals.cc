#include "platform/signals.h"

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/executor.h"
#include "platform/unique_fd.h"

namespace qm::platform {

Context WithShutdownSignals(const Context& parent) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // Threads started later inherit the mask, so only the waiter below sees them.
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  auto [ctx, cancel] = WithCancel(parent);
  // The waiter belongs to the shared executor and ends when it closes at
  // exit, so a descriptor readable on either side wakes it.
  auto signals = std::make_shared<UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC));
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  Executor::Shared().Go([set, signals, wake, cancel = cancel](const Context& stop) {
    const uint64_t reg = stop.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake->Get(), &one, sizeof one);
    });
    bool first = true;
    while (!stop.Done()) {
      int sig = 0;
      if (signals->Valid() && wake->Valid()) {
        struct pollfd fds[2] = {{signals->Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        signalfd_siginfo info{};
        if (::read(signals->Get(), &info, sizeof info) != static_cast<ssize_t>(sizeof info)) continue;
        sig = static_cast<int>(info.ssi_signo);
      } else if (sigwait(&set, &sig) != 0) {
        break;
      }
      if (!first) _exit(128 + sig);  // a second request while shutting down ends the process at once
      first = false;
      cancel(Error::New(sig == SIGINT ? "interrupt" : "terminated"));
    }
    stop.RemoveOnDone(reg);
  });
  return ctx;
}

}  // namespace qm::platform
