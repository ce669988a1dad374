/*
 * Tests the job manager through real jobs on real threads. Most tests start scripted functions
 * that write chunks and then wait on a latch, so a test decides when a job ends, and then compare
 * ids, statuses, output, notes and the notices caught by a recording sink. Tests that need a
 * manager built differently do without the fixture. One runs an actual shell to check streaming, a
 * pattern wait and a kill.
 */
#include <atomic>
#include <filesystem>
#include <thread>

#include <re2/re2.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/jobs_internal.h"
#include "jobs/jobs_test.h"
#include "platform/process.h"
#include "testing/temp_dir.h"

namespace qm::jobs {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using testing::Latch;
using testing::Scripted;
using testing::WaitDone;

// Each test has a fresh manager, so numbering starts at 1 and ids such as bash-1 can be written
// out.
class ManagerTest : public ::testing::Test {
 protected:
  void SetUp() override { m = NewManager(sink); }
  void TearDown() override { m->CloseWithGrace(std::chrono::seconds(5)); }

  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  ManagerPtr m;
};

TEST_F(ManagerTest, OneCounterNumbersEveryKindAndNotesDrainInOrder) {
  auto a = m->Start("bash", "npm test", Scripted({"ok\n"}, nullptr));
  // Each job ends before the next starts; otherwise the order of the notices and notes checked
  // below would depend on the threads.
  ASSERT_TRUE(WaitDone(a));
  auto b = m->Start("task", "", Scripted({}, nullptr, "", Error::New("boom")));
  ASSERT_TRUE(WaitDone(b));
  auto c = m->Start("bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(c));
  EXPECT_EQ(a->ID, "bash-1");
  EXPECT_EQ(b->ID, "task-2");
  EXPECT_EQ(c->ID, "bash-3");
  EXPECT_EQ(b->CurrentStatus(), "failed");
  EXPECT_EQ(m->DrainCompletedNote(),
            "Background job updates since your last message: bash-1 (npm test) — done; task-2 — failed; "
            "bash-3 — done. Read their output with bash_output or wait if you still need it.");
  EXPECT_EQ(m->DrainCompletedNote(), "");

  auto notices = testing::Notices(*sink);
  // A start and an end notice for each of the three jobs.
  ASSERT_EQ(notices.size(), 6u);
  EXPECT_EQ(notices[0].Text, "background bash started: bash-1 (npm test)");
  EXPECT_EQ(notices[1].Text, "background bash finished: bash-1");
  EXPECT_EQ(notices[2].Text, "background task started: task-2");
  EXPECT_EQ(notices[3].Text, "background task failed: needs attention");
  EXPECT_EQ(notices[3].Level, event::Level::kWarn);
  EXPECT_EQ(notices[3].Detail, "background task failed: task-2 — boom");
  // The failure's text became the final text.
  EXPECT_EQ(m->GetOutput("task-2").text, "boom");
}

TEST_F(ManagerTest, RefusedStartsFailAtOnceWithTheValidationMessage) {
  struct Case {
    std::string session, kind, message;
  };
  // The quoted rune is escaped, so a single backslash in the kind shows as two in the message.
  // Indexes count from zero.
  const std::vector<Case> cases = {
      {"", "", "jobs: kind must not be empty"},
      {"", "a/b", "jobs: kind contains path separator '/' at index 1"},
      {"", "x\\", "jobs: kind contains path separator '\\\\' at index 1"},
      {"", "..", "jobs: kind is reserved (\"..\")"},
      {"", "b\x01", "jobs: kind contains control character 0x01 at index 1"},
      {"s/1", "bash", "jobs: parentSession contains path separator '/' at index 1"},
  };
  int n = 0;
  for (const auto& c : cases) {
    auto job = m->StartForSession(c.session, c.kind, "l", Scripted({}, nullptr));
    ++n;
    EXPECT_EQ(job->ID, "invalid-" + std::to_string(n)) << c.kind;
    // No wait is needed: a refused job is already done when the start returns.
    EXPECT_TRUE(job->Done().Done());
    EXPECT_EQ(job->CurrentStatus(), "failed");
    auto out = m->GetOutput(job->ID);
    EXPECT_TRUE(out.found);
    // Nothing ran and no result was set, so the artifact error is the whole output.
    EXPECT_EQ(out.text, "job artifact incomplete: " + c.message) << c.kind;
  }
  auto notices = testing::Notices(*sink);
  ASSERT_FALSE(notices.empty());
  // The first case has an empty kind, which leaves two spaces in the text.
  EXPECT_EQ(notices[0].Text, "background  failed: needs attention");
  EXPECT_EQ(notices[0].Level, event::Level::kWarn);
}

TEST_F(ManagerTest, NoticesOfAnotherSessionAreDroppedButItsNotesKept) {
  m->SetActiveSession("A");
  auto b = m->StartForSession("B", "bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(b));
  // Both the start and the end notice of B are dropped while A is active, yet B's note waits until
  // B asks for it.
  EXPECT_TRUE(testing::Notices(*sink).empty());
  EXPECT_EQ(m->DrainCompletedNoteForSession("A"), "");
  EXPECT_THAT(m->DrainCompletedNoteForSession("B"), HasSubstr("bash-1 — done"));

  auto a = m->StartForSession("A", "bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(a));
  EXPECT_THAT(testing::NoticeTexts(*sink),
              ElementsAre("background bash started: bash-2", "background bash finished: bash-2"));
}

TEST_F(ManagerTest, KillMarksARunningJobOnceAndItStaysListedUntilItStops) {
  std::atomic<bool> seenCancel{false};
  auto release = std::make_shared<Latch>();
  auto job = m->Start("bash", "sleep", [&, release](const Context& ctx, const Writer&) {
    ctx.Wait();
    seenCancel = true;
    // The background context is not cancelled by the kill, so the job goes on until the test opens
    // the latch.
    release->Wait(Background());  // ignores cancellation for a while
    return RunResult{};
  });
  EXPECT_FALSE(m->Kill("nope"));
  EXPECT_TRUE(m->Kill("bash-1"));
  // The status already left running with the first kill, so the second finds nothing to do.
  EXPECT_FALSE(m->Kill("bash-1"));
  EXPECT_EQ(job->CurrentStatus(), "killed");
  while (!seenCancel) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  auto running = m->Running();
  ASSERT_EQ(running.size(), 1u);
  // The listing still says running, although CurrentStatus says killed, because the function has
  // not returned.
  EXPECT_EQ(running[0].Status, "running");
  EXPECT_TRUE(m->HasUnfinishedForSession(""));
  release->Open();
  ASSERT_TRUE(WaitDone(job));
  EXPECT_TRUE(m->Running().empty());
  // The function returned no error after its kill, and the job still does not turn into done.
  EXPECT_EQ(job->CurrentStatus(), "killed");
  EXPECT_FALSE(m->Kill("bash-1"));
  EXPECT_THAT(m->DrainCompletedNote(), HasSubstr("bash-1 (sleep) — killed"));
}

TEST_F(ManagerTest, ReadsReturnEachByteOnceAndTheFinalTextOnce) {
  auto latch = std::make_shared<Latch>();
  auto job = m->Start("bash", "", Scripted({"one\n", "two\n"}, latch, "final"));
  std::string seen;
  // The two chunks are 8 bytes together and may arrive in one read or in two, so the pieces are
  // joined until all are there.
  while (seen.size() < 8) {
    seen += m->GetOutput("bash-1").text;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(seen, "one\ntwo\n");
  EXPECT_EQ(m->GetOutput("bash-1").text, "");
  latch->Open();
  ASSERT_TRUE(WaitDone(job));
  // The final text was added after the last read, so this read returns it and nothing else.
  auto out = m->GetOutput("bash-1");
  EXPECT_EQ(out.text, "final");
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(m->GetOutput("bash-1").text, "");
  EXPECT_FALSE(m->GetOutput("bash-9").found);
}

TEST_F(ManagerTest, AnAbortInTheFunctionFailsOnlyThatJob) {
  auto job = m->Start("bash", "", [](const Context&, const Writer&) -> RunResult { throw std::runtime_error("boom"); });
  ASSERT_TRUE(WaitDone(job));
  EXPECT_EQ(job->CurrentStatus(), "failed");
  // The exception became the job's error and, with no text from the function, its final text.
  EXPECT_THAT(m->GetOutput("bash-1").text, HasSubstr("internal error: panic: boom"));
  auto next = m->Start("bash", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(next));
  EXPECT_EQ(next->CurrentStatus(), "done");
}

TEST_F(ManagerTest, ReservationsCountUnfinishedJobsOfTheKindAndHeldSlots) {
  auto latch = std::make_shared<Latch>();
  m->StartForSession("s", "task", "", Scripted({}, latch));
  m->StartForSession("s", "task", "", Scripted({}, latch));
  m->StartForSession("s", "bash", "", Scripted({}, latch));
  m->StartForSession("t", "task", "", Scripted({}, latch));
  auto r1 = m->ReserveStartForSession("s", "task", 3);
  EXPECT_TRUE(r1.ok);
  // The two tasks of session s count; its bash job and the task of session t do not.
  EXPECT_EQ(r1.count, 2);
  auto r2 = m->ReserveStartForSession("s", "task", 3);
  EXPECT_FALSE(r2.ok);
  // Two running tasks and the place held by r1 make 3, which reaches the limit.
  EXPECT_EQ(r2.count, 3);
  r1.release();
  // If the second call took off another place, the count could fall below what is really held.
  r1.release();  // once only
  auto r3 = m->ReserveStartForSession("s", "task", 3);
  EXPECT_TRUE(r3.ok);
  EXPECT_EQ(r3.count, 2);
  r3.release();
  m->StartForSession("s", "task", "", Scripted({}, latch));
  // Now three real tasks fill the limit without any held place.
  auto r4 = m->ReserveStartForSession("s", "task", 3);
  EXPECT_FALSE(r4.ok);
  EXPECT_EQ(r4.count, 3);
  EXPECT_TRUE(m->ReserveStartForSession("s", "task", 0).ok);
  // Lets the four waiting jobs end before the manager is closed.
  latch->Open();
}

// Writes each call down as one line. The mutex is needed because ends are recorded on an executor
// thread while the test reads the log.
class RecordingRecorder : public TaskRecorder {
 public:
  void RecordDone(std::string_view id, std::string_view status, const Error& err) override {
    std::lock_guard lock(mu);
    log.push_back("done " + std::string(id) + " " + std::string(status) + (err ? " " + err.Message() : ""));
  }
  void RecordStart(std::string_view id, std::string_view kind, std::string_view label) override {
    std::lock_guard lock(mu);
    log.push_back("start " + std::string(id) + " " + std::string(kind) + " " + std::string(label));
  }
  std::vector<std::string> Log() {
    std::lock_guard lock(mu);
    return log;
  }
  std::mutex mu;
  std::vector<std::string> log;
};

TEST_F(ManagerTest, TheRecorderSeesStartsAndEndsButNoStartOfARefusedJob) {
  auto rec = std::make_shared<RecordingRecorder>();
  m->SetTaskRecorder(rec);
  m->Start("", "x", Scripted({}, nullptr));
  auto job = m->Start("bash", "ls", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(job));
  // The refused job used up number 1, so the next is bash-2. Its end is recorded before its done
  // signal closes, so the log is complete after the wait.
  EXPECT_THAT(rec->Log(), ElementsAre("done invalid-1 failed jobs: kind must not be empty", "start bash-2 bash ls",
                                      "done bash-2 done"));
}

TEST_F(ManagerTest, TheReleaseRunsOnceWhenTheFunctionReturns) {
  std::atomic<int> released{0};
  auto latch = std::make_shared<Latch>();
  auto job = m->Start("bash", "", Scripted({}, latch));
  auto held = m->StartForSession("", "bash", "", Scripted({}, latch), [&] { ++released; });
  // Gives a release that came too early time to show up.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(released.load(), 0);
  latch->Open();
  // The release runs before the done signal closes, so the count is settled after this wait.
  ASSERT_TRUE(WaitDone(held));
  EXPECT_EQ(released.load(), 1);
  // A refused start calls its release before it returns, so the count can be checked without
  // waiting.
  m->StartForSession("", "", "", Scripted({}, nullptr), [&] { ++released; });
  EXPECT_EQ(released.load(), 2);
  ASSERT_TRUE(WaitDone(job));
}

// A job without a log file (no folder could be made) keeps only its tail; a
// read whose start has left the tail says how much was dropped.
TEST(ManagerWithoutLogs, AReadPastTheTailReportsTheDroppedBytes) {
  qm::testing::TempDir dir;
  ManagerPtr m;
  {
    // The parent folder is missing and the manager creates a single level, so it ends up without a
    // folder for its logs. The old setting is back after this block.
    testing::ScopedTempDirEnv env((dir.Path() / "missing" / "deeper").string());
    m = NewManager(nullptr);
  }
  ASSERT_EQ(m->TempRoot(), "");
  auto step = std::make_shared<Latch>();
  auto latch = std::make_shared<Latch>();
  std::string big;
  // Repeated digits, 204800 bytes in all, so a tail cut at the wrong place would mostly not match.
  for (int i = 0; big.size() < 200 * 1024; ++i) big += std::to_string(i % 10);
  big.resize(200 * 1024);
  // Captures by reference, so the test must not leave this scope before the job has ended.
  auto job = m->Start("bash", "", [&](const Context& ctx, const Writer& w) {
    w("start\n");
    step->Wait(ctx);
    w(big);
    latch->Wait(ctx);
    return RunResult{"the end", Error()};
  });
  // The line break belongs to the text before it; a read without text returns the error alone,
  // hence substr(1) below.
  const std::string suffix = "\njob artifact incomplete: artifact directory unavailable";
  std::string first;
  // Until the job has written its first line, a read returns just the error.
  while ((first = m->GetOutput("bash-1").text) == suffix.substr(1)) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_EQ(first, "start\n" + suffix);
  step->Open();
  // Polls the byte count rather than the output, since a read would move the offset. "start\n" is
  // 6 bytes, so 204806 are expected.
  while (m->Running().empty() || [&] {
    std::lock_guard lock(job->mu);
    return job->written < static_cast<int64_t>(6 + big.size());
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  auto second = m->GetOutput("bash-1").text;
  // The first read stopped at byte 6 and the tail begins at 6 + 204800 - kTailLimit. The 6 cancels
  // out and leaves the size of big less the limit.
  const std::string line = "… " + std::to_string(big.size() - kTailLimit) + " bytes dropped …\n";
  ASSERT_TRUE(second.starts_with(line)) << second.substr(0, 80);
  EXPECT_EQ(second, line + big.substr(big.size() - kTailLimit) + suffix);
  EXPECT_EQ(m->GetOutput("bash-1").text, suffix.substr(1));
  latch->Open();
  ASSERT_TRUE(WaitDone(job));
  // Here the final text comes through the tail, which also marks the separate result as read.
  EXPECT_EQ(m->GetOutput("bash-1").text, "the end" + suffix);
  // The final text came once.
  EXPECT_EQ(m->GetOutput("bash-1").text, suffix.substr(1));
  m->Close();
}

TEST(ManagerContext, CarriesTheManagerAndTheSession) {
  auto m = NewManager(nullptr);
  Context ctx = WithManager(Background(), m);
  EXPECT_EQ(FromContext(ctx), m);
  // The null manager set by WithoutManager hides the one further out.
  EXPECT_EQ(FromContext(WithoutManager(ctx)), nullptr);
  EXPECT_EQ(FromContext(Background()), nullptr);
  EXPECT_EQ(SessionFromContext(WithSession(ctx, "  s1 ")), "s1");
  EXPECT_EQ(SessionFromContext(ctx), "");
  EXPECT_EQ(ToJSON(View{"bash-1", "bash", "ls", "running", 5}),
            R"({"id":"bash-1","kind":"bash","label":"ls","status":"running","startedAt":5})");
  m->Close();
}

// A real shell as a job: its output streams into the job, a pattern wait sees
// it, and a kill ends the whole child.
TEST(ManagerBash, ARealBashChildRunsAsAJobAndDiesWhenKilled) {
  auto m = NewManager(nullptr);
  auto job = m->Start("bash", "echo ready; sleep 30", [](const Context& ctx, const Writer& w) {
    // With exec the shell turns into sleep, so the job has one child process to end.
    auto cmd = platform::Command::Create(ctx, "bash", {"-c", "echo ready; exec sleep 30"});
    cmd->Stdout = w;
    cmd->CombinedOutput = true;
    Error err = cmd->Run();
    return RunResult{"", err};
  });
  WaitOptions opts;
  opts.Match = std::make_shared<re2::RE2>("ready");
  // Shorter than the child's 30 seconds, so the wait can't end because the child did.
  opts.Timeout = std::chrono::seconds(20);
  auto [results, outcome] = m->Wait(Background(), {"bash-1"}, opts);
  EXPECT_EQ(outcome, "matched");
  ASSERT_EQ(results.size(), 1u);
  EXPECT_EQ(results[0].Output, "ready\n");
  // The match ended the wait, not the job, which is still running.
  EXPECT_EQ(results[0].Status, "running");
  EXPECT_TRUE(m->Kill("bash-1"));
  ASSERT_TRUE(WaitDone(job));
  auto [after, how] = m->Wait(Background(), {"bash-1"}, {});
  EXPECT_EQ(how, "finished");
  // The command may report an error when it is stopped, but the cancelled context decides and the
  // status is killed, not failed.
  EXPECT_EQ(after[0].Status, "killed") << after[0].Output;
  EXPECT_THAT(m->DrainCompletedNote(), HasSubstr("bash-1 (echo ready; sleep 30) — killed"));
  m->Close();
}

}  // namespace
}  // namespace qm::jobs
