// Two processes writing one session without leases: the controller adopts
// a newer disk transcript that holds all of its own, forks a recovery
// branch for a divergence, and forks at shutdown when the session file
// stays locked. No message of either side is lost.
#include <csignal>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "control/controller_test.h"
#include "control/lifecycle_test.h"
#include "control/session/session_save.h"
#include "platform/env.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using testrig::Contents;
using testrig::TurnRig;

provider::Message Msg(std::string role, std::string content) {
  provider::Message m;
  m.Role = std::move(role);
  m.Content = std::move(content);
  return m;
}

// A file that cannot be opened gives an empty vector, so the size assertions in the tests report
// it before an element is read.
std::vector<std::string> Lines(const fs::path& p) {
  std::ifstream in(p);
  std::vector<std::string> out;
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// The other writer: loads the session, appends a user and an assistant
// message, saves. QM_CONFLICT_HOLD_LOCK instead holds the session file lock.
TEST(ConflictChild, Writer) {
  // In an ordinary run no such role is set and the test skips itself; the work below happens only
  // in the process the other tests spawn.
  if (testing::ChildRole() != "conflict-writer") GTEST_SKIP() << "runs only as a multi-process child";
  const std::string path = platform::Getenv("QM_CONFLICT_SESSION");
  if (!platform::Getenv("QM_CONFLICT_HOLD_LOCK").empty()) {
    // The lock belongs to this local variable, so it is held until the block is left or the
    // process dies.
    auto lock = store::tryTakeSessionLockFile(store::SessionFileLock(path));
    ASSERT_TRUE(lock);
    // Reported only once the lock is held, so a parent that has read "locked" cannot get to the
    // file first.
    testing::ChildReport("locked");
    // The parent normally kills the child long before this ends; the limit keeps a child from
    // lingering if the parent fails early.
    std::this_thread::sleep_for(std::chrono::seconds(60));
    return;
  }
  auto s = store::LoadSession(path);
  ASSERT_TRUE(s && *s) << (s ? "no session" : s.error().Message());
  (*s)->Add(Msg("user", "other side question"));
  (*s)->Add(Msg("assistant", "other side answer"));
  auto saved = (*s)->Save(path);
  ASSERT_TRUE(saved) << saved.error().Message();
  // Comes after the save has succeeded, so the parent that reads "saved" finds both messages on
  // disk.
  testing::ChildReport("saved");
}

// Returns once the child has saved and exited, so the two processes never write at the same
// moment. Each call leaves one more user and one more assistant message in the file, with the same
// texts every time. The void return type is what lets ASSERT_EQ be used here.
void OtherWriterAppends(const std::string& path) {
  auto child =
      testing::ChildProcess::SpawnSelf("ConflictChild.Writer", "conflict-writer", {{"QM_CONFLICT_SESSION", path}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(60)), "saved");
  child.Wait();
}

ControllerOptions InFolder(const fs::path& dir) {
  ControllerOptions o{.Services = WaitingServices()};
  o.SessionDir = dir.string();
  o.Label = "conflict";
  return o;
}

TEST(ConflictTest, AStalePrefixIsAdoptedAndADivergenceForks) {
  // Children run this same binary, so a set role stops the test from spawning further processes.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.Answer("mine 1");
  // An Error converts to true when something failed, so ASSERT_FALSE means the turn succeeded.
  ASSERT_FALSE(rig.Turn("my question 1"));
  const std::string path = rig.c->SessionPath();

  // The other side appended; this side changed nothing of substance.
  OtherWriterAppends(path);
  auto session = rig.agent->Session();
  // The messages stay equal to what they were, while the file now has two more at its end: this
  // side is a plain prefix of the disk.
  session->Replace(session->Snapshot());
  ASSERT_FALSE(rig.c->Snapshot());
  EXPECT_EQ(rig.c->SessionPath(), path);
  EXPECT_THAT(Contents(rig.c->History(), "user"), ::testing::Contains("other side question"));
  auto notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  // Exactly one notice also shows that the first turn raised none.
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Code, "session_recovery_adopted");
  EXPECT_EQ(notices[0].Audience, "operator");
  EXPECT_EQ(notices[0].Level, event::Level::kWarn);

  // Both sides add a turn: a divergence.
  OtherWriterAppends(path);
  rig.Answer("mine 2");
  ASSERT_FALSE(rig.Turn("my question 2"));
  // Snapshot() is not called explicitly this time: the fork has already happened when Turn()
  // returns.
  const std::string recovery = rig.c->SessionPath();
  ASSERT_NE(recovery, path);
  EXPECT_THAT(recovery, ::testing::HasSubstr("-recovery-"));
  // Cutting six characters removes ".jsonl", so "x.jsonl" is expected to pair with
  // "x.guardian.jsonl". The guardian file has to follow the session to the branch.
  EXPECT_EQ(rig.c->Lifecycle().place().GuardianPath(), recovery.substr(0, recovery.size() - 6) + ".guardian.jsonl");
  notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 2u);
  EXPECT_EQ(notices[1].Code, "session_recovery_forked");
  // Nothing is lost: the other side's turns stay at the path, this side's at the branch.
  auto disk = store::LoadSession(path);
  ASSERT_TRUE(disk && *disk);
  // Three user messages: "my question 1" and the two from the other writer.
  EXPECT_EQ(Contents((*disk)->Snapshot(), "user").size(), 3u);
  auto mine = store::LoadSession(recovery);
  ASSERT_TRUE(mine && *mine);
  // The foreign question appears once, from the adoption; the second one stayed at the old path.
  EXPECT_THAT(Contents((*mine)->Snapshot(), "user"),
              ::testing::ElementsAre(::testing::StartsWith("my question 1"), "other side question",
                                     ::testing::StartsWith("my question 2")));
  auto meta = store::LoadBranchMeta(recovery);
  ASSERT_TRUE(meta && meta->found);
  EXPECT_TRUE(meta->meta.Recovered);
  EXPECT_EQ(meta->meta.RecoveryReason, "snapshot conflict");

  // Conflicts are recorded beside the original path, one line each in order of occurrence, even
  // after the session has moved to the branch.
  auto diag = Lines(store::SessionConflicts(path));
  ASSERT_EQ(diag.size(), 2u);
  EXPECT_THAT(diag[0], ::testing::HasSubstr(R"("outcome":"adopted_newer_disk_transcript","kind":"stale_prefix")"));
  EXPECT_THAT(diag[1], ::testing::HasSubstr(R"("outcome":"forked_recovery_branch","kind":"diverged")"));
  EXPECT_THAT(diag[1], ::testing::HasSubstr(R"("recovery_branch_id":")"));

  // The session goes on at the branch.
  rig.Answer("mine 3");
  ASSERT_FALSE(rig.Turn("my question 3"));
  EXPECT_EQ(rig.c->SessionPath(), recovery);
}

TEST(ConflictTest, ASessionThreeForksDeepStillKeepsThisSideInAnIsolatedBranch) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.Answer("mine 1");
  ASSERT_FALSE(rig.Turn("my question 1"));
  const std::string path = rig.c->SessionPath();
  // Writes a depth of 3 straight into the metadata, which stands for three earlier forks without
  // having to provoke them.
  ASSERT_TRUE(store::UpdateBranchMeta(path, false, [](store::BranchMeta& m) -> Result<> {
    m.Recovered = true;
    m.RecoveryDepth = 3;
    return Ok();
  }));
  OtherWriterAppends(path);
  rig.Answer("mine 2");
  ASSERT_FALSE(rig.Turn("my question 2"));
  const std::string isolated = rig.c->SessionPath();
  ASSERT_NE(isolated, path);
  auto meta = store::LoadBranchMeta(isolated);
  ASSERT_TRUE(meta && meta->found);
  // The new branch keeps depth 3 instead of counting on to 4, yet it is still a separate file
  // holding this side's turn.
  EXPECT_EQ(meta->meta.RecoveryDepth, 3);
  auto mine = store::LoadSession(isolated);
  ASSERT_TRUE(mine && *mine);
  EXPECT_THAT(Contents((*mine)->Snapshot(), "user"), ::testing::Contains(::testing::StartsWith("my question 2")));
  auto notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Code, "session_recovery_depth_cap");
  EXPECT_EQ(notices[0].Text,
            "repeated save conflicts were detected; saved the current conflict copy in an isolated recovery branch");
  auto diag = Lines(store::SessionConflicts(path));
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_THAT(diag[0], ::testing::HasSubstr(R"("outcome":"recovery_depth_cap_isolated")"));
}

TEST(ConflictTest, AtShutdownALockedSessionFileBecomesARecoveryCopy) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  TurnRig rig(InFolder(dir.Path()));
  rig.Answer("mine");
  ASSERT_FALSE(rig.Turn("before shutdown"));
  const std::string path = rig.c->SessionPath();
  auto child = testing::ChildProcess::SpawnSelf("ConflictChild.Writer", "conflict-writer",
                                                {{"QM_CONFLICT_SESSION", path}, {"QM_CONFLICT_HOLD_LOCK", "1"}});
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(60)), "locked");
  // Added directly to the session without a turn, so the message exists only in memory when the
  // shutdown save begins.
  rig.agent->Session()->Add(Msg("user", "unsaved at shutdown"));
  // The child must still hold the lock during this call. EXPECT rather than ASSERT lets the test
  // go on after a failure and still kill the child.
  EXPECT_FALSE(rig.c->Lifecycle().saves().SnapshotForShutdown());
  child.Kill(SIGKILL);
  child.Wait();
  const std::string recovery = rig.c->SessionPath();
  ASSERT_NE(recovery, path);
  auto copy = store::LoadSession(recovery);
  ASSERT_TRUE(copy && *copy);
  EXPECT_THAT(Contents((*copy)->Snapshot(), "user"), ::testing::Contains("unsaved at shutdown"));
  auto diag = Lines(store::SessionConflicts(path));
  ASSERT_EQ(diag.size(), 1u);
  EXPECT_THAT(diag[0], ::testing::HasSubstr(R"("mode":"shutdown","outcome":"forked_file_lock_recovery")"));
  // A locked file is not a divergence: the record has -1 as its position and no "kind", unlike the
  // "stale_prefix" and "diverged" records above.
  EXPECT_THAT(diag[0], ::testing::HasSubstr(R"("diverged_at":-1)"));
  EXPECT_THAT(diag[0], ::testing::Not(::testing::HasSubstr(R"("kind")")));
  auto notices = testfakes::OfKind(rig.sink->Events(), event::Kind::kNotice);
  ASSERT_EQ(notices.size(), 1u);
  EXPECT_EQ(notices[0].Code, "session_shutdown_recovery_forked");
}

TEST(ConflictTest, AFailingRecoveredFunctionKeepsTheOldPath) {
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  auto opts = InFolder(dir.Path());
  // Refuses every recovered session, so the fork cannot be committed.
  opts.OnSessionRecovered = [](const SessionRecoveryInfo&) { return Error::New("no lease"); };
  TurnRig rig(opts);
  rig.Answer("mine");
  ASSERT_FALSE(rig.Turn("q"));
  const std::string path = rig.c->SessionPath();
  OtherWriterAppends(path);
  // Puts the divergence in memory only, leaving the explicit Snapshot() below to run into the
  // conflict and return the error.
  rig.agent->Session()->Add(Msg("user", "diverging"));
  Error e = rig.c->Snapshot();
  EXPECT_THAT(e.Message(), ::testing::StartsWith("commit recovered session: no lease"));
  // The controller must not end up on a branch that the callback refused.
  EXPECT_EQ(rig.c->SessionPath(), path);
}

}  // namespace
}  // namespace qm::control
