/*
 * Exercises waiting on jobs, matching patterns in their output and the warning about silent jobs.
 * Jobs are held open by latches, and tests add output through the job's writer from their own
 * thread. Waits that must be overtaken by a write, a cancel or the clock run on a second thread.
 * Before acting on those, the tests mostly wait for a sign that the wait is in place: an armed
 * timer on the fake clock or a watch listed on the job.
 */
#include <re2/re2.h>

#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/jobs_internal.h"
#include "jobs/jobs_test.h"
#include "secrets/secrets.h"

namespace qm::jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Latch;
using testing::Scripted;
using testing::WaitDone;

class WaitTest : public ::testing::Test {
 protected:
  // With a stall of zero no monitor starts, so the timers on the clock come from the waits alone.
  void Make(Duration stall = Duration::zero()) {
    m = NewManager(sink, {WithClock(&clock), WithStalledWarningAfter(stall)});
  }
  void TearDown() override {
    // Opening the latch lets the jobs end. The close could not time out by itself, since nothing
    // advances the fake clock during it.
    if (latch) latch->Open();
    if (m) m->CloseWithGrace(std::chrono::seconds(5));
  }
  // Writes a chunk through the job's writer from the test thread.
  void Write(const JobPtr& job, std::string_view chunk) { Manager::Impl::writeOutput(*m, *job, chunk); }

  FakeClock clock;
  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();
  ManagerPtr m;
};

TEST_F(WaitTest, NothingToWaitForReturnsFinishedAtOnce) {
  Make();
  auto [r, outcome] = m->Wait(Background(), {}, {});
  EXPECT_TRUE(r.empty());
  EXPECT_EQ(outcome, "finished");
  // An unknown ID is dropped rather than reported, which leaves nothing to wait for.
  auto [r2, outcome2] = m->Wait(Background(), {"bash-9"}, {});
  EXPECT_TRUE(r2.empty());
  EXPECT_EQ(outcome2, "finished");
}

TEST_F(WaitTest, ATimeoutReportsProgressAndTheBytesOfTheWait) {
  Make();
  auto job = m->Start("bash", "srv", Scripted({}, latch));
  // Written before the wait, so these bytes count in Produced but not in Delta.
  Write(job, std::string(1536, 'a'));
  clock.Advance(std::chrono::seconds(3));
  WaitOptions opts;
  opts.Timeout = std::chrono::seconds(2);
  auto fut = std::async(std::launch::async, [&] { return m->Wait(Background(), {"bash-1"}, opts); });
  // The wait records its byte counts before it arms the timer. Once the timer is seen, the next
  // 512 bytes are sure to fall within the wait.
  ASSERT_TRUE(clock.WaitForTimers(1));
  Write(job, std::string(512, 'b'));
  clock.Advance(std::chrono::seconds(2));
  auto [r, outcome] = fut.get();
  EXPECT_EQ(outcome, "timeout");
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(r[0].Status, "running");
  ASSERT_TRUE(r[0].Progress.has_value());
  EXPECT_EQ(r[0].Progress->Produced, 2048);
  EXPECT_EQ(r[0].Progress->Delta, 512);
  // The clock moved 3s before the wait and 2s during it, which gives 5s of running. The last write
  // came at 3s, so the silence is 2s.
  EXPECT_EQ(r[0].Progress->Running, std::chrono::seconds(5));
  EXPECT_EQ(r[0].Progress->Silent, std::chrono::seconds(2));
  EXPECT_TRUE(r[0].Progress->Spoke);
  EXPECT_EQ(r[0].Output, std::string(1536, 'a') + std::string(512, 'b'));
}

// Output that ends with what may begin one of the program's secrets waits
// out of the log for the next write, yet a pattern sees it at once.
TEST_F(WaitTest, APatternMatchesTheEndTheSecretMaskKeepsBack) {
  // The value starts with y, so the final y of "server ready" may be the start of the secret and
  // is held back.
  secrets::RegisterSecretValue("wait test", "y-wait-secret-0123456789");
  Make();
  auto job = m->Start("bash", "", Scripted({}, latch));
  Write(job, "server ready");
  WaitOptions held;
  // Matches only if the held y is joined to the logged text, here by the check that watch makes at
  // once.
  held.Match = std::make_shared<re2::RE2>("ready$");
  EXPECT_EQ(m->Wait(Background(), {"bash-1"}, held).second, "matched");

  WaitOptions later;
  later.Match = std::make_shared<re2::RE2>("again y$");
  auto fut = std::async(std::launch::async, [&] { return m->Wait(Background(), {"bash-1"}, later); });
  // Writing only after the watch is listed makes the match come from notifyWatchesLocked and not
  // from the first check.
  while ([&] {
    std::lock_guard lock(job->mu);
    return job->watches.empty();
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  Write(job, " again y");
  EXPECT_EQ(fut.get().second, "matched");
}

TEST_F(WaitTest, APatternMatchesHeldOutputAtOnceAndNewOutputWhenWritten) {
  Make();
  auto job = m->Start("bash", "", Scripted({"listening on 8080\n"}, latch));
  // The output must be there before the wait starts, so that the match is found in text already
  // held.
  while ([&] {
    std::lock_guard lock(job->mu);
    return job->written == 0;
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  WaitOptions held;
  held.Match = std::make_shared<re2::RE2>("listening on \\d+");
  EXPECT_EQ(m->Wait(Background(), {}, held).second, "matched");

  WaitOptions later;
  later.Match = std::make_shared<re2::RE2>("READY");
  auto fut = std::async(std::launch::async, [&] { return m->Wait(Background(), {"bash-1"}, later); });
  // The watch is in place once the job lists it.
  while ([&] {
    std::lock_guard lock(job->mu);
    return job->watches.empty();
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // The pattern is split over two writes, so neither chunk matches alone and the watch has to
  // carry the first one over.
  Write(job, "almost RE");
  Write(job, "ADY\n");
  auto [r, outcome] = fut.get();
  EXPECT_EQ(outcome, "matched");
  EXPECT_EQ(r[0].Status, "running");
  std::lock_guard lock(job->mu);
  // The wait takes its watch off the job before it returns, although the job runs on.
  EXPECT_TRUE(job->watches.empty());
}

TEST_F(WaitTest, CancellingTheCallEndsTheWaitButNotTheJobs) {
  Make();
  auto job = m->Start("bash", "", Scripted({}, latch));
  auto [ctx, cancel] = WithCancel(Background());
  auto fut = std::async(std::launch::async, [&, ctx = ctx] { return m->Wait(ctx, {}, {}); });
  // Gives the wait time to begin. The outcome does not depend on it, as a context cancelled
  // earlier ends the wait too.
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  cancel();
  auto [r, outcome] = fut.get();
  EXPECT_EQ(outcome, "cancelled");
  // A cancelled wait still returns a result for each job it was waiting on.
  ASSERT_EQ(r.size(), 1u);
  EXPECT_EQ(job->CurrentStatus(), "running");
}

TEST_F(WaitTest, TwoJobsFinishOnlyWhenBothEnded) {
  Make();
  auto first = std::make_shared<Latch>();
  auto a = m->Start("bash", "a", Scripted({"A"}, first, "ra"));
  auto b = m->Start("bash", "b", Scripted({"B"}, latch));
  auto fut = std::async(std::launch::async, [&] { return m->Wait(Background(), {"bash-1", "bash-2"}, {}); });
  first->Open();
  ASSERT_TRUE(WaitDone(a));
  // The first job has ended, but the second keeps the wait open. No time-out is set, so a short
  // stretch of real time is used to show it.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(20)), std::future_status::timeout);
  latch->Open();
  auto [r, outcome] = fut.get();
  EXPECT_EQ(outcome, "finished");
  ASSERT_EQ(r.size(), 2u);
  EXPECT_EQ(r[0].Status, "done");
  EXPECT_FALSE(r[0].Progress.has_value());
  EXPECT_EQ(r[0].Output, "Ara");  // the whole log, final text included
  EXPECT_EQ(r[1].Output, "B");
}

TEST_F(WaitTest, ASilentJobIsReportedOnceAfterTheWarningTime) {
  Make(std::chrono::minutes(15));
  auto quiet = m->Start("bash", "npm run dev", Scripted({}, latch));
  auto chatty = m->Start("bash", "", Scripted({}, latch));
  // Each monitor arms its timer as its first step, so two timers mean that both are watching.
  ASSERT_TRUE(clock.WaitForTimers(2));
  // An hour in steps of ten minutes: the chatty job writes at every step.
  for (int i = 0; i < 6; ++i) {
    clock.Advance(std::chrono::minutes(10));
    Write(chatty, "tick\n");
    // Let its monitor re-arm before time moves on.
    ASSERT_TRUE(clock.WaitForTimers(1));
  }
  ASSERT_TRUE(sink->WaitFor(3));
  auto notices = testing::Notices(*sink);
  std::vector<std::string> warns;
  for (auto& n : notices) {
    if (n.Level == event::Level::kWarn) warns.push_back(n.Text);
  }
  // The text gives the configured 15 minutes, not the 20 that had passed when the timer fired.
  EXPECT_THAT(warns, ElementsAre("background bash bash-1 has written nothing to its own output for 15m0s — it may be "
                                 "writing to a file, or stuck; check with wait/bash_output or stop with kill_shell"));
  // The queued note names the job by ID and label, while the notice above uses its kind and ID.
  EXPECT_EQ(m->DrainCompletedNote(),
            "Background job updates since your last message: bash-1 (npm run dev) has written nothing to its own "
            "output for 15m0s — it may be writing to a file instead, or it may be stuck. Check with wait or "
            "bash_output, or stop it with kill_shell.. Read their output with bash_output or wait if you still need "
            "it.");
}

TEST_F(WaitTest, NoMonitorRunsWithoutAWarningTime) {
  Make();
  m->Start("bash", "", Scripted({}, latch));
  std::this_thread::sleep_for(std::chrono::milliseconds(10));
  // A monitor would have armed a timer by now, so a count of zero shows that none was started.
  EXPECT_EQ(clock.PendingTimers(), 0u);
}

}  // namespace
}  // namespace qm::jobs
