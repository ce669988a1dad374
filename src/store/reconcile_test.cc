/*
 * Checks the start-up maintenance pass against real files: tests build a session folder, run one
 * of the entry points and look at what is left on disk and in the error. Ages come from file times
 * set by hand, and where a limit is tested exactly the maintenance clock is pinned first, so time
 * spent in the test cannot shift the result. RecordingFinisher takes the place of real removal: it
 * notes the call and clears the marker, so the list of calls shows which sessions were handed over
 * and in what order.
 */
#include "store/reconcile.h"

#include <filesystem>
#include <map>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/env.h"
#include "store/cleanup.h"
#include "store/eventlog.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/maintenance_test.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/recovery.h"
#include "store/store_test.h"
#include "store/subagents.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

namespace fs = std::filesystem;
using namespace testmsg;
using testfix::Join;
using ::testing::HasSubstr;
using testing::IsOk;

// Every call the start-up pass makes of its finisher.
struct RecordingFinisher {
  // One entry per call, as file name, space, operation, for example "old.jsonl delete". Entries
  // pile up over several passes made with the same recorder.
  std::vector<std::string> calls;
  // The returned function captures this, so the recorder must outlive each pass it is given to.
  CleanupFinisher fn() {
    return [this](const std::string& path, const std::string&, const std::string& op, int64_t) -> Result<> {
      calls.push_back(fs::path(path).filename().string() + " " + op);
      // The marker goes last, as the finisher contract asks; left in place, it would be handed
      // over again by the next pass.
      return ClearCleanupPending(path);
    };
  }
};

// F is the folder given to the pass, and P puts a file name inside it.
class ReconcileTest : public testing::TempDirTest {
 protected:
  std::string F() const { return dir().string(); }
  std::string P(std::string_view name) const { return Join(dir(), name); }
};

// ---- Overlong names

TEST_F(ReconcileTest, OverlongNamesAreShortenedWithTheirCompanions) {
  // 218 bytes of stem plus 6 for ".jsonl" make exactly 224, the longest name that is still left
  // alone.
  const std::string keep(224 - 6, 'k');
  const std::string old_stem = std::string(219, 'a') + "-long";  // 224 + ".jsonl" > 224 bytes
  const std::string old_path = P(old_stem + ".jsonl");
  testfix::SaveSession(P(keep + ".jsonl"), Conversation(2));
  testfix::SaveSession(old_path, Conversation(3));
  testing::WriteFile(SessionContext(old_path), "{}");
  testing::WriteFile(SessionGuardianLog(old_path), "");
  testing::WriteFile(SessionGuardianLog(old_path) + ".cursor", "1");
  // Written beside the other companions, but expected to keep its old name after the rename.
  testing::WriteFile(SessionOutputsDir(old_path) + "/spill.txt", "x");
  // Five hours back, so a rename that stamped the current time on the metadata would show up in
  // the UpdatedAt checks below.
  const Time updated = DefaultClock().Now() - std::chrono::hours(5);
  {
    auto m = LoadBranchMeta(old_path)->meta;
    m.UpdatedAt = updated;
    ASSERT_THAT(SaveBranchMetaPreserveUpdated(old_path, m), IsOk());
  }
  // Read after the metadata was saved above, so a later difference can only come from the pass.
  const int64_t revision = LoadBranchMeta(old_path)->meta.Revision;
  // A child naming the old stem as its parent.
  testfix::MakeBranch(P("child.jsonl"), Conversation(1), old_stem, updated);

  ASSERT_THAT(ReconcileSessionSidecars(F()), IsOk());

  const std::string new_stem = recoveryParentStem(old_stem);
  // The stem is longer than 80 bytes, so it becomes its first 80 bytes, a dash and 12 hex digits
  // of its hash: 93 bytes in place of 224.
  EXPECT_THAT(new_stem, ::testing::MatchesRegex("a{80}-[0-9a-f]{12}"));
  const std::string new_path = P(new_stem + ".jsonl");
  EXPECT_FALSE(fs::exists(old_path));
  EXPECT_TRUE(fs::exists(P(keep + ".jsonl")));
  for (const std::string& f :
       {new_path, SessionEventLog(new_path), SessionDisplayIndexPath(new_path), SessionContext(new_path),
        SessionGuardianLog(new_path), SessionGuardianLog(new_path) + ".cursor", SessionMeta(new_path)}) {
    EXPECT_TRUE(fs::exists(f)) << f;
  }
  // The transcript's spill pointers name the outputs folder: it keeps its name.
  EXPECT_TRUE(fs::exists(SessionOutputsDir(old_path) + "/spill.txt"));
  auto meta = LoadBranchMeta(new_path);
  ASSERT_THAT(meta, IsOk());
  EXPECT_EQ(meta->meta.ID, new_stem);
  EXPECT_EQ(meta->meta.UpdatedAt, updated);
  EXPECT_EQ(meta->meta.Revision, revision);
  auto child = LoadBranchMeta(P("child.jsonl"))->meta;
  EXPECT_EQ(child.ParentID, new_stem);
  EXPECT_EQ(child.UpdatedAt, updated);
  // The renamed session must still load with its three-part conversation, which shows that
  // transcript and event log moved together.
  EXPECT_EQ((*LoadSession(new_path))->Snapshot(), Conversation(3));

  // An old outputs folder of a renamed transcript survives the orphan sweep.
  testfix::SetAge(SessionOutputsDir(old_path), std::chrono::hours(3));
  // Three hours is well past the one-hour limit for orphans, so the folder survives for its link
  // to the renamed session and not for being young.
  ASSERT_THAT(reconcileOrphanOutputs(F()), IsOk());
  EXPECT_TRUE(fs::exists(SessionOutputsDir(old_path)));
}

// The two stems differ only in byte 231, far behind the 80-byte cut, so the hash of the whole stem
// is all that keeps their short names apart.
TEST_F(ReconcileTest, DistinctStemsAndRefusals) {
  const std::string a = std::string(230, 'x') + "a";
  const std::string b = std::string(230, 'x') + "b";
  EXPECT_NE(recoveryParentStem(a), recoveryParentStem(b));

  // An existing target: nothing moves.
  const std::string old_path = P(a + ".jsonl");
  testfix::SaveSession(old_path, Conversation(1));
  // An empty file is enough to block the rename; the target's content does not matter.
  testing::WriteFile(P(recoveryParentStem(a) + ".jsonl"), "");
  auto r = renameOverlongSession(old_path);
  EXPECT_EQ(r.new_stem, "");
  EXPECT_EQ(r.err.Message(), "rename target " + recoveryParentStem(a) + ".jsonl already exists");
  EXPECT_TRUE(fs::exists(old_path));
  // The refusal has to come before the first move: a session whose event log had already moved
  // would be split over two names.
  EXPECT_TRUE(fs::exists(SessionEventLog(old_path)));

  // Leased or pending sessions are left alone without an error.
  const std::string leased = P(b + ".jsonl");
  testfix::SaveSession(leased, Conversation(1));
  auto lease = TryAcquireSessionLease(leased);
  ASSERT_THAT(lease, IsOk());
  const std::string c = std::string(230, 'x') + "c";
  testfix::SaveSession(P(c + ".jsonl"), Conversation(1));
  ASSERT_THAT(MarkCleanupPending(P(c + ".jsonl"), "delete"), IsOk());
  // Three overlong sessions are in the folder now: one blocked by its target, one leased, one with
  // a pending marker. The pass fails for the first alone.
  auto pass = reconcileOverlongSessionFilenames(F());
  ASSERT_FALSE(pass);
  EXPECT_THAT(pass.error().Message(), HasSubstr("already exists"));
  EXPECT_THAT(pass.error().Message(), ::testing::Not(HasSubstr(b)));
  EXPECT_TRUE(fs::exists(leased));
  EXPECT_TRUE(fs::exists(P(c + ".jsonl")));
  (*lease)->Release();
}

// A rename moves several files one after another, so a kill can leave the transcript under the new
// name and its companions under the old one. The next pass has to recognise that state without an
// overlong transcript to start from.
TEST_F(ReconcileTest, ARenameCutShortIsFinishedByTheNextPass) {
  const std::string old_stem = std::string(230, 'z');
  const std::string old_path = P(old_stem + ".jsonl");
  testfix::SaveSession(old_path, Conversation(2));
  testfix::MakeBranch(P("child.jsonl"), Conversation(1), old_stem, DefaultClock().Now());
  // Killed right after the transcript moved.
  const std::string new_stem = recoveryParentStem(old_stem);
  // Only the transcript moves here; event log, metadata and the child's parent reference still
  // carry the old stem.
  fs::rename(old_path, P(new_stem + ".jsonl"));

  ASSERT_THAT(ReconcileSessionSidecars(F()), IsOk());
  const std::string new_path = P(new_stem + ".jsonl");
  EXPECT_TRUE(fs::exists(SessionEventLog(new_path)));
  EXPECT_FALSE(fs::exists(SessionEventLog(old_path)));
  EXPECT_FALSE(fs::exists(SessionMeta(old_path)));
  EXPECT_EQ(LoadBranchMeta(new_path)->meta.ID, new_stem);
  // Branches are pointed at the new stem by the finishing pass too, not only by an uninterrupted
  // rename.
  EXPECT_EQ(LoadBranchMeta(P("child.jsonl"))->meta.ParentID, new_stem);
}

// ---- Sidecar sweep

TEST_F(ReconcileTest, StaleLockLeaseAndTemporaryFilesAreSwept) {
  const std::string s = P("s.jsonl");
  testfix::SaveSession(s, Conversation(1));
  // Lease and lock files with no holder behind them, as a killed process would leave.
  testing::WriteFile(s + ".lease.json", "{}");
  testing::WriteFile(s + ".lock", "");
  const std::string held = P("h.jsonl");
  testfix::SaveSession(held, Conversation(1));
  auto lease = TryAcquireSessionLease(held);
  ASSERT_THAT(lease, IsOk());
  testing::WriteFile(P(".atomic-123.tmp"), "old");
  // One minute past an hour. The second temporary file is fresh and must stay, since its writer
  // may still be running.
  testfix::SetAge(P(".atomic-123.tmp"), std::chrono::minutes(61));
  testing::WriteFile(P(".session.456.tmp"), "young");
  // Old enough to go, but its prefix is neither of the two used above, so the sweep must not touch
  // it.
  testing::WriteFile(P(".mine-1.tmp"), "not ours");
  testfix::SetAge(P(".mine-1.tmp"), std::chrono::hours(5));

  ASSERT_THAT(ReconcileSessionSidecars(F()), IsOk());
  EXPECT_FALSE(fs::exists(s + ".lease.json"));
  EXPECT_FALSE(fs::exists(s + ".lock"));
  // The lease is still held by this test, so its lock file has to survive the sweep.
  EXPECT_TRUE(fs::exists(held + ".lease.lock"));
  EXPECT_FALSE(fs::exists(P(".atomic-123.tmp")));
  EXPECT_TRUE(fs::exists(P(".session.456.tmp")));
  EXPECT_TRUE(fs::exists(P(".mine-1.tmp")));
  (*lease)->Release();
}

// ---- Empty sessions

TEST_F(ReconcileTest, EmptySessionsAreReclaimedByAgeAndContent) {
  // The age is applied to the transcript and, where there is one, to its event log, because the
  // younger of them would keep the session.
  struct Case {
    std::string name;
    std::vector<provider::Message> msgs;
    Duration age;
    bool reclaimed;
  };
  const std::vector<Case> cases = {
      {"young.jsonl", {Assistant("hi")}, std::chrono::seconds(4 * 60 + 59), false},
      {"old.jsonl", {Assistant("hi")}, std::chrono::minutes(5), true},
      {"nothing.jsonl", {}, std::chrono::hours(2), true},
      {"system.jsonl", {System("s"), Msg("tool", "t")}, std::chrono::hours(2), true},
      {"user.jsonl", {User("q")}, std::chrono::hours(2), false},
      {"subagent-x.jsonl", {Assistant("a")}, std::chrono::hours(2), false},
  };
  const Time now = DefaultClock().Now();
  // With the clock pinned, 4 min 59 s is kept and exactly 5 min is reclaimed: the limit itself
  // counts as old enough.
  ScopedMaintenanceClock clock(now);
  for (const auto& c : cases) {
    const std::string p = P(c.name);
    if (c.msgs.empty()) {
      // A zero-byte transcript is written directly, so this case has no event log to age.
      testing::WriteFile(p, "");
    } else {
      testfix::SaveSession(p, c.msgs);
    }
    ASSERT_TRUE(setModTime(p, now - c.age));
    if (fs::exists(SessionEventLog(p))) {
      ASSERT_TRUE(setModTime(SessionEventLog(p), now - c.age));
    }
  }
  // Turns in the metadata, an undecodable metadata file, a young event log: kept.
  testfix::SaveSession(P("turns.jsonl"), {Assistant("a")});
  ASSERT_THAT(UpdateSessionMeta(P("turns.jsonl"), "", "", 1, false), IsOk());
  testfix::SaveSession(P("badmeta.jsonl"), {Assistant("a")});
  testing::WriteFile(SessionMeta(P("badmeta.jsonl")), "{not json");
  testfix::SaveSession(P("fresh-log.jsonl"), {Assistant("a")});
  for (const char* n : {"turns.jsonl", "badmeta.jsonl", "fresh-log.jsonl"}) {
    ASSERT_TRUE(setModTime(P(n), now - std::chrono::hours(1)));
  }
  // fresh-log.jsonl is missing from this list on purpose: its transcript is an hour old but its
  // event log was just written, and that keeps it.
  for (const char* n : {"turns.jsonl", "badmeta.jsonl"}) {
    ASSERT_TRUE(setModTime(SessionEventLog(P(n)), now - std::chrono::hours(1)));
  }
  // Ends in ".jsonl" and is three hours old, yet it is not a transcript and must not be handed
  // over.
  testing::WriteFile(P("s.wire.jsonl"), "");
  testfix::SetAge(P("s.wire.jsonl"), std::chrono::hours(3));

  std::vector<std::string> want;
  for (const auto& c : cases) {
    if (c.reclaimed) {
      want.push_back(c.name + " delete");
    }
  }
  // Empty sessions are listed by path, so the expected calls are nothing, old, system, whatever
  // order the cases stand in.
  std::sort(want.begin(), want.end());

  // Without a finisher nothing is reclaimed.
  ASSERT_THAT(ReconcileCleanupPending(F(), nullptr), IsOk());
  EXPECT_TRUE(fs::exists(P("old.jsonl")));

  RecordingFinisher rec;
  ASSERT_THAT(ReconcileCleanupPending(F(), rec.fn()), IsOk());
  EXPECT_EQ(rec.calls, want);
}

TEST_F(ReconcileTest, AnEmptySessionLeasedMeanwhileIsNotHandedOver) {
  const Time now = DefaultClock().Now();
  ScopedMaintenanceClock clock(now);
  const std::string p = P("e.jsonl");
  testfix::SaveSession(p, {Assistant("a")});
  ASSERT_TRUE(setModTime(p, now - std::chrono::hours(1)));
  ASSERT_TRUE(setModTime(SessionEventLog(p), now - std::chrono::hours(1)));
  // Old and empty, so the lease is the only thing that keeps the session from the finisher.
  auto lease = TryAcquireSessionLease(p);
  ASSERT_THAT(lease, IsOk());
  RecordingFinisher rec;
  ASSERT_THAT(reconcileSessionDir(F(), rec.fn()), IsOk());
  EXPECT_TRUE(rec.calls.empty());
  (*lease)->Release();
  ASSERT_THAT(reconcileSessionDir(F(), rec.fn()), IsOk());
  // The same session is handed over once the lease is released, which shows that the first pass
  // skipped it for now and did not mark it as done.
  EXPECT_EQ(rec.calls, std::vector<std::string>{"e.jsonl delete"});
  // The guard's lock files go with the session.
  EXPECT_FALSE(fs::exists(p + ".lock"));
}

// ---- Orphan outputs and scratch

TEST_F(ReconcileTest, OrphanOutputsAndScratchEntriesGoAfterAnHour) {
  testing::TempDir scratch_root;
  // Set before ScratchOutputsDir is asked for its path, so the sweep works in this test's own
  // folder and not in the machine's temporary directory.
  platform::ScopedEnv tmp{{"TMPDIR", scratch_root.Path().string()}};
  const fs::path scratch = ScratchOutputsDir();
  testing::WriteFile(scratch / "old.txt", "x");
  testfix::SetAge((scratch / "old.txt").string(), std::chrono::minutes(61));
  fs::create_directories(scratch / "full");
  testing::WriteFile(scratch / "full" / "f", "x");
  // Aged after the file was written into it, because adding an entry renews a folder's
  // modification time.
  testfix::SetAge((scratch / "full").string(), std::chrono::hours(2));

  testfix::SaveSession(P("live.jsonl"), Conversation(1));
  for (const char* d : {"live.outputs", "gone59.outputs", "gone60.outputs", ".outputs"}) {
    testing::WriteFile(dir() / d / "spill", "x");
  }
  const Time now = DefaultClock().Now();
  ScopedMaintenanceClock clock(now);
  ASSERT_TRUE(setModTime(P("live.outputs"), now - std::chrono::hours(9)));
  ASSERT_TRUE(setModTime(P("gone59.outputs"), now - std::chrono::minutes(59)));
  // Exactly 60 minutes is old enough, 59 is not.
  ASSERT_TRUE(setModTime(P("gone60.outputs"), now - std::chrono::minutes(60)));
  // Nothing stands before the suffix, so no session can be named by it; it is kept whatever its
  // age.
  ASSERT_TRUE(setModTime(P(".outputs"), now - std::chrono::hours(9)));

  auto r = reconcileOrphanOutputs(F());
  // The error comes from scratch/full, but old.txt and gone60.outputs are still removed: one
  // failure does not stop the rest.
  ASSERT_FALSE(r) << "a folder that is not empty is not emptied";
  EXPECT_TRUE(fs::exists(P("live.outputs")));
  EXPECT_TRUE(fs::exists(P("gone59.outputs")));
  EXPECT_FALSE(fs::exists(P("gone60.outputs")));
  EXPECT_TRUE(fs::exists(P(".outputs")));
  EXPECT_FALSE(fs::exists(scratch / "old.txt"));
  EXPECT_TRUE(fs::exists(scratch / "full" / "f"));

  fs::remove_all(scratch / "full");
  ASSERT_THAT(sweepScratchOutputs(), IsOk());
  // Once its last entry is gone, the scratch folder itself is removed as well.
  EXPECT_FALSE(fs::exists(scratch));
}

// ---- Markers

TEST_F(ReconcileTest, AnUnreadableMarkerHoldsBackNoOther) {
  // No transcript is created for these sessions; the marker alone is enough for the hand-over.
  ASSERT_THAT(MarkCleanupPending(P("a.jsonl"), "clear"), IsOk());
  testing::WriteFile(P("b.cleanup-pending.json"), "not json");
  ASSERT_THAT(MarkCleanupPending(P("c.jsonl"), "delete"), IsOk());
  RecordingFinisher rec;
  auto r = ReconcileCleanupPending(F(), rec.fn());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), HasSubstr("read cleanup-pending marker " + P("b.cleanup-pending.json")));
  // The bad marker sorts between the two good ones, so c being reached shows that the pass goes on
  // after the error.
  EXPECT_EQ(rec.calls, (std::vector<std::string>{"a.jsonl clear", "c.jsonl delete"}));
  // Without a finisher markers stay, and a missing folder is fine.
  ASSERT_THAT(MarkCleanupPending(P("d.jsonl"), "remove"), IsOk());
  (void)ReconcileCleanupPending(F(), nullptr);
  EXPECT_TRUE(IsCleanupPending(P("d.jsonl")));
  EXPECT_THAT(ReconcileCleanupPending(P("missing"), rec.fn()), IsOk());
}

}  // namespace
}  // namespace qm::store
