#include "plugin/launch_approval.h"

#include <gtest/gtest.h>

namespace qm::plugin {
namespace {

class countingApprover final : public LaunchApprover {
 public:
  explicit countingApprover(Error answer) : answer_(std::move(answer)) {}
  Error ApproveLaunch(const Context&, const Spec&) override {
    ++asked;
    return answer_;
  }
  int asked = 0;

 private:
  Error answer_;
};

Spec workspaceServer(std::string command) {
  Spec s;
  s.Name = "repo";
  s.ConfigSource = "project_mcp_json";
  s.Command = std::move(command);
  s.RequireLaunchApproval = true;
  return s;
}

// Under one context a launch is asked once however many steps check it; a
// changed launch is asked anew; without an approver the old refusal stands.
TEST(LaunchApproval, ALaunchIsAskedOncePerContext) {
  auto yes = std::make_shared<countingApprover>(Error());
  const Context turn = WithLaunchApprover(Background(), yes);
  for (int i = 0; i < 3; ++i) {
    auto got = ApproveLaunchForUse(turn, workspaceServer("node"));
    ASSERT_TRUE(got.has_value()) << got.error().Message();
    EXPECT_TRUE(got->Authorized);
  }
  EXPECT_EQ(yes->asked, 1);
  ASSERT_TRUE(ApproveLaunchForUse(turn, workspaceServer("sh")).has_value());
  EXPECT_EQ(yes->asked, 2);
  // The next turn asks again.
  ASSERT_TRUE(ApproveLaunchForUse(WithLaunchApprover(Background(), yes), workspaceServer("node")).has_value());
  EXPECT_EQ(yes->asked, 3);

  Spec own = workspaceServer("node");
  own.RequireLaunchApproval = false;
  own.Authorized = true;
  ASSERT_TRUE(ApproveLaunchForUse(turn, own).has_value());
  EXPECT_EQ(yes->asked, 3) << "a server that needs no approval is not asked for";

  auto unasked = ApproveLaunchForUse(Background(), workspaceServer("node"));
  ASSERT_FALSE(unasked.has_value());
  EXPECT_TRUE(Is(unasked.error(), ErrLaunchApprovalRequired)) << unasked.error().Message();
}

// A decline holds for the rest of the context (the model cannot ask the
// user again in the same turn); the next one asks anew.
TEST(LaunchApproval, ADeclineHoldsForTheContext) {
  auto no = std::make_shared<countingApprover>(Error::WithCause("declined", ErrLaunchDeclined));
  const Context turn = WithLaunchApprover(Background(), no);
  for (int i = 0; i < 2; ++i) {
    auto got = ApproveLaunchForUse(turn, workspaceServer("node"));
    ASSERT_FALSE(got.has_value());
    EXPECT_TRUE(Is(got.error(), ErrLaunchDeclined));
  }
  EXPECT_EQ(no->asked, 1);
  EXPECT_FALSE(ApproveLaunchForUse(WithLaunchApprover(Background(), no), workspaceServer("node")).has_value());
  EXPECT_EQ(no->asked, 2);
}

}  // namespace
}  // namespace qm::plugin
