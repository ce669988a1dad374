/*
 * Checks the two connects that may ask the user, using a fake service that records the thread,
 * approver and name of its last call. The first test expects both to run off the caller's thread
 * with the pane's approver. The second expects no approver when none was given, and a refusal that
 * never reaches the service once the task group is closed.
 */
#include "control/services/mcp_admin_control.h"

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "control/services/no_mcp_administration.h"

namespace qm::control {
namespace {

// Returns an empty Error for any launch and counts nothing; the test only compares its pointer
// with the one found in the context.
struct countingApprover final : plugin::LaunchApprover {
  Error ApproveLaunch(const Context&, const plugin::Spec&) override { return Error(); }
};

// Records the thread and the approver each user connect ran with.
struct recordingMCP final : NoMCPServices {
  std::atomic<int> asked{0};
  // These plain fields are written on the task's thread. The test reads them after the call has
  // returned, and the promise and future behind that call order the write before the read.
  std::thread::id on;
  std::shared_ptr<plugin::LaunchApprover> seen;
  std::string name;
  Result<int> ConnectConfiguredMCPServerAsking(const Context& ctx, std::string_view n) override {
    return record(ctx, n, 3);
  }
  Result<int> ReconnectMCPServerAsking(const Context& ctx, std::string_view n) override { return record(ctx, n, 4); }
  Result<int> record(const Context& ctx, std::string_view n, int tools) {
    ++asked;
    on = std::this_thread::get_id();
    seen = plugin::LaunchApproverFrom(ctx);
    name = std::string(n);
    return tools;
  }
};

TEST(MCPAdminControlTest, UserConnectsRunOnTheTasksWithTheLaunchApprover) {
  auto mcp = std::make_shared<recordingMCP>();
  auto approver = std::make_shared<countingApprover>();
  // Declared before admin, so it is destroyed after it, as the reference inside admin requires.
  TaskGroup tasks;
  MCPAdminControl admin(mcp, approver, tasks);

  struct Case {
    std::function<Result<int>()> call;
    int tools;
    std::string name;
  };
  // The differing tool counts, 3 and 4, show which of the two service methods was reached. The
  // padded name shows that spaces pass through untouched.
  const std::vector<Case> cases = {
      {[&] { return admin.ConnectConfiguredMCPServer("docs"); }, 3, "docs"},
      {[&] { return admin.ReconnectMCPServer(" docs "); }, 4, " docs "},
  };
  for (const Case& c : cases) {
    auto got = c.call();
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_EQ(*got, c.tools);
    EXPECT_NE(mcp->on, std::this_thread::get_id()) << "the wait for an answer must not hold the caller's task";
    EXPECT_EQ(mcp->seen, approver);
    EXPECT_EQ(mcp->name, c.name);
  }
}

TEST(MCPAdminControlTest, HeadlessConnectsCarryNoApproverAndClosedTasksRefuse) {
  auto mcp = std::make_shared<recordingMCP>();
  TaskGroup tasks;
  MCPAdminControl admin(mcp, nullptr, tasks);
  ASSERT_TRUE(admin.ConnectConfiguredMCPServer("docs").has_value());
  EXPECT_EQ(mcp->seen, nullptr);
  EXPECT_EQ(plugin::LaunchApproverFrom(admin.WithLaunchApproval(Background())), nullptr);

  tasks.Close();
  auto refused = admin.ReconnectMCPServer("docs");
  ASSERT_FALSE(refused.has_value());
  EXPECT_EQ(refused.error().Message(), "the session is closing");
  // Only the connect made before Close was counted; the refused reconnect did not run.
  EXPECT_EQ(mcp->asked.load(), 1);
}

}  // namespace
}  // namespace qm::control
