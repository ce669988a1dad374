#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

namespace qm::platform {
namespace {

// In a child of its own (the handlers and the mask are the process's): a
// thread that does not keep the requests blocked, as one a library starts
// before main may not, then the waiter. Exits 0 once the context ends with the cause.
[[noreturn]] void childWaitsForTermination(int ready_fd) {
  // A thread that blocks the requests now and then and lets them through
  // between, so a request can be pending for the waiter and then taken here.
  // The child ends with _exit, so the thread is never joined: it spins until then.
  std::jthread spinner([](std::stop_token stop) {
    sigset_t requests;
    sigemptyset(&requests);
    sigaddset(&requests, SIGINT);
    sigaddset(&requests, SIGTERM);
    while (!stop.stop_requested()) {
      pthread_sigmask(SIG_BLOCK, &requests, nullptr);
      sched_yield();
      pthread_sigmask(SIG_UNBLOCK, &requests, nullptr);
      sched_yield();
    }
  });
  const Context ctx = WithShutdownSignals(Background());
  char one = 1;
  (void)!::write(ready_fd, &one, 1);
  ctx.WaitFor(std::chrono::seconds(10));
  const bool ok = ctx.Done() && ctx.Cause() && ctx.Cause().Message() == "terminated";
  ::_exit(ok ? 0 : 1);
}

// A request that a thread which does not block it takes is still seen: the
// waiter must never wait on the signal descriptor for a request already gone.
TEST(ShutdownSignals, ARequestThatReachesAThreadWhichDoesNotBlockItEndsTheContextNotTheProcess) {
  for (int round = 0; round < 100; ++round) {
    int ready[2];
    ASSERT_EQ(::pipe(ready), 0);
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      ::close(ready[0]);
      childWaitsForTermination(ready[1]);
    }
    ::close(ready[1]);
    char b = 0;
    ASSERT_EQ(::read(ready[0], &b, 1), 1) << "round " << round;
    ::close(ready[0]);
    ASSERT_EQ(::kill(pid, SIGTERM), 0);
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": the request was never seen";
  }
}

}  // namespace
}  // namespace qm::platform
