/*
 * Runs the task recorder against a real FileStore in a temporary folder and checks the snapshots
 * and events it leaves there. A fake clock drives both the heartbeat timers and the time written
 * into the files, so a test moves time itself and then waits for the heartbeat thread to catch up.
 * The last test swaps the fake clock for the default one and lets a job manager run a shell
 * command through the recorder.
 */
#include "taskmonitor/recorder.h"

#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "platform/process.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::taskmonitor {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using ::testing::HasSubstr;
using ::testing::Not;

class RecorderTest : public qm::testing::TempDirTest {
 protected:
  // The POSIX zone CET-1 is one hour ahead of UTC, hence the +01:00 in the expected timestamps.
  // The now function reads the fake clock, so the clock is declared before it and outlives it.
  RecorderTest() : tz_({{"TZ", "CET-1"}}), now_([this] { return LocalTime(clock.Now()); }) {}
  void SetUp() override {
    store = std::make_shared<FileStore>();
    // The callback reads the member at each call, so a test can change the session after SetUp.
    rec = TaskRecorder::New(
        store, dir().string(), [this] { return session; }, &clock);
  }
  // Heartbeat tasks use the fixture's clock: they must end before it does.
  void TearDown() override { rec->Close(); }
  fs::path Task(const std::string& id) const { return dir() / ".quillmot" / "tasks" / id; }
  // The first value() opens the Result, the second the optional, so the task must exist. GetTask
  // passes the snapshot through ReconcileRuntime, which is why exact file contents are checked
  // with ReadFile instead.
  TaskSnapshot Get(const std::string& id) { return store->GetTask(Context(), dir().string(), id).value().value(); }
  std::vector<TaskEvent> Events(const std::string& id) {
    return store->ListEvents(Context(), dir().string(), id, 0).value();
  }

  FakeClock clock;
  platform::ScopedEnv tz_;
  ScopedNowFunc now_;
  std::shared_ptr<FileStore> store;
  std::shared_ptr<TaskRecorder> rec;
  std::string session = "s";
};

TEST_F(RecorderTest, AJobsLifeIsWrittenWithAHeartbeatInBetween) {
  rec->RecordStart("bash-1", "bash", "npm test");
  // The lease ends 30 seconds after the start, which is kTaskLease. Neither the kind nor the label
  // reaches the snapshot.
  EXPECT_EQ(ReadFile(Task("s--bash-1") / "snapshot.json"),
            R"({"schema_version":1,"task_id":"s--bash-1","job_id":"bash-1","session_id":"s","state":"running",)"
            R"("runtime_state":"alive","runtime_lease_until":"2026-01-01T01:00:30+01:00","runtime_owner_id":")" +
                rec->RuntimeOwnerID() +
                R"(","version":1,"created_at":"2026-01-01T01:00:00+01:00","updated_at":"2026-01-01T01:00:00+01:00"})");
  EXPECT_THAT(
      ReadFile(Task("s--bash-1") / "events.jsonl"),
      ::testing::StartsWith(R"({"sequence":1,"timestamp":"2026-01-01T01:00:00+01:00","event_type":"state_change")"));
  EXPECT_EQ(rec->RuntimeOwnerID().size(), 32u);

  // The start wrote version 1 and each renewal adds one, so two heartbeats give 2 and 3. The clock
  // may move only once the heartbeat has its timer set, or the tick would be missed. The renewal
  // runs on another thread, so the loop polls for up to about four seconds.
  for (uint64_t want = 2; want <= 3; ++want) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    clock.Advance(kHeartbeatInterval);
    for (int i = 0; i < 2000 && Get("s--bash-1").Version < want; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    auto s = Get("s--bash-1");
    EXPECT_EQ(s.Version, want);
    // A renewal changes the version and the lease but leaves the update time at the start. After
    // the first tick the lease ends at 5 + 30 = 35 seconds, after the second at 40.
    EXPECT_EQ(FormatTime(s.UpdatedAt), "2026-01-01T01:00:00+01:00");
    EXPECT_EQ(s.RuntimeLeaseUntil.instant, clock.Now() + kTaskLease);
  }

  rec->RecordDone("bash-1", "done", Error());
  auto s = Get("s--bash-1");
  EXPECT_EQ(s.State, "succeeded");
  EXPECT_EQ(s.RuntimeState, "exited");
  // One start, two renewals and one end make four saves.
  EXPECT_EQ(s.Version, 4u);
  EXPECT_TRUE(s.RuntimeLeaseUntil.IsZero());
  EXPECT_EQ(s.ErrorCode, "");
  std::string file = ReadFile(Task("s--bash-1") / "snapshot.json");
  EXPECT_THAT(file, Not(HasSubstr("runtime_owner_id")));
  EXPECT_THAT(file, HasSubstr(R"("runtime_lease_until":"0001-01-01T00:00:00Z")"));
  auto events = Events("s--bash-1");
  // Renewals save a snapshot without appending an event, so just the start and the end are logged.
  ASSERT_EQ(events.size(), 2u);
  EXPECT_EQ(events[1].State, "succeeded");
  EXPECT_EQ(events[1].RuntimeState, "exited");
  EXPECT_TRUE(Terminal(events[1].State));
  // The heartbeat is gone: time passes and nothing more is written.
  clock.Advance(std::chrono::minutes(1));
  // Real time, so that a heartbeat thread still alive would get the chance to write.
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  EXPECT_EQ(Get("s--bash-1").Version, 4u);
}

TEST_F(RecorderTest, StatusesMapToStatesAndOthersWriteNothing) {
  rec->RecordStart("bash-1", "bash", "");
  // Neither status is terminal, so the version stays 1. Job bash-9 was never started, so its end
  // must not even create a folder.
  rec->RecordDone("bash-1", "running", Error());
  rec->RecordDone("bash-1", "", Error());
  rec->RecordDone("bash-9", "done", Error());
  EXPECT_EQ(Get("s--bash-1").Version, 1u);
  EXPECT_FALSE(fs::exists(Task("s--bash-9")));
  rec->RecordDone("bash-1", "killed", Error::New("signal: killed"));
  auto s = Get("s--bash-1");
  EXPECT_EQ(s.State, "cancelled");
  // The error code follows from the error passed in, not from the state: a cancelled job carries
  // it too.
  EXPECT_EQ(s.ErrorCode, "job_failed");

  rec->RecordStart("bash-2", "bash", "");
  rec->RecordDone("bash-2", "interrupted", Error());
  EXPECT_EQ(Get("s--bash-2").State, "cancelled");
  rec->RecordStart("task-3", "task", "");
  rec->RecordDone("task-3", "failed", Error::New("boom"));
  EXPECT_EQ(Get("s--task-3").State, "failed");
  EXPECT_EQ(Get("s--task-3").ErrorCode, "job_failed");
}

TEST_F(RecorderTest, AnOwnerlessStoredTaskIsNeitherRestartedNorFinished) {
  // An earlier run finished a job under the same id.
  rec->RecordStart("bash-1", "bash", "");
  rec->RecordDone("bash-1", "done", Error());
  std::string before = ReadFile(Task("s--bash-1") / "snapshot.json");
  // A second recorder with the same store and session builds the same task id, but the stored
  // snapshot is already at version 2, so its start is refused. A refused start must set no
  // heartbeat timer, and the end that follows must leave both files alone.
  auto again = TaskRecorder::New(
      store, dir().string(), [] { return std::string("s"); }, &clock);
  again->RecordStart("bash-1", "bash", "");  // the version check refuses it
  EXPECT_EQ(clock.PendingTimers(), 0u);
  again->RecordDone("bash-1", "failed", Error::New("other job"));
  EXPECT_EQ(ReadFile(Task("s--bash-1") / "snapshot.json"), before);
  EXPECT_EQ(Events("s--bash-1").size(), 2u);
  again->Close();
}

TEST_F(RecorderTest, TaskIdsKeepTheJobIdWhole) {
  // 250 + 2 + 6 = 258 bytes is over the limit of 256, so the session becomes a digest. With 248
  // the sum is exactly 256 and the id stays plain.
  EXPECT_EQ(monitorTaskID(std::string(250, 's'), "bash-1"), "4116bda07a18c777--bash-1");
  const std::string s248(248, 's');
  std::string plain = s248;
  plain.append("--bash-1");
  EXPECT_EQ(monitorTaskID(s248, "bash-1"), plain);
  EXPECT_EQ(plain.size(), 256u);
  EXPECT_EQ(monitorTaskID("", "bash-1"), "bash-1");
  std::string a = sessionlessMonitorTaskID("bash-1");
  EXPECT_EQ(a.size(), 16u + 8u);
  EXPECT_TRUE(a.ends_with("--bash-1"));
  // The prefix is random, so two sessionless runs with the same job id do not share a task folder.
  EXPECT_NE(a, sessionlessMonitorTaskID("bash-1"));

  session = "";
  rec->RecordStart("bash-1", "bash", "");
  auto tasks = store->ListTasks(Context(), dir().string()).value();
  ASSERT_EQ(tasks.size(), 1u);
  EXPECT_EQ(tasks[0].SessionID, "");
  EXPECT_TRUE(tasks[0].TaskID.ends_with("--bash-1"));
  rec->RecordDone("bash-1", "done", Error());
}

// The recorder installed in a job manager records a real shell job.
TEST(RecorderWithJobs, ARealBashJobLeavesASucceededTask) {
  qm::testing::TempDir ws;
  auto store = std::make_shared<FileStore>();
  auto rec = TaskRecorder::New(store, ws.Path().string(), [] { return std::string("main"); });
  auto m = jobs::NewManager(nullptr);
  m->SetTaskRecorder(rec);
  auto job = m->StartForSession("main", "bash", "echo hi", [](const Context& ctx, const jobs::Writer& w) {
    auto cmd = platform::Command::Create(ctx, "bash", {"-c", "echo hi"});
    cmd->Stdout = w;
    return jobs::RunResult{"", cmd->Run()};
  });
  ASSERT_TRUE(job->Done().WaitFor(std::chrono::seconds(20)));
  // There is no wait between Done and this read, so the terminal snapshot must be on disk by the
  // time the job reports that it is done.
  auto s = store->GetTask(Context(), ws.Path().string(), "main--bash-1");
  ASSERT_TRUE(s && *s);
  EXPECT_EQ((*s)->State, "succeeded");
  EXPECT_EQ((*s)->JobID, "bash-1");
  EXPECT_EQ(m->GetOutput("bash-1").text, "hi\n");
  m->Close();
}

}  // namespace
}  // namespace qm::taskmonitor
