/*
 * Runs the bash_output, kill_shell and wait tools against a real job manager and checks the exact
 * text they return. In the first fixture the jobs stay alive until a shared gate opens or their
 * context is done, and the test thread feeds them output and advances a fake clock, so byte counts
 * and running times are fixed numbers. The second fixture uses jobs that have already ended and
 * checks that the receipts they published reach the caller's ledger once. The rest covers text
 * formatting and registration.
 */
#include "tool_builtin/jobs_tools.h"

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "evidence/context.h"
#include "jobs/jobs_internal.h"
#include "json/decode.h"
#include "planmode/planmode.h"
#include "testing/result_matchers.h"
#include "tool/registry.h"

namespace qm::tool::builtin {
namespace {

using qm::testing::HasMessage;
using ::testing::HasSubstr;

// Gives "<ok>" for a success, so a substring check on an expected error fails with a readable
// value instead of reading an error that isn't there.
std::string Err(const Result<std::string>& r) { return r ? std::string("<ok>") : r.error().Message(); }

// Holds job runners until the test calls Open or the job's context is done. The context callback
// takes mu before notifying: without that, the wake-up could fall between the check in Wait and
// the moment it blocks, and be lost.
struct Gate {
  std::mutex mu;
  std::condition_variable cv;
  bool open = false;
  void Open() {
    std::lock_guard lock(mu);
    open = true;
    cv.notify_all();
  }
  void Wait(const Context& ctx) {
    // Registered before mu is taken, because the callback locks mu itself.
    uint64_t id = ctx.OnDone([this] {
      std::lock_guard lock(mu);
      cv.notify_all();
    });
    std::unique_lock lock(mu);
    cv.wait(lock, [&] { return open || ctx.Done(); });
    // Released before unregistering, since the callback may need mu at that moment.
    lock.unlock();
    ctx.RemoveOnDone(id);
  }
};

class JobToolsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Running times and wait bounds follow the fake clock, so time passes for the manager when a
    // test calls Advance.
    m = jobs::NewManager(nullptr, {jobs::WithClock(&clock)});
    ctx = jobs::WithSession(jobs::WithManager(Background(), m), "s");
  }
  void TearDown() override {
    // Opened first so that runners still in Wait can return; otherwise closing the manager would
    // have to deal with jobs that are still blocked.
    gate->Open();
    m->CloseWithGrace(std::chrono::seconds(5));
  }
  // A job that writes chunks on request and returns when the gate opens.
  jobs::JobPtr Start(std::string kind, std::string label, std::string first = "") {
    // The lambda copies the shared pointer to the gate, which keeps it alive as long as the runner
    // needs it. One gate serves all jobs of a test, so Open releases them together.
    return m->StartForSession("s", kind, label, [first, g = gate](const Context& c, const jobs::Writer& w) {
      if (!first.empty()) w(first);
      g->Wait(c);
      return jobs::RunResult{};
    });
  }
  // Goes straight to the manager's internals from the test thread, so the chunk is in place before
  // the next tool call, without any handshake with the runner.
  void Write(const jobs::JobPtr& job, std::string_view chunk) { jobs::Manager::Impl::writeOutput(*m, *job, chunk); }
  // Needed for the first chunk given to Start, which the runner writes at a time of its own. It
  // polls written under the job's mutex and has no bound of its own.
  static void WaitWritten(const jobs::JobPtr& job, int64_t n) {
    for (;;) {
      {
        std::lock_guard lock(job->mu);
        if (job->written >= n) return;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
  }

  FakeClock clock;
  jobs::ManagerPtr m;
  Context ctx;
  std::shared_ptr<Gate> gate = std::make_shared<Gate>();
  BashOutputTool out;
  KillShellTool kill;
  WaitJobTool wait;
};

TEST_F(JobToolsTest, BashOutputChecksItsArgumentsBeforeTheManager) {
  // An empty id is reported even though this context has no manager, which shows the order of the
  // two checks.
  EXPECT_THAT(out.Execute(Background(), R"({"job_id":""})"), HasMessage("job_id is required"));
  EXPECT_THAT(out.Execute(Background(), R"({"job_id":"bash-1"})"),
              HasMessage("background jobs are not available in this context"));
  EXPECT_THAT(out.Execute(ctx, R"({"job_id":"bash-9"})"), HasMessage("no background job \"bash-9\""));
  EXPECT_THAT(out.Execute(ctx, R"({"job_id":7})"),
              HasMessage("invalid args: json: cannot unmarshal number into Go struct field "
                         "bashOutputArgs.job_id of type string"));
  EXPECT_THAT(kill.Execute(Background(), R"({"job_id":"bash-1"})"),
              HasMessage("background jobs are not available in this context"));
  EXPECT_FALSE(out.ProviderVisible(Background()));
  EXPECT_TRUE(wait.ProviderVisible(ctx));
  EXPECT_FALSE(kill.ProviderVisible(jobs::WithoutManager(ctx)));
  EXPECT_EQ(out.Unavailable(Background()), "background jobs are not available in this context");
  // The schemas are handwritten text, so parsing them catches a missing comma or brace.
  for (Tool* t : std::initializer_list<Tool*>{&out, &kill, &wait}) EXPECT_TRUE(json::Decode(t->Schema())) << t->Name();
}

TEST_F(JobToolsTest, BashOutputReturnsNewOutputOnceAndFiltersLines) {
  auto job = Start("bash", "srv");
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1"})").value(), "[bash-1] running\n(no new output)");
  // Nothing new: a broken pattern is never compiled.
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1","filter":"("})").value(), "[bash-1] running\n(no new output)");
  Write(job, "alpha\nbeta\r\ngamma\n");
  // The failed call still uses up the pending output: the same three lines are written again
  // below, and the next filtered call returns alpha and gamma once, not twice.
  EXPECT_THAT(Err(out.Execute(ctx, R"({"job_id":"bash-1","filter":"("})")), (HasSubstr("invalid filter regexp: ")));
  Write(job, "alpha\nbeta\r\ngamma\n");
  // The carriage return stays part of its line, so "beta\r" does not end in "a" and is dropped,
  // while alpha matches a$ and gamma matches both branches.
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1","filter":"a$|^g"})").value(), "[bash-1] running\nalpha\ngamma");
  Write(job, "x\n");
  // The empty piece after the final newline does not count as a line, or ^$ would match it.
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1","filter":"^$"})").value(), "[bash-1] running\n(no new output)");
  Write(job, "one\ntwo\n");
  // Unfiltered output keeps its trailing newline; the filtered result above has none.
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1"})").value(), "[bash-1] running\none\ntwo\n");
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1"})").value(), "[bash-1] running\n(no new output)");
  EXPECT_EQ(filterLines("a\r\nb\n", "a").value(), "a\r");
}

TEST_F(JobToolsTest, KillShellStopsARunningJobOnce) {
  auto job = Start("bash", "");
  EXPECT_EQ(kill.Execute(ctx, R"({"job_id":"bash-1"})").value(), "Killed background job \"bash-1\".");
  // Asked before Done is awaited, so the answer must not depend on the runner having returned
  // already.
  EXPECT_EQ(kill.Execute(ctx, R"({"job_id":"bash-1"})").value(),
            "Background job \"bash-1\" was not running (already finished or unknown).");
  EXPECT_EQ(kill.Execute(ctx, R"({"job_id":"nope"})").value(),
            "Background job \"nope\" was not running (already finished or unknown).");
  // The gate is still closed, so the runner can leave Wait only because its context is done.
  EXPECT_TRUE(job->Done().WaitFor(std::chrono::seconds(10)));
  EXPECT_EQ(out.Execute(ctx, R"({"job_id":"bash-1"})").value(), "[bash-1] killed\n(no new output)");
}

TEST_F(JobToolsTest, WaitWithNothingToWaitFor) {
  EXPECT_EQ(wait.Execute(ctx, "").value(), "No background jobs to wait for.");
  // An unknown id is not an error: it leaves nothing to wait for, just like an empty session.
  EXPECT_EQ(wait.Execute(ctx, R"({"job_ids":["bash-4"]})").value(), "No background jobs to wait for.");
  // The pattern is rejected although no job exists, so it is checked before the tool finds that
  // there is nothing to wait for.
  EXPECT_THAT(Err(wait.Execute(ctx, R"({"until_output_matches":"(["})")),
              HasSubstr("until_output_matches is not a valid regular expression: "));
  EXPECT_THAT(Err(wait.Execute(ctx, R"({"job_ids":"bash-1"})")), (HasSubstr("invalid args: json: cannot unmarshal")));
  EXPECT_THAT(wait.Execute(Background(), ""), HasMessage("background jobs are not available in this context"));
}

TEST_F(JobToolsTest, ATimedOutWaitShowsTheProgressSuffix) {
  auto job = Start("bash", "npm run dev");
  Write(job, std::string(1536, 'a'));
  auto fut = std::async(std::launch::async, [&] { return wait.Execute(ctx, R"({"timeout_seconds":2})"); });
  // The wait must have armed its timer before the test goes on. Otherwise the 512 bytes could
  // count as earlier output, or the clock could move before the bound was set and the wait would
  // not end.
  ASSERT_TRUE(clock.WaitForTimers(1));
  Write(job, std::string(512, 'b'));
  clock.Advance(std::chrono::seconds(2));
  auto text = fut.get();
  ASSERT_TRUE(text.has_value());
  // 1536 + 512 = 2048 bytes, shown as 2.0 KB, of which the last 512 came during the wait.
  EXPECT_EQ(*text, "[bash-1 (npm run dev)] running — running 2s, 2.0 KB produced, 512 B arrived while waiting\n" +
                       std::string(1536, 'a') + std::string(512, 'b'));

  // Starts at fake time 2s, so advancing by 3s gives a running time of 3s, not 5s. With an empty
  // label the parentheses after the id disappear.
  auto silent = Start("bash", "");
  auto fut2 = std::async(std::launch::async,
                         [&] { return wait.Execute(ctx, R"({"job_ids":["bash-2"],"timeout_seconds":3})"); });
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(3));
  EXPECT_EQ(fut2.get().value(),
            "[bash-2] running — running 3s, nothing on its own output so far, nothing arrived while waiting");
}

TEST_F(JobToolsTest, AMatchReturnsEarlyAndAHugeBoundWaitsForTheEnd) {
  auto job = Start("bash", "", "server listening\n");
  // One byte is enough to wait for, because the runner writes the line in a single chunk.
  WaitWritten(job, 1);
  // Output from before the wait counts as a match, yet not as arrived: the 17 bytes are the 16
  // characters of the line and its newline.
  EXPECT_EQ(wait.Execute(ctx, R"({"until_output_matches":"listening"})").value(),
            "Returned early: a job wrote something matching until_output_matches.\n\n[bash-1] running — running 0s, "
            "17 B produced, nothing arrived while waiting\nserver listening\n");
  // Far beyond what a duration holds, or a duration whose deadline passes the
  // clock's range: no timer, the wait ends with the job.
  auto fut =
      std::async(std::launch::async, [&] { return wait.Execute(ctx, R"({"timeout_seconds":9223372036854775807})"); });
  // In nanoseconds this is 9223372036000000000, just under the int64 maximum of
  // 9223372036854775807, so the duration fits but a deadline added to the clock may not.
  auto fut2 = std::async(std::launch::async, [&] { return wait.Execute(ctx, R"({"timeout_seconds":9223372036})"); });
  // Real time, since futures do not follow the fake clock. It also gives both waits a chance to
  // arm a timer before the timers are counted.
  EXPECT_EQ(fut.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(fut2.wait_for(std::chrono::milliseconds(50)), std::future_status::timeout);
  EXPECT_EQ(clock.PendingTimers(), 0u);
  gate->Open();
  EXPECT_THAT(fut.get().value(), ::testing::StartsWith("[bash-1] done"));
  EXPECT_THAT(fut2.get().value(), ::testing::StartsWith("[bash-1] done"));
}

TEST(JobToolsText, ByteCountsAndRunningTimes) {
  EXPECT_EQ(byteCount(1023), "1023 B");
  // Units step by 1024: 1536 / 1024 = 1.5, while 1023 above is still plain bytes.
  EXPECT_EQ(byteCount(1536), "1.5 KB");
  EXPECT_EQ(byteCount(2048), "2.0 KB");
  EXPECT_EQ(byteCount(1048576), "1.0 MB");
  EXPECT_EQ(stillRunning(std::nullopt), "");
  jobs::Progress p;
  // 64.5 seconds round up to 65, hence 1m5s.
  p.Running = std::chrono::milliseconds(64500);
  EXPECT_EQ(stillRunning(p), " — running 1m5s, nothing on its own output so far, nothing arrived while waiting");
  p.Running = std::chrono::hours(2);
  p.Produced = 10;
  p.Delta = 3;
  EXPECT_EQ(stillRunning(p), " — running 2h0m0s, 10 B produced, 3 B arrived while waiting");
}

// ---- Evidence of ended sub-agent jobs ----

class JobEvidenceTest : public ::testing::Test {
 protected:
  void SetUp() override { m = jobs::NewManager(nullptr); }
  void TearDown() override { m->Close(); }
  // Returns after the job has ended, with both receipts published, so the tests start from a
  // finished job.
  jobs::JobPtr StartTask() {
    auto job = m->StartForSession("s", "task", "fix", [](const Context& c, const jobs::Writer&) {
      evidence::Receipt r;
      r.ToolName = "edit_file";
      r.Success = true;
      r.Write = r.Mutation = true;
      r.Paths = {"a.go"};
      evidence::Receipt todo;
      todo.ToolName = "todo_write";
      todo.Success = true;
      jobs::PublishEvidence(c, {r, todo});
      return jobs::RunResult{"done it", Error()};
    });
    EXPECT_TRUE(job->Done().WaitFor(std::chrono::seconds(10)));
    return job;
  }
  // Builds a new context on each call, so a merge that happens once can't be owed to state in the
  // context; only the manager and the ledger are shared.
  Context Ctx(std::shared_ptr<evidence::Ledger> ledger, bool plan = false) {
    Context c = jobs::WithSession(jobs::WithManager(Background(), m), "s");
    c = evidence::WithLedger(c, ledger);
    return planmode::WithActive(c, plan);
  }
  jobs::ManagerPtr m;
};

TEST_F(JobEvidenceTest, AnEndedTaskJobsReceiptsReachTheLedgerOnce) {
  StartTask();
  auto ledger = std::make_shared<evidence::Ledger>();
  BashOutputTool out;
  WaitJobTool wait;
  EXPECT_THAT(out.Execute(Ctx(ledger), R"({"job_id":"task-1"})").value(), HasSubstr("[task-1] done"));
  EXPECT_EQ(ledger->Len(), 1);  // the todo list stays the sub-agent's
  // The second tool reports the same job in full, but must not add its receipt again.
  EXPECT_EQ(wait.Execute(Ctx(ledger), R"({"job_ids":["task-1"]})").value(), "[task-1 (fix)] done\ndone it");
  EXPECT_EQ(ledger->Len(), 1);
  EXPECT_EQ(ledger->BackgroundLeases().size(), 1u);
}

TEST_F(JobEvidenceTest, PlanModeMergesNothing) {
  StartTask();
  auto ledger = std::make_shared<evidence::Ledger>();
  BashOutputTool out;
  WaitJobTool wait;
  // The calls must succeed, so that the empty ledger below comes from plan mode and not from a
  // failed tool.
  ASSERT_TRUE(out.Execute(Ctx(ledger, true), R"({"job_id":"task-1"})").has_value());
  ASSERT_TRUE(wait.Execute(Ctx(ledger, true), R"({"job_ids":["task-1"]})").has_value());
  EXPECT_EQ(ledger->Len(), 0);
}

}  // namespace
}  // namespace qm::tool::builtin

namespace qm::tool::builtin {
namespace {

TEST(JobToolsRegistration, RegistersTheThreeToolsOnce) {
  RegisterJobTools();
  RegisterJobTools();
  std::vector<std::string> names;
  // Counts by name instead of comparing the whole list, which may hold other tools.
  for (const auto& t : Builtins()) names.push_back(t->Name());
  for (const char* want : {"bash_output", "kill_shell", "wait"}) {
    EXPECT_EQ(std::count(names.begin(), names.end(), want), 1) << want;
  }
}

}  // namespace
}  // namespace qm::tool::builtin
