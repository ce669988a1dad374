/*
 * Runs the trash code against real files in a temporary folder: which branches are listed as
 * reclaimable, what a move takes along, what a refusal leaves untouched, and how start-up
 * completes moves that were cut short. Sessions and branches come from shared fixtures, and
 * coverage is set up through Conversation, whose shorter lists are prefixes of its longer ones.
 * Interrupted moves are built by hand, by placing files as each state would leave them. The last
 * test covers cleanup markers that name a trash item.
 */
#include "store/trash.h"

#include <filesystem>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "store/cleanup.h"
#include "store/layout.h"
#include "store/lease.h"
#include "store/maintenance_test.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using namespace testmsg;
using testfix::Join;
using testing::ErrorIs;
using ::testing::HasSubstr;
using testing::IsOk;

// Past both the 24-hour grace period and the 15 minutes used by Reclaimable, so age does not
// decide unless a test sets another time.
const Time kLongAgo = DefaultClock().Now() - std::chrono::hours(72);

class TrashTest : public testing::TempDirTest {
 protected:
  std::string F() const { return dir().string(); }
  std::string P(std::string_view name) const { return Join(dir(), name); }
  std::vector<std::string> Reclaimable() {
    auto r = ReclaimableRecoveryBranches(F(), DefaultClock().Now(), std::chrono::minutes(15));
    EXPECT_THAT(r, IsOk());
    std::vector<std::string> names;
    // A failed listing has already been recorded by the check above; the empty fallback lets the
    // test go on without reading a missing value.
    for (const auto& p : r.value_or(std::vector<std::string>{})) names.push_back(fs::path(p).filename().string());
    return names;
  }
};

TEST_F(TrashTest, ReclaimableListsOnlyRedundantIdleUnleasedBranches) {
  testfix::SaveSession(P("s.jsonl"), Conversation(4));
  // Covered by the parent (a prefix of it).
  testfix::MakeBranch(P("s-recovery-a.jsonl"), Conversation(2), "s", kLongAgo);
  // Saved to after its recovery: never collected.
  testfix::MakeBranch(P("s-recovery-b.jsonl"), {User("b")}, "s", kLongAgo);
  // The digest recorded by MakeBranch no longer matches the stored messages, so the branch is not
  // unchanged.
  testfix::SaveSession(P("s-recovery-b.jsonl"), {User("b"), Assistant("more")});
  // Nothing holds its content.
  testfix::MakeBranch(P("s-recovery-c.jsonl"), {User("c")}, "s", kLongAgo);
  // Too young.
  testfix::MakeBranch(P("s-recovery-d.jsonl"), Conversation(1), "s", DefaultClock().Now());
  // A parent id that is a path names nothing.
  const std::string outside = dir().filename().string() + "-outside";
  // The name is built from the temporary folder's own, so the lock files looked for at the end
  // could not come from another test.
  testfix::MakeBranch(P("x-recovery-e.jsonl"), {User("e")}, "../" + outside, kLongAgo);
  // Parent missing.
  testfix::MakeBranch(P("gone-recovery-f.jsonl"), {User("f")}, "gone", kLongAgo);
  EXPECT_THAT(Reclaimable(), ::testing::ElementsAre("s-recovery-a.jsonl"));

  // A parent that is cleanup-pending covers nothing.
  ASSERT_THAT(MarkCleanupPending(P("s.jsonl"), "delete"), IsOk());
  // Branch a is still a prefix of s.jsonl; only the parent's marker takes it off the list.
  EXPECT_THAT(Reclaimable(), ::testing::IsEmpty());
  ASSERT_THAT(ClearCleanupPending(P("s.jsonl")), IsOk());

  // A leased branch is not listed.
  auto lease = TryAcquireSessionLease(P("s-recovery-a.jsonl"));
  ASSERT_THAT(lease, IsOk());
  // A lease held by this same process is enough to keep the branch off the list.
  EXPECT_THAT(Reclaimable(), ::testing::IsEmpty());
  (*lease)->Release();
  EXPECT_THAT(trashCoveredRecoveryBranch(P("x-recovery-e.jsonl"), F(), false), ErrorIs(ErrRecoveryBranchNotCovered));
  // Nothing outside the folder was locked or created.
  EXPECT_FALSE(fs::exists(dir().parent_path() / (outside + ".jsonl.lease.lock")));
  EXPECT_FALSE(fs::exists(dir().parent_path() / (outside + ".jsonl.lock")));
}

TEST_F(TrashTest, OfTwoIdenticalBranchesTheOneSortingFirstGoes) {
  // One message only, so the parent cannot cover branches of three and the tie between the two
  // branches decides.
  testfix::SaveSession(P("s.jsonl"), Conversation(1));
  testfix::MakeBranch(P("s-recovery-1.jsonl"), Conversation(3), "s", kLongAgo);
  testfix::MakeBranch(P("s-recovery-2.jsonl"), Conversation(3), "s", kLongAgo);
  EXPECT_THAT(Reclaimable(), ::testing::ElementsAre("s-recovery-1.jsonl"));
}

TEST_F(TrashTest, ZeroUpdatedTimeFallsBackToTheFileTime) {
  testfix::SaveSession(P("s.jsonl"), Conversation(4));
  testfix::MakeBranch(P("s-recovery-a.jsonl"), Conversation(2), "s", kLongAgo);
  {
    // A metadata file without "updated_at".
    auto doc = nlohmann::json::parse(testing::ReadFile(P("s-recovery-a.jsonl.meta")));
    doc.erase("updated_at");
    testing::WriteFile(P("s-recovery-a.jsonl.meta"), doc.dump(), 0600);
    ASSERT_EQ(LoadBranchMeta(P("s-recovery-a.jsonl"))->meta.UpdatedAt, text::kZeroTime);
  }
  // The transcript was written a moment ago, so its file time is younger than 15 minutes and the
  // branch counts as busy.
  EXPECT_THAT(Reclaimable(), ::testing::IsEmpty());
  testfix::SetAge(P("s-recovery-a.jsonl"), std::chrono::hours(1));
  EXPECT_THAT(Reclaimable(), ::testing::ElementsAre("s-recovery-a.jsonl"));
}

TEST_F(TrashTest, MovesTheBranchWithItsCompanionsAndSubagents) {
  // Without a lister a session has no sub-agent runs, and the files under subagents would stay
  // behind.
  testfix::ScopedSubagentLister subagents(testfix::FileSubagentLister());
  testfix::SaveSession(P("s.jsonl"), Conversation(4));
  const std::string b = P("s-recovery-a.jsonl");
  testfix::MakeBranch(b, Conversation(2), "s", kLongAgo);
  testing::WriteFile(SessionOutputsDir(b) + "/spill.txt", "out");
  testing::WriteFile(SessionGoalState(b), "{}");
  // The text is the parent's stem, which the test lister matches against the branch; sa_2 names
  // another parent and has to stay.
  testing::WriteFile(P("subagents/sa_1.meta.json"), "s-recovery-a");
  testing::WriteFile(P("subagents/sa_1.jsonl"), "");
  testing::WriteFile(P("subagents/sa_2.meta.json"), "someone-else");
  // Compared after the move to show that the metadata was carried over and not written anew.
  const int64_t revision = LoadBranchMeta(b)->meta.Revision;

  ASSERT_THAT(trashCoveredRecoveryBranch(b, F(), true), IsOk());

  const fs::path item = dir() / ".trash" / "s-recovery-a.jsonl";
  EXPECT_FALSE(fs::exists(b));
  for (const char* name : {"s-recovery-a.jsonl", "s-recovery-a.jsonl.meta", "s-recovery-a.events.jsonl",
                           "s-recovery-a.display-index.json", "s-recovery-a.goal-state.json",
                           "s-recovery-a.outputs/spill.txt", "subagents/sa_1.jsonl", "subagents/sa_1.meta.json"}) {
    EXPECT_TRUE(fs::exists(item / name)) << name;
  }
  EXPECT_TRUE(fs::exists(P("subagents/sa_2.meta.json")));
  EXPECT_FALSE(fs::exists(item / kRecoveryTrashPendingName));
  // The lock files are not among the companions; they go when the guard is released at the end of
  // the move.
  EXPECT_FALSE(fs::exists(SessionFileLock(b)));
  EXPECT_FALSE(fs::exists(b + ".lease.lock"));
  EXPECT_EQ(LoadBranchMeta((item / "s-recovery-a.jsonl").string())->meta.Revision, revision);
  const std::string record = testing::ReadFile(item / kRecoveryTrashMetaName);
  // The pattern has to match the whole text, so it pins the order of the fields, the two-space
  // indent and the absence of a final newline.
  EXPECT_THAT(record, ::testing::MatchesRegex("\\{\n  \"key\": \"s-recovery-a.jsonl\",\n  \"deletedAt\": [0-9]+\n\\}"));
  // Only the staging folder's name is temporary.
  for (const auto& e : fs::directory_iterator(dir() / ".trash")) {
    EXPECT_FALSE(e.path().filename().string().starts_with(kRecoveryTrashStagingPrefix));
  }

  // The same name again is published beside it.
  testfix::MakeBranch(b, Conversation(2), "s", kLongAgo);
  // The plain name is taken now, so publishing falls to its second choice, the stem with a time
  // and the number 1.
  ASSERT_THAT(trashCoveredRecoveryBranch(b, F(), true), IsOk());
  int items = 0;
  for (const auto& e : fs::directory_iterator(dir() / ".trash")) {
    const std::string n = e.path().filename().string();
    ++items;
    if (n != "s-recovery-a.jsonl") {
      EXPECT_THAT(n, ::testing::MatchesRegex("s-recovery-a-recovery-[0-9]+-1"));
    }
  }
  EXPECT_EQ(items, 2);
}

TEST_F(TrashTest, RefusalsChangeNothing) {
  testfix::SaveSession(P("s.jsonl"), Conversation(4));
  const std::string b = P("s-recovery-a.jsonl");
  // One hour short of the grace period, so the first call is refused for age and the last one,
  // without that check, goes through.
  testfix::MakeBranch(b, Conversation(2), "s", DefaultClock().Now() - std::chrono::hours(23));

  EXPECT_THAT(trashCoveredRecoveryBranch(b, F(), true), ErrorIs(ErrRecoveryBranchInGracePeriod));
  EXPECT_THAT(trashCoveredRecoveryBranch(b, (dir() / "sub").string(), false),
              testing::HasMessage("recovery branch must be a direct child of its session directory"));
  // The name is rejected before metadata or guards are looked at, so the file need not exist.
  EXPECT_THAT(trashCoveredRecoveryBranch(P("s.events.jsonl"), F(), false),
              testing::HasMessage("invalid recovery session path"));
  // An ordinary session has no recovery metadata and is never redundant by this rule.
  EXPECT_THAT(trashCoveredRecoveryBranch(P("s.jsonl"), F(), false), ErrorIs(ErrRecoveryBranchNotCovered));
  {
    // A leased parent stops the move, even one this process holds.
    auto lease = TryAcquireSessionLease(P("s.jsonl"));
    ASSERT_THAT(lease, IsOk());
    // The parent's lease error comes back as it is; it does not become "not covered".
    EXPECT_THAT(trashCoveredRecoveryBranch(b, F(), false), ErrorIs(ErrSessionLeaseHeld));
    (*lease)->Release();
  }
  {
    auto lease = TryAcquireSessionLease(b);
    ASSERT_THAT(lease, IsOk());
    // Here the guard on the parent succeeds and the one on the branch itself fails.
    EXPECT_THAT(trashCoveredRecoveryBranch(b, F(), false), ErrorIs(ErrSessionLeaseHeld));
    (*lease)->Release();
  }
  EXPECT_TRUE(fs::exists(b));
  // Not even an empty trash folder: every refusal above happens before a stage is reserved.
  EXPECT_FALSE(fs::exists(dir() / ".trash"));
  // With the grace check off the caller's idle rule is all that applies.
  EXPECT_THAT(trashCoveredRecoveryBranch(b, F(), false), IsOk());
}

TEST_F(TrashTest, ABranchWithoutParentGoesWhenASuccessorCoversIt) {
  const std::string a = P("t-recovery-a.jsonl");
  const std::string b = P("t-recovery-b.jsonl");
  // The two messages of a are the first two of b, and the empty parent id leaves the successor as
  // the only possible cover.
  testfix::MakeBranch(a, Conversation(2), "", kLongAgo);
  testfix::MakeBranch(b, Conversation(3), "", kLongAgo);
  // Listing requires a parent id, so a is absent here although the direct call below accepts it.
  EXPECT_THAT(Reclaimable(), ::testing::IsEmpty());
  ASSERT_THAT(trashCoveredRecoveryBranch(a, F(), true), IsOk());
  EXPECT_TRUE(fs::exists(dir() / ".trash" / "t-recovery-a.jsonl" / "t-recovery-a.jsonl"));
  // With a gone nothing else holds the content of b, so the last copy stays.
  EXPECT_THAT(trashCoveredRecoveryBranch(b, F(), true), ErrorIs(ErrRecoveryBranchNotCovered));
}

// Stages as a crash leaves them, each state of a move.
TEST_F(TrashTest, StartUpCompletesEveryInterruptedStage) {
  testfix::SaveSession(P("s.jsonl"), Conversation(4));
  const fs::path trash = dir() / ".trash";
  // Writes the pending file by hand in the form the store gives it, so each state can be set up
  // without running a move.
  auto pending = [](const fs::path& stage, std::string_view key) {
    testing::WriteFile(stage / kRecoveryTrashPendingName, "{\n  \"key\": \"" + std::string(key) + "\"\n}");
  };
  // State 2: reserved, empty: left.
  fs::create_directories(trash / ".recovery-trash-staging-empty");
  // State 3: pending written, transcript live: removed, branch stays.
  testfix::MakeBranch(P("live.jsonl"), Conversation(2), "s", kLongAgo);
  pending(trash / ".recovery-trash-staging-3", "live.jsonl");
  // State 4: transcript staged, companions partly moved.
  testfix::MakeBranch(P("half.jsonl"), Conversation(2), "s", kLongAgo);
  pending(trash / ".recovery-trash-staging-4", "half.jsonl");
  fs::rename(P("half.jsonl"), trash / ".recovery-trash-staging-4" / "half.jsonl");
  // The event log and the display index stay at their live paths on purpose; completing the stage
  // has to fetch them.
  fs::rename(P("half.jsonl.meta"), trash / ".recovery-trash-staging-4" / "half.jsonl.meta");
  // State 5: published, pending left.
  fs::create_directories(trash / "pub.jsonl");
  testing::WriteFile(trash / "pub.jsonl" / "pub.jsonl", "");
  pending(trash / "pub.jsonl", "pub.jsonl");
  // Artifacts without a transcript while the live one exists: reported, left.
  testfix::MakeBranch(P("odd.jsonl"), Conversation(2), "s", kLongAgo);
  pending(trash / ".recovery-trash-staging-odd", "odd.jsonl");
  // One file beside the pending file is enough to keep the stage from being removed as unused.
  testing::WriteFile(trash / ".recovery-trash-staging-odd" / "odd.goal-state.json", "{}");
  // A key that is a link.
  fs::create_directories(trash / ".recovery-trash-staging-link");
  pending(trash / ".recovery-trash-staging-link", "ln.jsonl");
  // The link leads to a real transcript, so the refusal shows that the check does not follow
  // links.
  fs::create_symlink(P("s.jsonl"), trash / ".recovery-trash-staging-link" / "ln.jsonl");

  auto r = reconcileRecoveryTrashStages(F());
  // Two stages fail, yet the checks below expect the others to be completed in the same run.
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("recovery trash stage contains artifacts without a transcript"));
  EXPECT_THAT(r.error().Message(), HasSubstr("recovery trash path is not a regular file: "));
  EXPECT_THAT(r.error().Message(), ::testing::Not(HasSubstr("staging-4")));

  EXPECT_TRUE(fs::exists(trash / ".recovery-trash-staging-empty"));
  EXPECT_FALSE(fs::exists(trash / ".recovery-trash-staging-3"));
  // The transcript had not been moved, so undoing the stage leaves the branch live.
  EXPECT_TRUE(fs::exists(P("live.jsonl")));
  EXPECT_FALSE(fs::exists(trash / ".recovery-trash-staging-4"));
  for (const char* n : {"half.jsonl", "half.jsonl.meta", "half.events.jsonl", "half.display-index.json"}) {
    EXPECT_TRUE(fs::exists(trash / "half.jsonl" / n)) << n;
  }
  EXPECT_FALSE(fs::exists(P("half.events.jsonl")));
  // The item was published without a record; completing it adds one before the pending file goes.
  EXPECT_TRUE(fs::exists(trash / "pub.jsonl" / kRecoveryTrashMetaName));
  EXPECT_FALSE(fs::exists(trash / "pub.jsonl" / kRecoveryTrashPendingName));
  EXPECT_TRUE(fs::exists(trash / ".recovery-trash-staging-odd" / kRecoveryTrashPendingName));
}

TEST_F(TrashTest, LegacyTrashMarkers) {
  const std::string s = P("old.jsonl");
  testfix::SaveSession(s, Conversation(2));
  // An empty name, two with a slash and the parent folder are each refused, but still reported as
  // handled because the prefix matches.
  for (const char* op : {"recovery-trash:", "recovery-trash:../x", "recovery-trash:a/b", "recovery-trash:.."}) {
    auto t = reconcileRecoveryTrashPending(s, SessionCleanupPending(s), op, 0);
    EXPECT_TRUE(t.handled) << op;
    EXPECT_THAT(t.err.Message(), "invalid recovery trash target") << op;
  }
  EXPECT_FALSE(reconcileRecoveryTrashPending(s, "", "delete", 0).handled);

  ASSERT_THAT(MarkCleanupPending(s, "recovery-trash:old-item"), IsOk());
  // The spaces around the operation are trimmed before the prefix is compared.
  auto t = reconcileRecoveryTrashPending(s, SessionCleanupPending(s), " recovery-trash:old-item ", 0);
  EXPECT_TRUE(t.handled);
  EXPECT_FALSE(t.err) << t.err.Message();
  EXPECT_TRUE(fs::exists(dir() / ".trash" / "old-item" / "old.jsonl.meta"));
  EXPECT_TRUE(fs::exists(dir() / ".trash" / "old-item" / kRecoveryTrashMetaName));
  // The marker is cleared once the companions and the record are in place.
  EXPECT_FALSE(IsCleanupPending(s));
}

}  // namespace
}  // namespace qm::store
