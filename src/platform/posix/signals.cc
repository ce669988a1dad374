#include "platform/signals.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdint>
#include <memory>

#include "base/executor.h"
#include "platform/unique_fd.h"

namespace qm::platform {

namespace {

// Written by the handler of a request that reached a thread which never
// blocked it (one a library started before main).
std::atomic<int> g_handlerPipe{-1};

void onRequest(int sig) {
  const int saved = errno;
  const unsigned char b = static_cast<unsigned char>(sig);
  if (int fd = g_handlerPipe.load(); fd >= 0) (void)!::write(fd, &b, 1);
  errno = saved;
}

}  // namespace

Context WithShutdownSignals(const Context& parent) {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  // A closed terminal or a dropped ssh session: the program closes as it
  // does when asked to end.
  sigaddset(&set, SIGHUP);
  // Threads started later inherit the mask, so only the waiter below sees them.
  KeepShutdownSignalsBlocked();
  auto [ctx, cancel] = WithCancel(parent);
  // The waiter belongs to the shared executor and ends when it closes at
  // exit, so a descriptor readable on either side wakes it.
  // Non-blocking: a request poll saw pending here may be taken by a thread
  // that does not block it (its handler writes the pipe instead), and a
  // blocking read would then wait for a request that never comes.
  auto signals = std::make_shared<UniqueFd>(::signalfd(-1, &set, SFD_CLOEXEC | SFD_NONBLOCK));
  auto wake = std::make_shared<UniqueFd>(::eventfd(0, EFD_CLOEXEC));
  int ends[2] = {-1, -1};
  auto handled = std::make_shared<UniqueFd>(::pipe2(ends, O_CLOEXEC | O_NONBLOCK) == 0 ? ends[0] : -1);
  if (handled->Valid()) {
    g_handlerPipe.store(ends[1]);
    struct sigaction sa{};
    sa.sa_handler = onRequest;
    sigemptyset(&sa.sa_mask);
    sa.sa_flags = SA_RESTART;
    ::sigaction(SIGINT, &sa, nullptr);
    ::sigaction(SIGTERM, &sa, nullptr);
    ::sigaction(SIGHUP, &sa, nullptr);
  }
  Executor::Shared().Go([set, signals, wake, handled, cancel = cancel](const Context& stop) {
    const uint64_t reg = stop.OnDone([wake] {
      uint64_t one = 1;
      (void)!::write(wake->Get(), &one, sizeof one);
    });
    bool first = true;
    while (!stop.Done()) {
      int sig = 0;
      if (signals->Valid() && wake->Valid()) {
        struct pollfd fds[3] = {{signals->Get(), POLLIN, 0}, {wake->Get(), POLLIN, 0}, {handled->Get(), POLLIN, 0}};
        if (::poll(fds, handled->Valid() ? 3 : 2, -1) < 0) {
          if (errno == EINTR) continue;
          break;
        }
        if (fds[1].revents != 0) break;
        unsigned char b = 0;
        signalfd_siginfo info{};
        if (handled->Valid() && ::read(handled->Get(), &b, 1) == 1) {
          sig = b;
        } else if (::read(signals->Get(), &info, sizeof info) == static_cast<ssize_t>(sizeof info)) {
          sig = static_cast<int>(info.ssi_signo);
        } else {
          continue;
        }
      } else if (sigwait(&set, &sig) != 0) {
        break;
      }
      if (!first) _exit(128 + sig);  // a second request while shutting down ends the process at once
      first = false;
      cancel(Error::New(sig == SIGINT ? "interrupt" : sig == SIGHUP ? "hangup" : "terminated"));
    }
    stop.RemoveOnDone(reg);
  });
  return ctx;
}

void KeepShutdownSignalsBlocked() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
}

}  // namespace qm::platform
