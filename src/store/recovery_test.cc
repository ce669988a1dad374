/*
 * Checks recovery branches against real files in a temporary directory, from the way their names
 * are derived to the files a save leaves behind. Typically a source transcript is written first,
 * then a session with other content is saved beside it, and the returned path and metadata are
 * compared with what is on disk. SaveRecoveryBranch is the guarded mode, which may refuse;
 * SaveConflictRecoveryBranch is the forced one, which goes on past the depth limit. The lane of a
 * session decides the file it aims at, so tests that need a known path set the lane before saving.
 * The projection test also installs process-wide hooks and has to clear them again.
 */
#include "store/recovery.h"

#include <filesystem>
#include <map>
#include <regex>

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::HasMessage;
using testing::IsOk;

class RecoveryTest : public testing::TempDirTest {
 protected:
  std::string path(std::string_view name) const { return (dir() / name).string(); }
  // Only the source path is set. Name and Reason stay unset, so the metadata of a branch saved
  // with these options shows the defaults.
  RecoveryBranchOptions Opts(const std::string& source) {
    RecoveryBranchOptions o;
    o.OriginalPath = source;
    return o;
  }
  static std::vector<std::string> Branches(const std::filesystem::path& d) {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(d)) {
      const std::string n = e.path().filename().string();
      // The event log of a branch also ends in .jsonl and carries the mark, so without the last
      // condition one branch could be counted twice.
      if (n.find("-recovery-") != std::string::npos && n.ends_with(".jsonl") && !n.ends_with(".events.jsonl")) {
        out.push_back(n);
      }
    }
    // Directory iteration has no specified order; sorting makes the result repeatable.
    std::sort(out.begin(), out.end());
    return out;
  }
};

TEST(RecoveryNames, ParentStemsAndTruncation) {
  EXPECT_EQ(recoveryParentStem("  "), "session");
  EXPECT_EQ(recoveryParentStem("_short."), "_short.") << "a short stem is never trimmed";
  const std::string s80(80, 'a');
  EXPECT_EQ(recoveryParentStem(s80), s80);
  // The accented letter takes bytes 80 and 81. A cut at 80 bytes would leave half of it, so the
  // stem falls back to the 79 whole characters before it, followed by a dash and 12 hex digits.
  const std::string s81 = std::string(79, 'a') + "é";  // 81 bytes, the cut would split the last character
  const std::string stem = recoveryParentStem(s81);
  EXPECT_TRUE(std::regex_match(stem, std::regex("a{79}-[0-9a-f]{12}"))) << stem;
  // Nothing stands before the mark here, so the fallback stem "session" takes its place.
  EXPECT_TRUE(std::regex_match(recoveryParentStem("-recovery-abc"), std::regex("session-[0-9a-f]{12}")));
  // The old mark and its digits are replaced by a short hash, which keeps marks from piling up
  // when a branch is itself recovered.
  const std::string again = recoveryParentStem("root-recovery-0123456789abcdef");
  EXPECT_TRUE(std::regex_match(again, std::regex("root-[0-9a-f]{12}"))) << again;
  // "h" is one byte and "é" two: a limit of 2 has room for only half of the second character, a
  // limit of 3 fits both exactly.
  EXPECT_EQ(truncateUTF8Bytes("héllo", 2), "h");
  EXPECT_EQ(truncateUTF8Bytes("héllo", 3), "hé");
  // One byte for "a" plus three for the invalid byte makes 4, over the limit of 3, although the
  // raw bytes up to there are only 2.
  EXPECT_EQ(truncateUTF8Bytes("a\xffzz", 3), "a") << "an invalid byte counts three";
  EXPECT_EQ(truncateUTF8Bytes("abc", 0), "");

  const std::string in_lane = recoverySessionPathForLane("/d/s.jsonl", "lane");
  EXPECT_TRUE(std::regex_match(in_lane, std::regex("/d/s-recovery-[0-9a-f]{16}\\.jsonl"))) << in_lane;
  EXPECT_EQ(recoverySessionPathForLane(in_lane, "lane"), in_lane) << "a branch in its own lane stays in place";
  const std::string other = recoverySessionPathForLane(in_lane, "other");
  EXPECT_TRUE(std::regex_match(other, std::regex("/d/s-[0-9a-f]{12}-recovery-[0-9a-f]{16}\\.jsonl"))) << other;
}

TEST_F(RecoveryTest, NothingToRecoverWritesNothing) {
  Session s({System("sys"), Assistant("hello")});
  for (bool forced : {false, true}) {
    auto r = forced ? s.SaveConflictRecoveryBranch(Opts(path("s.jsonl"))) : s.SaveRecoveryBranch(Opts(path("s.jsonl")));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSessionRecoveryNotNeeded));
  }
  // This session would otherwise be refused as not needed, so getting the path error shows that
  // the path is checked first.
  EXPECT_THAT(s.SaveRecoveryBranch(Opts("  ")), HasMessage("empty original session path"));
  EXPECT_TRUE(std::filesystem::is_empty(dir()));
}

TEST_F(RecoveryTest, SameContentTwiceMakesOneBranchWithItsMetadata) {
  const std::string source = path("s.jsonl");
  auto disk = std::make_shared<Session>(Conversation(4));
  ASSERT_THAT(disk->Save(source), IsOk());
  // Both sides hold four messages and differ only in the last, so neither is a prefix of the other
  // and the source does not hold this content.
  Session mine(Conversation(3));
  mine.Add(User("only mine"));
  auto first = mine.SaveRecoveryBranch(Opts(source));
  ASSERT_THAT(first, IsOk());
  EXPECT_FALSE(first->Existing);
  EXPECT_TRUE(std::regex_match(std::filesystem::path(first->Path).filename().string(),
                               std::regex("s-recovery-[0-9a-f]{16}\\.jsonl")));
  EXPECT_EQ(first->Meta.ParentID, "s");
  EXPECT_EQ(first->Meta.RecoveryRootID, "s");
  EXPECT_TRUE(first->Meta.Recovered);
  EXPECT_EQ(first->Meta.RecoveryDepth, 1);
  EXPECT_EQ(first->Meta.RecoveryReason, "session snapshot conflict");
  EXPECT_EQ(first->Meta.Name, "Recovered unsaved changes from stale runtime");
  EXPECT_EQ(first->Meta.SchemaVersion, 2);
  EXPECT_EQ(first->Meta.Turns, 3);
  EXPECT_EQ(first->Meta.RecoveryDigest, first->Digest);
  auto loaded = LoadSession(first->Path);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), mine.Snapshot());
  // The session now belongs to the branch.
  EXPECT_TRUE(mine.snapshotUpToDate(first->Path));

  // Another session with the same content, in another lane: the sibling is found.
  Session twin(mine.Snapshot());
  // Taken before the second save, so that the comparison below proves that finding the sibling
  // adds no record to its log.
  const std::string log_before = testing::ReadFile(SessionEventLog(first->Path));
  auto second = twin.SaveRecoveryBranch(Opts(source));
  ASSERT_THAT(second, IsOk());
  EXPECT_TRUE(second->Existing);
  EXPECT_EQ(second->Path, first->Path);
  EXPECT_EQ(testing::ReadFile(SessionEventLog(first->Path)), log_before);
  EXPECT_EQ(Branches(dir()).size(), 1u);
}

TEST_F(RecoveryTest, GuardedSaveIsNotNeededWhenTheSourceHoldsTheContent) {
  const std::string source = path("s.jsonl");
  auto disk = std::make_shared<Session>(Conversation(6));
  ASSERT_THAT(disk->Save(source), IsOk());
  // Equal content and a shorter prefix of it are both already held by the six messages on disk.
  for (auto messages : {Conversation(6), Conversation(4)}) {
    Session s(messages);
    auto r = s.SaveRecoveryBranch(Opts(source));
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSessionRecoveryNotNeeded));
  }
  // A missing source stops neither mode.
  Session orphan(Conversation(2));
  EXPECT_THAT(orphan.SaveRecoveryBranch(Opts(path("gone.jsonl"))), IsOk());
}

TEST_F(RecoveryTest, ChainsStopAtDepthThreeUnlessForced) {
  std::string source = path("s.jsonl");
  auto disk = std::make_shared<Session>(Conversation(2));
  ASSERT_THAT(disk->Save(source), IsOk());
  std::string root_stem;
  for (int64_t depth = 1; depth <= 3; ++depth) {
    // The sessions hold 4, 6 and 8 messages in turn. Each is longer than its parent, which keeps
    // the guarded save from being refused as not needed.
    Session s(Conversation(2 + static_cast<int>(depth) * 2));
    s.SetRecoveryLane("lane-" + std::to_string(depth));
    auto r = s.SaveRecoveryBranch(Opts(source));
    ASSERT_THAT(r, IsOk());
    EXPECT_EQ(r->Meta.RecoveryDepth, depth);
    EXPECT_EQ(r->Meta.RecoveryRootID, "s");
    const std::string name = std::filesystem::path(r->Path).filename().string();
    EXPECT_EQ(name.find("-recovery-"), name.rfind("-recovery-")) << "never a doubled mark: " << name;
    // The new branch becomes the parent of the next round, which is what makes the depth grow.
    source = r->Path;
  }
  Session deeper(Conversation(12));
  auto refused = deeper.SaveRecoveryBranch(Opts(source));
  ASSERT_FALSE(refused);
  EXPECT_TRUE(Is(refused.error(), ErrSessionRecoveryChainDepth));
  EXPECT_EQ(refused.error().Message(),
            "session recovery chain depth exceeded: " + source + " is already 3 recovery forks deep");
  auto forced = deeper.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(forced, IsOk());
  // The forced branch stays at depth 3 instead of counting on to 4.
  EXPECT_EQ(forced->Meta.RecoveryDepth, 3);
  // The log holds one record per line, so counting line ends counts records.
  auto records = testing::ReadFile(SessionEventLog(forced->Path));
  EXPECT_EQ(std::count(records.begin(), records.end(), '\n'), 1) << "the forced save compacts to one record";
}

TEST_F(RecoveryTest, ALanePathHoldingOtherContentRotatesTheLane) {
  const std::string source = path("s.jsonl");
  Session s(Conversation(4));
  s.SetRecoveryLane("fixed");
  const std::string lane_path = recoverySessionPathForLane(source, "fixed");
  // Shorter content that the session extends is written over.
  ASSERT_THAT(writeSessionMessages(lane_path, Conversation(2)), IsOk());
  auto over = s.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(over, IsOk());
  EXPECT_EQ(over->Path, lane_path);
  EXPECT_EQ((*LoadSession(lane_path))->Len(), 4u);
  // Different content: the lane moves on and the other branch is kept.
  Session t(Conversation(3));
  t.Add(User("different"));
  t.SetRecoveryLane("fixed");
  auto moved = t.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(moved, IsOk());
  EXPECT_NE(moved->Path, lane_path);
  // The new lane is kept in the session itself, not just used for this one path.
  EXPECT_NE(t.RecoveryLane(), "fixed");
  EXPECT_EQ((*LoadSession(lane_path))->Len(), 4u);
}

TEST_F(RecoveryTest, ANewerSchemaLogAtTheBranchGetsNoRecord) {
  const std::string source = path("s.jsonl");
  Session s(Conversation(2));
  s.SetRecoveryLane("L");
  const std::string branch = recoverySessionPathForLane(source, "L");
  // Event logs and branch metadata number their schemas separately: 2 is the current value in the
  // metadata but already too new for a log.
  const std::string newer = "{\"schema_version\":2,\"type\":\"replace\"}\n";
  testing::WriteFile(SessionEventLog(branch), newer);
  // Loading refuses such a log, so the stored branch cannot be read.
  EXPECT_FALSE(s.SaveConflictRecoveryBranch(Opts(source)));
  std::filesystem::remove(SessionEventLog(branch));
  // A log whose first record cannot be read is left alone.
  testing::WriteFile(SessionEventLog(branch), "not json\n");
  auto r = s.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(r, IsOk());
  EXPECT_EQ(testing::ReadFile(SessionEventLog(branch)), "not json\n");
  // The messages are looked for in the transcript itself, since the log left in place holds none
  // of them.
  EXPECT_EQ(*loadSessionMessagesFromJSONL(branch), Conversation(2));
  EXPECT_TRUE(LoadBranchMeta(branch)->found);
}

TEST_F(RecoveryTest, TheParentProjectionIsInheritedOnlyWhenItCoversTheBranch) {
  struct Stored {
    int64_t covered;
    std::string hash;
  };
  std::map<std::string, Stored> projections;
  // A stand-alone fingerprint: for n = 2 it gives "h2" followed by the text of the second message,
  // and an empty string when fewer than n messages exist. It needs n to be at least 1, because it
  // reads m[n - 1].
  auto fingerprint = [](const std::vector<provider::Message>& m, int64_t n) {
    return n <= static_cast<int64_t>(m.size()) ? "h" + std::to_string(n) + m[n - 1].Content : std::string();
  };
  SetContextProjectionFuncs(
      ContextProjectionFuncs{[&](std::string_view p) -> Result<std::optional<ContextProjectionState>> {
                               auto it = projections.find(std::string(p));
                               // An empty optional inside a successful result means that no
                               // projection is stored, as distinct from a failed load.
                               if (it == projections.end()) return std::optional<ContextProjectionState>();
                               return std::optional<ContextProjectionState>(ContextProjectionState{
                                   std::make_shared<Stored>(it->second), 1, it->second.covered, it->second.hash});
                             },
                             [&](std::string_view p, const ContextProjectionState& st) -> Result<> {
                               // The state travels as a void pointer, so this cast must name the
                               // very type the load hook put in.
                               projections[std::string(p)] = *static_cast<const Stored*>(st.state.get());
                               testing::WriteFile(SessionContext(p), "{}");
                               return Ok();
                             },
                             fingerprint});
  const std::string source = path("s.jsonl");
  // The projection covers two messages, and its hash matches the first two of the four being
  // saved, so the branch can inherit it.
  projections[source] = {2, fingerprint(Conversation(4), 2)};
  Session fits(Conversation(4));
  auto a = fits.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(a, IsOk());
  EXPECT_TRUE(projections.contains(a->Path));

  // Six covered messages cannot lie within a branch of four, and the stored hash matches no
  // fingerprint of it either.
  projections[source] = {6, "too long"};
  Session short_one(Conversation(3));
  short_one.Add(User("x"));
  auto b = short_one.SaveConflictRecoveryBranch(Opts(source));
  ASSERT_THAT(b, IsOk());
  EXPECT_FALSE(projections.contains(b->Path));
  // The hooks hold references to the local map, so they must be gone before it is destroyed; a
  // later save in this process would otherwise reach a dead object.
  SetContextProjectionFuncs({});
}

}  // namespace
}  // namespace qm::store
