// A plan rated high is the user's to settle: a guardian that allows it only
// adds its reason to the card, and the call waits for the user's answer.
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "control/controller.h"
#include "control/controller_test.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

using namespace std::chrono_literals;

// Sends one low and one high install plan through the permission approver of a controller whose
// policy is "ask" and whose guardian allows everything. The low plan settles inside the call. The
// high one blocks its caller, so it runs on a second thread while the test finds the request in
// the sink and answers it by id.
class allowingGuardian : public GuardianReviewer {
 public:
  Review review(const Context&, std::string_view, std::string_view, const agent::SessionPtr&) override {
    ++calls;
    return {true, "the guardian sees no harm", Error()};
  }
  // Atomic because the second review is started from the async thread while the test thread reads
  // the count.
  std::atomic<int> calls{0};
};

TEST(ControllerInstallPlan, AGuardianAllowNeverSettlesAHighPlan) {
  qm::testing::TempDir tmp;
  auto sink = std::make_shared<event::RecordingSink>();
  auto guardian = std::make_shared<allowingGuardian>();
  ControllerOptions o{.Services = WaitingServices()};
  o.Sink = sink;
  o.Executor = std::make_shared<testfakes::FakeExecutor>();
  o.Policy = permission::New("ask", {}, {}, {});
  o.SessionDir = tmp.Path().string();
  o.SessionPath = (tmp.Path() / "s.jsonl").string();
  o.SystemPrompt = "sys";
  o.Guardian = guardian;
  ControllerPtr c = New(std::move(o));
  gateApprover& approver = *c->Approvals().permissionApprover();

  // The rating is the prefix of the plan id, which goes in both as the subject and inside the
  // arguments.
  const std::string low = "low:sha256:0123456789abcdef0123456789abcdef";
  auto settled = approver.ApproveWithPolicyReason(Background(), "install_source", low, "",
                                                  R"({"source":"x","apply":true,"planId":")" + low + "\"}");
  EXPECT_TRUE(settled.Allow);
  EXPECT_TRUE(testfakes::OfKind(sink->Events(), event::Kind::kApprovalRequest).empty());

  const std::string high = "high:sha256:0123456789abcdef0123456789abcdef";
  auto answer = std::async(std::launch::async, [&] {
    return approver.ApproveWithPolicyReason(Background(), "install_source", high, "",
                                            R"({"source":"@s/p","apply":true,"planId":")" + high + "\"}");
  });
  std::string id, reason;
  for (int i = 0; i < 2000 && id.empty(); ++i) {
    for (const auto& e : testfakes::OfKind(sink->Events(), event::Kind::kApprovalRequest)) {
      id = e.Approval.ID;
      reason = e.Approval.Reason;
    }
    if (id.empty()) std::this_thread::sleep_for(5ms);
  }
  ASSERT_FALSE(id.empty());
  // One review for each plan, so the high plan did reach the guardian and was still put to the
  // user.
  EXPECT_EQ(guardian->calls.load(), 2);
  EXPECT_NE(reason.find("the guardian sees no harm"), std::string::npos) << reason;
  EXPECT_EQ(answer.wait_for(50ms), std::future_status::timeout);
  // The user's answer is the opposite of the guardian's, so the refusal below can only come from
  // the user.
  c->Approvals().Approve(id, ApprovalAnswer::Deny);
  EXPECT_FALSE(answer.get().Allow);
  c->Close();
}

}  // namespace
}  // namespace qm::control
