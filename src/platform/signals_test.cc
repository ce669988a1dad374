#include "platform/signals.h"

#include <gtest/gtest.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <thread>

#include "testing/child_process.h"

namespace qm::platform {
namespace {

constexpr const char* kUnblockedThreadTest =
    "ShutdownSignals.ARequestThatReachesAThreadWhichDoesNotBlockItEndsTheContextNotTheProcess";

// In a child of its own (the handlers and the mask are the process's): a
// thread that does not keep the requests blocked, as one a library starts
// before main may not, then the waiter. Exits 0 once the context ends with the cause.
[[noreturn]] void childWaitsForTermination() {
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
  qm::testing::ChildReport("ready");
  ctx.WaitFor(std::chrono::seconds(10));
  const bool ok = ctx.Done() && ctx.Cause() && ctx.Cause().Message() == "terminated";
  ::_exit(ok ? 0 : 1);
}

// A request that a thread which does not block it takes is still seen: the
// waiter must never wait on the signal descriptor for a request already gone.
// Each child is a new run of this binary, not a bare fork: a fork of a test
// process that earlier tests left with threads of the shared executor would
// inherit their records, never their threads.
TEST(ShutdownSignals, ARequestThatReachesAThreadWhichDoesNotBlockItEndsTheContextNotTheProcess) {
  if (qm::testing::ChildRole() == "unblocked-thread") childWaitsForTermination();
  for (int round = 0; round < 100; ++round) {
    auto child = qm::testing::ChildProcess::SpawnSelf(kUnblockedThreadTest, "unblocked-thread");
    ASSERT_EQ(child.ReadLine(std::chrono::seconds(60)), "ready") << "round " << round;
    child.Kill(SIGTERM);
    const int status = child.Wait();
    ASSERT_TRUE(WIFEXITED(status)) << "round " << round << ": ended by signal " << WTERMSIG(status);
    ASSERT_EQ(WEXITSTATUS(status), 0) << "round " << round << ": the request was never seen";
  }
}

}  // namespace
}  // namespace qm::platform
