/*
 * Checks the life of a job's receipts: published by the running function, leasable once the job
 * has ended, cleared by a commit, and replaced by at most one recovery receipt when a new manager
 * loads the meta file. The first test drives a real job through these steps and then starts a
 * second manager on the same transcript. The second test writes meta files by hand, so it covers
 * the risk and version cases without running a job. A latch holds the real job open until the
 * checks that need it running are done.
 */
#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "jobs/jobs_internal.h"
#include "jobs/jobs_test.h"
#include "testing/temp_dir.h"

namespace qm::jobs {
namespace {

using ::testing::ElementsAre;
using testing::Latch;
using testing::WaitDone;

evidence::Receipt Write(std::string path) {
  evidence::Receipt r;
  r.ToolName = "write_file";
  r.Success = true;
  r.Write = true;
  r.Mutation = true;
  r.MutationEvidence = "proven";
  r.Paths = {std::move(path)};
  return r;
}

// A task job that publishes receipts, then waits for the latch.
RunFunc Publishing(std::vector<evidence::Receipt> receipts, std::shared_ptr<Latch> latch) {
  return [receipts, latch](const Context& ctx, const Writer&) {
    // The empty publish must add nothing: the test later expects exactly the two receipts that
    // follow.
    PublishEvidence(ctx, {});
    PublishEvidence(ctx, receipts);
    latch->Wait(ctx);
    return RunResult{"answer", Error()};
  };
}

class EvidenceTest : public qm::testing::TempDirTest {
 protected:
  std::string Transcript() const { return (dir() / "s1.jsonl").string(); }
  std::shared_ptr<Latch> latch = std::make_shared<Latch>();
};

TEST_F(EvidenceTest, ReceiptsAreLeasableAfterTheEndUntilCommitted) {
  auto m = NewManager(nullptr);
  m->SetActiveSessionPath("s1", Transcript());
  auto job = m->StartForSession("s1", "task", "fix", Publishing({Write("a.go"), Write("b.go")}, latch));
  // Ends without receipts, so the pending list below must name only task-1.
  auto bash = m->StartForSession("s1", "bash", "", testing::Scripted({}, nullptr));
  ASSERT_TRUE(WaitDone(bash));
  // The job publishes on a task of its own, so poll under its mutex until the receipts arrive.
  // Otherwise the two checks below could pass merely because nothing was published yet, not
  // because the job is still running.
  while ([&] {
    std::lock_guard lock(job->mu);
    return job->evidence.Receipts.empty();
  }()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  EXPECT_FALSE(m->TryLeaseEvidenceForSession("s1", "task-1").second);
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("s1").empty());
  PublishEvidence(Background(), {Write("c.go")});  // no job in this context
  latch->Open();
  ASSERT_TRUE(WaitDone(job));

  auto meta = readMeta((dir() / "s1.jobs" / "task-1.json").string());
  ASSERT_TRUE(meta.has_value());
  EXPECT_EQ(meta->MutationEvidenceVersion, 1);
  ASSERT_TRUE(meta->MutationEvidence.has_value());
  EXPECT_EQ(meta->MutationEvidence->Paths, (std::vector<std::string>{"a.go", "b.go"}));

  EXPECT_THAT(m->PendingEvidenceJobIDsForSession("s1"), ElementsAre("task-1"));
  // The second round shows that a lease does not use up the receipts.
  for (int i = 0; i < 2; ++i) {
    auto [receipts, ok] = m->TryLeaseEvidenceForSession("s1", "task-1");
    EXPECT_TRUE(ok);
    EXPECT_EQ(receipts.size(), 2u);
  }
  EXPECT_FALSE(m->TryLeaseEvidenceForSession("s1", "task-9").second);
  m->CommitEvidenceForSession("s1", "task-1");
  // The job is still known and has ended, so the flag stays true and only the list is empty,
  // unlike the unknown task-9 above.
  auto [none, ok] = m->TryLeaseEvidenceForSession("s1", "task-1");
  EXPECT_TRUE(ok);
  EXPECT_TRUE(none.empty());
  EXPECT_TRUE(m->PendingEvidenceJobIDsForSession("s1").empty());
  meta = readMeta((dir() / "s1.jobs" / "task-1.json").string());
  EXPECT_EQ(meta->MutationEvidenceVersion, 1);
  EXPECT_FALSE(meta->MutationEvidence.has_value());
  m->Close();

  // After the commit a restart restores nothing.
  auto again = NewManager(nullptr);
  again->SetActiveSessionPath("s1", Transcript());
  // Shows that the job itself was loaded, so the empty pending list below is not due to a missing
  // job.
  EXPECT_TRUE(again->OutputForSession("s1", "task-1").found);
  EXPECT_TRUE(again->PendingEvidenceJobIDsForSession("s1").empty());
  again->Close();
}

TEST_F(EvidenceTest, ARestartRestoresOneRecoveryReceiptByRisk) {
  struct Case {
    std::string risk;
    int64_t version;
    bool withEvidence;
    std::vector<std::string> wantPaths;
    bool wantReceipt;
  };
  const std::vector<Case> cases = {
      {"low", 1, true, {"a.go", "b.go"}, true},
      {"medium", 1, true, {"a.go", "b.go"}, true},
      {"high", 1, true, {}, true},
      {"", 1, false, {}, false},  // no mutation, or committed
      {"", 0, false, {}, true},   // an older meta without the key
  };
  int n = 0;
  for (const auto& c : cases) {
    ++n;
    // A transcript per case gives each its own artifact folder, so the task-1 meta of one case is
    // not loaded in the next.
    std::string transcript = (dir() / ("c" + std::to_string(n) + ".jsonl")).string();
    ArtifactMeta meta;
    meta.ID = "task-1";
    meta.Kind = "task";
    meta.Status = "done";
    meta.StartedAt = 1;
    meta.FinishedAt = 2;
    meta.ArtifactComplete = true;
    meta.MutationEvidenceVersion = c.version;
    if (c.withEvidence) meta.MutationEvidence = ArtifactMutationEvidence{c.risk, {"a.go", "b.go"}};
    ASSERT_TRUE(writeMeta((std::filesystem::path(Manager::ArtifactDir(transcript)) / "task-1.json").string(), meta));
    auto m = NewManager(nullptr);
    m->SetActiveSessionPath("c", transcript);
    auto [receipts, ok] = m->TryLeaseEvidenceForSession("c", "task-1");
    // Holds for the case without a receipt too, because a job loaded as done can be leased.
    EXPECT_TRUE(ok) << c.risk;
    // An assertion that stops the test, because receipts[0] below needs a list that is not empty.
    ASSERT_EQ(receipts.size(), c.wantReceipt ? 1u : 0u) << c.risk << " " << c.version;
    if (c.wantReceipt) {
      EXPECT_EQ(receipts[0].ToolName, "background_task_recovery");
      EXPECT_TRUE(receipts[0].Success && receipts[0].Write && receipts[0].Mutation);
      EXPECT_EQ(receipts[0].MutationEvidence, "proven");
      EXPECT_EQ(receipts[0].Paths, c.wantPaths) << c.risk;
    }
    m->Close();
  }
}

}  // namespace
}  // namespace qm::jobs
