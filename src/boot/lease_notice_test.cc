/*
 * Checks the notice built for each wait outcome, including how the elapsed time is rounded and
 * printed, and then that LeaseWaitNotice delivers such a notice to its sink.
 */
#include "boot/lease_notice.h"

#include <gtest/gtest.h>

#include "event/recording_sink_test.h"

namespace qm::boot {
namespace {

using namespace std::chrono_literals;
using workspacelease::WaitOutcome;

TEST(LeaseNoticeTest, EachOutcomeHasItsNotice) {
  struct Case {
    WaitOutcome outcome;
    std::chrono::nanoseconds elapsed;
    std::string text, detail, code;
  };
  // The times cover both sides of the rounding to 100 ms: 2349 ms leaves 49 and drops to 2.3s,
  // while 61250 ms and 1050 ms leave exactly 50 and rise to 1m1.3s and 1.1s. The busy notice has a
  // fixed detail, so its 1003 ms appears nowhere.
  const std::vector<Case> cases = {
      {WaitOutcome::WaitBusy, 1003ms,
       "Another session is writing to this workspace; this session will continue automatically when it is safe.",
       "workspace write lease is busy; read-only work remains concurrent", "workspace_lease"},
      {WaitOutcome::WaitResumed, 2349ms, "The workspace is free again; this session has continued.",
       "waited 2.3s for the workspace write lease", "workspace_lease_resumed"},
      {WaitOutcome::WaitResumed, 61250ms, "The workspace is free again; this session has continued.",
       "waited 1m1.3s for the workspace write lease", "workspace_lease_resumed"},
      {WaitOutcome::WaitAbandoned, 1050ms, "The wait for the workspace ended before this session's turn to write came.",
       "waited 1.1s; the turn was cancelled or timed out first", "workspace_lease_abandoned"},
  };
  for (const auto& c : cases) {
    auto e = workspaceLeaseNotice({c.outcome, c.elapsed});
    EXPECT_EQ(e.Kind, event::Kind::kNotice);
    EXPECT_EQ(e.Text, c.text);
    EXPECT_EQ(e.Detail, c.detail);
    EXPECT_EQ(e.Code, c.code);
  }
  // One report must give exactly one event; its code shows that the outcome passed through.
  auto sink = std::make_shared<event::RecordingSink>();
  LeaseWaitNotice(sink)({WaitOutcome::WaitBusy, 1s});
  ASSERT_EQ(sink->Events().size(), 1u);
  EXPECT_EQ(sink->Events()[0].Code, "workspace_lease");
}

}  // namespace
}  // namespace qm::boot
