/*
 * Runs session teardown and Manager close against jobs that obey cancellation and jobs that ignore
 * it. Most tests use a fake clock, so a grace period passes only when the test advances it. Where
 * a wait must time out, it runs on a second thread while the test thread waits for its timer,
 * moves the clock and then reads the result. Latches decide when a job may end.
 */
#include <filesystem>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/jobs_internal.h"
#include "jobs/jobs_test.h"

namespace qm::jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Latch;
using testing::Scripted;
using testing::WaitDone;

// A function that ignores cancellation until the latch opens.
RunFunc Stubborn(std::shared_ptr<Latch> latch) {
  // The job's own context is left unused and the latch is awaited under Background(), so
  // cancelling has no effect on this function.
  return [latch](const Context&, const Writer&) {
    latch->Wait(Background());
    return RunResult{};
  };
}

class TeardownTest : public ::testing::Test {
 protected:
  void SetUp() override { m = NewManager(sink, {WithClock(&clock)}); }
  void TearDown() override {
    // The latch must open before the close. The fake clock is not advanced here, so the five
    // seconds would never pass for a job still blocked.
    latch->Open();
    m->CloseWithGrace(std::chrono::seconds(5));
  }

  FakeClock clock;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();
  ManagerPtr m;
};

TEST_F(TeardownTest, ASessionWithoutJobsTearsDownAtOnce) {
  auto td = m->BeginDestroySession("s");
  EXPECT_FALSE(td.Async());
  EXPECT_TRUE(m->WaitTeardown(Background(), td, std::chrono::seconds(15)).TimedOut.empty());
  // The mark is set even for a session without jobs, and stays until FinishDestroySession.
  EXPECT_TRUE(m->IsDestroying("s"));
  EXPECT_FALSE(m->IsDestroying(""));
  EXPECT_FALSE(m->BeginDestroySession("  ").Async());
}

TEST_F(TeardownTest, AJobIgnoringCancellationIsNamedAfterTheGrace) {
  auto job = m->StartForSession("s", "bash", "npm run dev", Stubborn(latch));
  auto td = m->BeginDestroySession("s");
  ASSERT_TRUE(td.Async());
  // BeginDestroySession sets the status itself, so it reads killed while the function is still
  // running.
  EXPECT_EQ(job->CurrentStatus(), "killed");
  auto fut = std::async(std::launch::async, [&] { return m->WaitTeardown(Background(), td, m->TeardownGrace()); });
  // Time may move only once the wait has armed its timer. Advanced earlier, the clock would
  // already stand at 15s when the wait began, and the limit would fall at 30s.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(15));
  auto res = fut.get();
  ASSERT_TRUE(res.HasTimedOut());
  EXPECT_EQ(res.TimedOut[0], (TeardownJob{"bash-1", "bash", "npm run dev", std::chrono::seconds(15)}));
  auto notices = testing::Notices(*sink);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().Text, "Background job teardown timed out.");
  EXPECT_EQ(notices.back().Level, event::Level::kWarn);
  EXPECT_EQ(notices.back().Detail,
            "background job teardown timed out during destroy session s: bash-1 kind=bash label=\"npm run dev\" "
            "waited=15s");
  // A time-out of 0 reports at once, without waiting.
  EXPECT_EQ(m->WaitTeardown(Background(), td, Duration::zero()).TimedOut.size(), 1u);

  latch->Open();
  ASSERT_TRUE(WaitDone(job));
  // A negative time-out means no limit, and the wait returns because the job has ended.
  EXPECT_TRUE(m->WaitTeardown(Background(), td, Duration(-1)).TimedOut.empty());
  m->FinishDestroySession("s");
  EXPECT_FALSE(m->IsDestroying("s"));
  EXPECT_FALSE(m->OutputForSession("s", "bash-1").found);
  EXPECT_FALSE(m->GetOutput("bash-1").found);
}

TEST_F(TeardownTest, JobsEndingDuringTeardownLeaveNoNoteOrNotice) {
  // This job's completion is queued before the teardown, so it tests the purge. The job in session
  // t shows that other sessions keep theirs.
  auto early = m->StartForSession("s", "bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(early));
  auto other = m->StartForSession("t", "bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(other));
  auto job = m->StartForSession("s", "bash", "", Scripted({}, latch));
  // Counted after the three starts, so a notice caused by the teardown would show as a difference.
  size_t before = testing::Notices(*sink).size();
  auto td = m->BeginDestroySession("s");
  ASSERT_TRUE(WaitDone(job));
  EXPECT_EQ(testing::Notices(*sink).size(), before);
  EXPECT_EQ(m->DrainCompletedNoteForSession("s"), "");
  EXPECT_THAT(m->DrainCompletedNote(), HasSubstr("bash-2 — done"));
}

TEST(ManagerClose, CloseAfterEveryJobEndedRemovesTheTempRootAtOnce) {
  auto m = NewManager(nullptr);
  auto job = m->Start("bash", "", Scripted({"x"}, nullptr));
  ASSERT_TRUE(WaitDone(job));
  std::string root = m->TempRoot();
  ASSERT_TRUE(std::filesystem::exists(root));
  EXPECT_TRUE(m->CloseWithGrace(std::chrono::seconds(15)).empty());
  EXPECT_FALSE(std::filesystem::exists(root));
}

TEST(ManagerClose, CloseNamesAJobThatIgnoresCancellationAndCleansUpLater) {
  FakeClock clock;
  auto sink = std::make_shared<event::RecordingSink>();
  auto m = NewManager(sink, {WithClock(&clock)});
  auto latch = std::make_shared<Latch>();
  // Nobody opens this latch, so only cancellation can end the job.
  auto cancelled = m->Start("bash", "", Scripted({}, std::make_shared<Latch>()));
  auto stubborn = m->Start("task", "review", Stubborn(latch));
  std::string root = m->TempRoot();
  auto fut = std::async(std::launch::async, [&] { return m->CloseWithGrace(std::chrono::seconds(2)); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  // This job must have ended before the clock moves, or it could be listed beside the stubborn
  // one.
  ASSERT_TRUE(WaitDone(cancelled));
  clock.Advance(std::chrono::seconds(2));
  auto left = fut.get();
  ASSERT_EQ(left.size(), 1u);
  EXPECT_EQ(left[0].ID, "task-2");
  EXPECT_THAT(testing::Notices(*sink).back().Detail,
              HasSubstr("background job teardown timed out during close: task-2 kind=task label=\"review\""));
  EXPECT_EQ(cancelled->CurrentStatus(), "killed");
  EXPECT_TRUE(std::filesystem::exists(root));
  latch->Open();
  ASSERT_TRUE(WaitDone(stubborn));
  // The root is removed by a background task after the last job ends, so the test polls for up to
  // 2000 times 5 ms, or ten seconds.
  for (int i = 0; i < 2000 && std::filesystem::exists(root); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  EXPECT_FALSE(std::filesystem::exists(root));
}

}  // namespace
}  // namespace qm::jobs
