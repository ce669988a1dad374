/*
 * Tests ChildProcess by letting this binary spawn its own Reporter test, once to a normal end and
 * once hanging until it is killed. Reporter skips itself unless it has the reporter role, and the
 * parent test skips itself in any role, so a child cannot spawn further children.
 */
#include "testing/child_process.h"

#include <signal.h>
#include <sys/wait.h>

#include <thread>

#include <gtest/gtest.h>

#include "platform/env.h"

namespace qm::testing {
namespace {

TEST(ChildProcessChild, Reporter) {
  if (ChildRole() != "reporter") GTEST_SKIP() << "runs only as a child";
  ChildReport("hello " + platform::Getenv("QM_CHILD_WORD"));
  if (platform::Getenv("QM_CHILD_HANG") == "1") {
    while (true) std::this_thread::sleep_for(std::chrono::seconds(1));
  }
  ChildReport("bye");
}

TEST(ChildProcessTest, ReportsReachTheParentAndKillEndsTheChild) {
  if (!ChildRole().empty()) GTEST_SKIP();
  ChildReport("never seen");  // outside a child this does nothing

  auto done = ChildProcess::SpawnSelf("ChildProcessChild.Reporter", "reporter", {{"QM_CHILD_WORD", "there"}});
  // Waiting before reading works because two short lines fit in the pipe's buffer, so the child
  // does not block on its writes.
  const int status = done.Wait();
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  EXPECT_EQ(done.ReadRest(), (std::vector<std::string>{"hello there", "bye"}));

  auto hung = ChildProcess::SpawnSelf("ChildProcessChild.Reporter", "reporter",
                                      {{"QM_CHILD_WORD", "x"}, {"QM_CHILD_HANG", "1"}});
  // Receiving this line shows that the child is up and past its first report before it is killed.
  EXPECT_EQ(hung.ReadLine(std::chrono::seconds(30)), "hello x");
  hung.Kill(SIGKILL);
  const int killed = hung.Wait();
  EXPECT_TRUE(WIFSIGNALED(killed) && WTERMSIG(killed) == SIGKILL);
  EXPECT_TRUE(hung.ReadRest().empty());
}

}  // namespace
}  // namespace qm::testing
