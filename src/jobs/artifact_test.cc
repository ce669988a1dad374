/*
 * Exercises job artifacts on real files: the meta text, file modes, log contents, loading, repair
 * and moves between folders. Cases write metas by hand or start scripted jobs, activate session
 * "s1" on a transcript path, then compare the folder with what OutputForSession returns. A latch
 * holds a job in its running state until the test opens it. Managers made through the fixture
 * share one recording sink, where a test finds the notices, and are closed when the test ends.
 */
#include <filesystem>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "hash/base64.h"
#include "jobs/jobs_internal.h"
#include "jobs/jobs_test.h"
#include "secrets/secrets.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::jobs {
namespace {

namespace fs = std::filesystem;
using qm::testing::IsOk;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using ::testing::HasSubstr;
using testing::Latch;
using testing::Scripted;
using testing::WaitDone;

class ArtifactTest : public qm::testing::TempDirTest {
 protected:
  ManagerPtr Make(SessionProbe probe = nullptr) {
    // With no probe given the Manager gets none, and it then leaves running metas of other owners
    // alone.
    auto m = NewManager(sink, {probe ? WithSessionOwnershipProbe(probe) : nullptr});
    made.push_back(m);
    return m;
  }
  void TearDown() override {
    // Closes every Manager while the shared sink still exists, allowing each up to five seconds.
    for (auto& m : made) m->CloseWithGrace(std::chrono::seconds(5));
  }
  std::string Transcript() const { return (dir() / "sessions" / "s1.jsonl").string(); }
  // Spelled out by hand instead of calling ArtifactDir, so a change in the folder rule shows up as
  // a failure.
  fs::path JobsDir() const { return dir() / "sessions" / "s1.jobs"; }

  std::shared_ptr<event::RecordingSink> sink = std::make_shared<event::RecordingSink>();
  std::vector<ManagerPtr> made;
};

TEST(MetaTest, AFinishedJobsMetaKeepsItsKeyOrderAndLeavesEmptyKeysOut) {
  qm::testing::TempDir d;
  ArtifactMeta m;
  m.ID = "task-3";
  m.Kind = "task";
  m.OwnerID = "abc";
  m.Status = "done";
  m.StartedAt = 1700000000000;
  m.FinishedAt = 1700000001000;
  m.ArtifactComplete = true;
  m.LogPath = "task-3.log";
  m.MutationEvidenceVersion = 1;
  m.MutationEvidence = ArtifactMutationEvidence{"low", {"a.go", "b.go"}};
  std::string path = (d.Path() / "jobs" / "task-3.json").string();
  // The "jobs" folder does not exist yet, so this also covers its creation and the 0700 mode
  // checked below.
  ASSERT_THAT(writeMeta(path, m), IsOk());
  EXPECT_EQ(ReadFile(path), R"({
  "id": "task-3",
  "kind": "task",
  "ownerId": "abc",
  "status": "done",
  "startedAt": 1700000000000,
  "finishedAt": 1700000001000,
  "artifactComplete": true,
  "logPath": "task-3.log",
  "mutationEvidenceVersion": 1,
  "mutationEvidence": {
    "risk": "low",
    "paths": [
      "a.go",
      "b.go"
    ]
  }
}
)");
  EXPECT_EQ(qm::testing::FileMode(path), 0600u);
  EXPECT_EQ(qm::testing::FileMode(d.Path() / "jobs"), 0700u);
  auto back = readMeta(path);
  ASSERT_THAT(back, IsOk());
  // Comparing the encoded texts covers each field that is written, without naming them one by one.
  EXPECT_EQ(EncodeMeta(*back).value(), EncodeMeta(m).value());
  EXPECT_THAT(writeMeta("", m), qm::testing::HasMessage("empty metadata path"));
  // Nothing but the meta itself is left behind.
  EXPECT_EQ(std::distance(fs::directory_iterator(d.Path() / "jobs"), fs::directory_iterator()), 1);
}

TEST_F(ArtifactTest, TheMetaReadsRunningWhileTheJobRunsAndCompleteAfter) {
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript());
  // The closed latch keeps the job running, so the first read below sees the record written at the
  // start.
  auto latch = std::make_shared<Latch>();
  auto job = m->StartForSession("s1", "bash", "ls", Scripted({"a\n"}, latch, "tail text"));
  auto running = readMeta((JobsDir() / "bash-1.json").string());
  ASSERT_THAT(running, IsOk());
  EXPECT_EQ(running->Status, "running");
  EXPECT_FALSE(running->ArtifactComplete);
  EXPECT_EQ(running->SessionID, "s1");
  EXPECT_EQ(running->OwnerID, m->OwnerID());
  latch->Open();
  ASSERT_TRUE(WaitDone(job));
  auto done = readMeta((JobsDir() / "bash-1.json").string());
  ASSERT_THAT(done, IsOk());
  EXPECT_EQ(done->Status, "done");
  EXPECT_TRUE(done->ArtifactComplete);
  EXPECT_GT(done->FinishedAt, 0);
  EXPECT_EQ(done->LogPath, "bash-1.log");
  // The final text is appended to the log behind the streamed output.
  EXPECT_EQ(ReadFile(JobsDir() / "bash-1.log"), "a\ntail text");
  EXPECT_EQ(qm::testing::FileMode(JobsDir() / "bash-1.log"), 0600u);
  auto out = m->OutputForSession("s1", "bash-1");
  EXPECT_EQ(out.text, "a\ntail text");
  // The first call moved the read offset to the end, so nothing is left to return.
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "");
}

// Builds a record as an earlier run would leave it. A running one has no finish time and is
// incomplete, and the default owner matches no Manager in these tests.
ArtifactMeta Meta(std::string id, std::string status, std::string owner = "gone") {
  ArtifactMeta m;
  m.ID = std::move(id);
  m.Kind = "bash";
  m.OwnerID = std::move(owner);
  m.Status = std::move(status);
  m.StartedAt = 1000;
  m.FinishedAt = m.Status == "running" ? 0 : 2000;
  m.ArtifactComplete = m.Status != "running";
  m.LogPath = m.ID + ".log";
  return m;
}

// The program's own secrets leave a job's output before it is kept: the log
// file, the tail and the final text hold placeholders, also for a value cut
// between two writes and for its base64.
TEST_F(ArtifactTest, TheLogHoldsNoSecretOfTheProgram) {
  const std::string secret = "job-log-secret-0123456789";
  secrets::RegisterSecretValue("job test", secret);
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript());
  auto job = m->StartForSession(
      "s1", "bash", "",
      Scripted({"a " + secret.substr(0, 9), secret.substr(9) + "\n", hash::Base64Encode(secret) + "\nend job-log"},
               nullptr, "final " + secret));
  ASSERT_TRUE(WaitDone(job));
  const std::string log = ReadFile(JobsDir() / "bash-1.log");
  EXPECT_EQ(log.find(secret.substr(0, 9) + secret.substr(9)), std::string::npos) << log;
  EXPECT_THAT(log, HasSubstr("a [redacted: job test]\n"));
  EXPECT_THAT(log, HasSubstr("[redacted: job test base64]"));
  // The last streamed line ends with the same characters the secret starts with. They have to
  // appear in the log once it is clear that no secret follows, not get lost while waiting for
  // more.
  EXPECT_THAT(log, HasSubstr("\nend job-logfinal [redacted: job test]"));
  // Thirty characters are enough to catch a partly replaced base64 form.
  EXPECT_EQ(log.find(hash::Base64Encode(secret).substr(0, 30)), std::string::npos) << log;
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, log);
}

TEST_F(ArtifactTest, LoadingRepairsADeadOwnersRunningJobOnlyWhenTheLeaseIsHeld) {
  ASSERT_THAT(writeMeta((JobsDir() / "bash-7.json").string(), Meta("bash-7", "done")), IsOk());
  WriteFile(JobsDir() / "bash-7.log", "seven\n", 0600);
  ASSERT_THAT(writeMeta((JobsDir() / "bash-5.json").string(), Meta("bash-5", "running")), IsOk());
  // The ID, not the file name, tries to leave the folder, so the file itself sits in a harmless
  // place.
  ArtifactMeta crafted = Meta("../x", "done");
  ASSERT_THAT(writeMeta((JobsDir() / "x.json").string(), crafted), IsOk());
  ArtifactMeta badLog = Meta("bash-2", "done");
  // ".." has no separator for baseName to cut at, so only the check of the log name can reject it.
  badLog.LogPath = "..";
  ASSERT_THAT(writeMeta((JobsDir() / "bash-2.json").string(), badLog), IsOk());
  WriteFile(JobsDir() / "junk.json", "not json", 0600);
  // Far larger than any meta of ours: never parsed.
  ArtifactMeta huge = Meta("bash-9", "done");
  // The label alone is as long as the limit, and the other keys push the file over it.
  huge.Label = std::string(kMaxMetaBytes, 'x');
  WriteFile(JobsDir() / "bash-9.json", EncodeMeta(huge).value(), 0600);
  // Its extension is not ".json", so it is not even opened as a record.
  WriteFile(JobsDir() / ".job-meta-1.tmp", "{}", 0600);

  // Without the lease the running job may still run elsewhere: skipped, retried later.
  bool held = false;
  // held is captured by reference, so the same Manager sees the lease appear later.
  auto m = Make([&](std::string_view p) { return held && p == Transcript(); });
  m->SetActiveSessionPath("s1", Transcript());
  auto out = m->OutputForSession("s1", "bash-7");
  EXPECT_TRUE(out.found);
  EXPECT_EQ(out.status, "done");
  EXPECT_EQ(out.text, "seven\n");
  EXPECT_FALSE(m->OutputForSession("s1", "bash-5").found);
  EXPECT_FALSE(m->OutputForSession("s1", "../x").found);
  EXPECT_FALSE(m->OutputForSession("", "../x").found);
  EXPECT_FALSE(m->OutputForSession("s1", "bash-2").found);
  EXPECT_FALSE(m->OutputForSession("s1", "bash-9").found);
  EXPECT_EQ(readMeta((JobsDir() / "bash-5.json").string())->Status, "running");

  held = true;
  // The same path again: source and target are equal, so nothing moves, and loading runs only
  // because bash-5 was skipped before.
  m->SetActiveSessionPath("s1", Transcript());
  auto repaired = readMeta((JobsDir() / "bash-5.json").string());
  ASSERT_THAT(repaired, IsOk());
  EXPECT_EQ(repaired->Status, "interrupted");
  EXPECT_GT(repaired->FinishedAt, 0);
  EXPECT_FALSE(repaired->ArtifactComplete);
  EXPECT_EQ(m->OutputForSession("s1", "bash-5").status, "interrupted");
  EXPECT_TRUE(m->RunningForSession("s1").empty());

  auto next = m->StartForSession("s1", "bash", "", Scripted({}, nullptr));
  // The highest number counted is 7. The oversized bash-9 was never decoded and so does not raise
  // the counter.
  EXPECT_EQ(next->ID, "bash-8");
  ASSERT_TRUE(WaitDone(next));
}

TEST_F(ArtifactTest, ARunningMetaOfALiveManagerIsLeftAlone) {
  auto first = Make();
  first->SetActiveSessionPath("s1", Transcript());
  auto latch = std::make_shared<Latch>();
  auto job = first->StartForSession("s1", "bash", "", Scripted({}, latch));
  // The probe says yes, so only the check for a live owner can protect the record.
  auto second = Make([](std::string_view) { return true; });
  second->SetActiveSessionPath("s1", Transcript());
  EXPECT_FALSE(second->OutputForSession("s1", "bash-1").found);
  EXPECT_EQ(readMeta((JobsDir() / "bash-1.json").string())->Status, "running");
  latch->Open();
  ASSERT_TRUE(WaitDone(job));
  // Not fully loaded before: the next activation finds the finished job.
  second->SetActiveSessionPath("s1", Transcript());
  EXPECT_EQ(second->OutputForSession("s1", "bash-1").status, "done");
}

TEST_F(ArtifactTest, AFailedRepairIsReportedAndTheJobSkipped) {
  ASSERT_THAT(writeMeta((JobsDir() / "bash-1.json").string(), Meta("bash-1", "running")), IsOk());
  // nullptr keeps the real rename; only the repair write is made to fail.
  ScopedArtifactSeams seams(
      nullptr, [](const std::string&, const ArtifactMeta&) -> qm::Result<> { return Fail(Error::New("disk full")); });
  // The owner is not live and the probe agrees, so the repair is attempted and reaches the failing
  // function.
  auto m = Make([](std::string_view) { return true; });
  m->SetActiveSessionPath("s1", Transcript());
  EXPECT_FALSE(m->OutputForSession("s1", "bash-1").found);
  auto notices = testing::Notices(*sink);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Text, "Background job recovery did not complete.");
  EXPECT_EQ(notices[0].Detail, "repair job bash-1 metadata: disk full");
}

TEST_F(ArtifactTest, AControlCharacterInTheTranscriptPathIsIgnored) {
  auto m = Make();
  // No folder is set for s1 yet, so the log lands in the temporary root.
  auto job = m->StartForSession("s1", "bash", "", Scripted({"x"}, nullptr));
  ASSERT_TRUE(WaitDone(job));
  m->SetActiveSessionPath("s1", (dir() / "bad\npath.jsonl").string());
  auto notices = testing::Notices(*sink);
  ASSERT_FALSE(notices.empty());
  EXPECT_EQ(notices.back().Text, "Ignoring SetActiveSessionPath with invalid session path");
  // The newline comes right after "bad", so its index equals the length of the path up to there.
  EXPECT_EQ(notices.back().Detail, "session \"s1\": jobs: sessionPath contains control character 0x0a at index " +
                                       std::to_string((dir() / "bad").string().size()));
  // The rejected path must neither move the files nor make the job unreadable.
  EXPECT_TRUE(fs::exists(fs::path(m->TempRoot()) / "s1" / "bash-1.log"));
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "x");
}

TEST_F(ArtifactTest, UnscopedJobsAreAdoptedAndTheirFilesMoveWhenTheyEnd) {
  auto m = Make();
  auto finished = m->Start("bash", "", Scripted({"old\n"}, nullptr));
  ASSERT_TRUE(WaitDone(finished));
  // The second job is held open, so the activation meets one finished and one running job in the
  // same folder.
  auto latch = std::make_shared<Latch>();
  auto running = m->Start("bash", "", Scripted({"live\n"}, latch));
  fs::path tmp = fs::path(m->TempRoot()) / "default";
  ASSERT_TRUE(fs::exists(tmp / "bash-1.log"));
  while (m->OutputForSession("", "bash-2").text.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  m->SetActiveSessionPath("s1", Transcript());
  EXPECT_TRUE(fs::exists(JobsDir() / "bash-1.log"));
  EXPECT_TRUE(fs::exists(JobsDir() / "bash-1.json"));
  EXPECT_FALSE(fs::exists(tmp / "bash-1.log"));
  EXPECT_TRUE(fs::exists(tmp / "bash-2.log"));  // still written to
  // Reading through the session shows that the job's key and its log path both changed.
  EXPECT_EQ(m->OutputForSession("s1", "bash-1").text, "old\n");
  EXPECT_TRUE(m->OutputForSession("s1", "bash-2").found);

  latch->Open();
  ASSERT_TRUE(WaitDone(running));
  // The open log stayed behind at activation and moves once the job has ended.
  EXPECT_TRUE(fs::exists(JobsDir() / "bash-2.log"));
  EXPECT_FALSE(fs::exists(tmp / "bash-2.log"));
  EXPECT_EQ(readMeta((JobsDir() / "bash-2.json").string())->Status, "done");
  EXPECT_EQ(ReadFile(JobsDir() / "bash-2.log"), "live\n");
  // The completion was recorded before any session existed, so this shows that pending completions
  // are adopted too.
  EXPECT_THAT(m->DrainCompletedNoteForSession("s1"), HasSubstr("bash-1 — done"));
}

TEST_F(ArtifactTest, AnUnscopedJobWhoseIdTheSessionHasStaysUnscoped) {
  // "x-y-1" carries no job number after its first "-", so it does not raise the counter.
  ArtifactMeta onDisk = Meta("x-y-1", "done");
  onDisk.Kind = "x-y";
  ASSERT_THAT(writeMeta((JobsDir() / "x-y-1.json").string(), onDisk), IsOk());
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript());
  ASSERT_TRUE(m->OutputForSession("s1", "x-y-1").found);
  // The invalid path drops the folder set for s1, so the activation further down counts as the
  // first again and considers adoption.
  m->SetActiveSessionPath("s1", (dir() / "bad\x01").string());
  auto unscoped = m->Start("x-y", "", Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(unscoped));
  // The counter still stands at 0 after loading, so the new job gets number 1 and the same ID as
  // the one loaded for s1.
  ASSERT_EQ(unscoped->ID, "x-y-1");
  m->SetActiveSessionPath("s1", Transcript());
  // The artifact fields belong to the job's lock, so the test holds it while reading them.
  std::lock_guard lock(unscoped->mu);
  EXPECT_EQ(unscoped->SessionID, "");
  EXPECT_THAT(unscoped->artifact.err, HasSubstr("migration: job id collision while adopting temporary session"));
  EXPECT_FALSE(unscoped->artifact.complete);
}

TEST_F(ArtifactTest, AJobWhoseLogCannotBeMadeIsReadFromItsTail) {
  auto m = Make();
  // A plain file occupies the folder's name, so creating the folder fails and the job has no log.
  WriteFile(fs::path(m->TempRoot()) / "s1", "a file where the folder should be", 0600);
  auto job = m->StartForSession("s1", "bash", "", Scripted({"kept\n"}, nullptr));
  ASSERT_TRUE(WaitDone(job));
  auto out = m->OutputForSession("s1", "bash-1");
  // The output comes from the tail in memory, followed by the recorded error.
  EXPECT_THAT(out.text, ::testing::StartsWith("kept\n\njob artifact incomplete: mkdir "));
}

TEST_F(ArtifactTest, RemoveArtifactsDeletesTheSessionFolder) {
  auto m = Make();
  m->SetActiveSessionPath("s1", Transcript());
  auto job = m->StartForSession("s1", "bash", "", Scripted({"x"}, nullptr));
  ASSERT_TRUE(WaitDone(job));
  ASSERT_TRUE(fs::exists(JobsDir()));
  EXPECT_THAT(Manager::RemoveArtifacts(Transcript()), IsOk());
  EXPECT_FALSE(fs::exists(JobsDir()));
  // An empty transcript path has no folder, so the call succeeds without deleting anything.
  EXPECT_THAT(Manager::RemoveArtifacts(""), IsOk());
  // Surrounding blanks are dropped and ".jsonl" gives way to ".jobs".
  EXPECT_EQ(Manager::ArtifactDir(" /a/b.jsonl "), "/a/b.jobs");
}

}  // namespace
}  // namespace qm::jobs
