/*
 * Checks the metadata calls against real files in a temporary directory, mostly by loading the
 * sidecar again after a write. The fixture fixes one transcript path, and the sidecar path is
 * derived from it. Tests either plant a sidecar by hand, valid or broken, or let a call create it,
 * then look at the decoded record, the raw text or the directory. Steps within a test build on the
 * record that earlier steps left, so their order matters. One test starts child processes that run
 * another test here as their body, because taking turns between processes needs more than one.
 */
#include "store/meta.h"

#include <signal.h>
#include <sys/wait.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "platform/env.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/paths.h"
#include "store/store_internal.h"
#include "store/store_test.h"
#include "testing/child_process.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::HasMessage;
using testing::IsOk;

class MetaTest : public testing::TempDirTest {
 protected:
  // The timestamp holds a dot of its own, so an ID cut at the first dot instead of the last would
  // come out as "20250115-103045".
  std::string session() const { return (dir() / "20250115-103045.123456789-main.jsonl").string(); }
  std::string sidecar() const { return SessionMeta(session()); }
  // A failed load or a missing sidecar is recorded as a test failure, and an empty record is
  // returned so that the caller can go on without dereferencing an error.
  BranchMeta Load() {
    auto m = LoadBranchMeta(session());
    EXPECT_THAT(m, IsOk());
    EXPECT_TRUE(m && m->found);
    return m ? m->meta : BranchMeta{};
  }
};

Digest D(std::string_view s) { return hash::Sha256(s); }

TEST_F(MetaTest, FirstUpdateCreatesTheSidecarFromTheTranscriptTime) {
  testing::WriteFile(session(), "");
  // The expected times come from the file's own modification time, which a record stamped with the
  // current clock would not match.
  const Time mtime = fileutil::osfile::Stat(session())->mod_time;
  auto none = LoadBranchMeta(session());
  ASSERT_THAT(none, IsOk());
  EXPECT_FALSE(none->found);
  // A null mutation is allowed: the update then only creates and saves the record. With
  // touch_updated false, UpdatedAt also stays at the transcript's time.
  ASSERT_THAT(UpdateBranchMeta(session(), false, nullptr), IsOk());
  BranchMeta m = Load();
  EXPECT_EQ(m.ID, "20250115-103045.123456789-main");
  EXPECT_EQ(m.CreatedAt, mtime);
  EXPECT_EQ(m.UpdatedAt, mtime);
  EXPECT_EQ(fileutil::osfile::Stat(sidecar())->mode, 0600u);
  const std::string text = testing::ReadFile(sidecar());
  EXPECT_TRUE(text.starts_with("{\n  \"id\": \"20250115-103045.123456789-main\",\n  \"created_at\": \"")) << text;
  EXPECT_TRUE(text.ends_with("}\n"));
  // The write goes through a temporary file, so a leftover with the ".branch." prefix would mean
  // that it was never renamed or removed.
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    EXPECT_FALSE(e.path().filename().string().starts_with(".branch.")) << "no temporary file left";
  }
}

TEST_F(MetaTest, ReadsSanitiseDisplayFieldsAndDropUnknownKeys) {
  // The \n sequences sit in a raw string, so they reach the file as JSON escapes and become line
  // breaks only when decoded.
  testing::WriteFile(sidecar(), R"({"created_at":"2025-01-01T00:00:00+08:00","updated_at":"2025-01-01T00:00:00Z",
    "preview":"<response-language>\nReply in English.\n</response-language>\n\nfix it","custom_title":"   ",
    "future_key":1,"revision":3})");
  BranchMeta m = Load();
  EXPECT_EQ(m.ID, "20250115-103045.123456789-main");
  EXPECT_EQ(m.Preview, "fix it");
  EXPECT_EQ(m.CustomTitle, "");
  EXPECT_EQ(m.DefaultScope(), "global");
  ASSERT_THAT(RenameSession(session(), "  My title  "), IsOk());
  m = Load();
  EXPECT_EQ(m.CustomTitle, "My title");
  EXPECT_EQ(text::RFC3339UTC(m.UpdatedAt), "2025-01-01T00:00:00Z") << "renaming keeps the activity order";
  // The rename rewrites the sidecar from the decoded struct, so a key that the struct has no field
  // for is gone after any such write.
  EXPECT_EQ(testing::ReadFile(sidecar()).find("future_key"), std::string::npos);
  ASSERT_THAT(RenameSession(session(), " "), IsOk());
  // A blank title clears the custom title, and the cleared field is left out of the JSON rather
  // than written as an empty string.
  EXPECT_EQ(testing::ReadFile(sidecar()).find("custom_title"), std::string::npos);
  ASSERT_THAT(UpdateSessionMeta(session(), " m1 ", "p", 2, true), IsOk());
  // A blank model means "leave as it is", so "m1" from the call before survives, while the preview
  // and the turn count are replaced.
  ASSERT_THAT(UpdateSessionMeta(session(), "  ", "p2", 3, false), IsOk());
  m = Load();
  EXPECT_EQ(m.Model, "m1");
  EXPECT_EQ(m.Preview, "p2");
  EXPECT_EQ(m.Turns, 3);
  EXPECT_EQ(m.SchemaVersion, 2);
  EXPECT_THAT(UpdateSessionMeta("", "", "", 0, false), HasMessage("empty session path"));
}

TEST_F(MetaTest, ContentRevisionRecords) {
  // The new revision is one above the larger of the stored and the base revision: 7 and 3 give 8,
  // 2 and 5 give 6, and no record with base 0 gives 1.
  const struct {
    int64_t stored;
    int64_t base;
    int64_t want;
  } cases[] = {{7, 3, 8}, {2, 5, 6}, {0, 0, 1}};
  for (const auto& c : cases) {
    // Each case starts without a sidecar, otherwise the revision left by the case before would
    // take part in the maximum. Removing a file that does not exist is not an error.
    std::filesystem::remove(sidecar());
    if (c.stored > 0) {
      BranchMeta m;
      m.Revision = c.stored;
      ASSERT_THAT(SaveBranchMeta(session(), m), IsOk());
    }
    auto rev = recordSessionContentRevision(session(), c.base, D("x"));
    ASSERT_THAT(rev, IsOk());
    EXPECT_EQ(*rev, c.want) << c.stored << " " << c.base;
    BranchMeta m = Load();
    EXPECT_EQ(m.ContentDigest, hash::HexEncode(D("x")));
    EXPECT_EQ(m.WriterID, SessionWriterID());
  }
  // A whole-record write never moves the identity backwards.
  BranchMeta older;
  // The loop's last case left revision 1 with the digest of "x". This older record carries
  // revision 0 and no digest, so the stored pair must win while the goal is still taken over.
  older.Revision = 0;
  older.Goal = "g";
  ASSERT_THAT(SaveBranchMeta(session(), older), IsOk());
  BranchMeta m = Load();
  EXPECT_EQ(m.Revision, 1);
  EXPECT_EQ(m.ContentDigest, hash::HexEncode(D("x")));
  EXPECT_EQ(m.Goal, "g");
  // An equal revision without a digest must not blank the stored digest either.
  BranchMeta same;
  same.Revision = 1;
  ASSERT_THAT(SaveBranchMetaPreserveUpdated(session(), same), IsOk());
  EXPECT_EQ(Load().ContentDigest, hash::HexEncode(D("x")));

  auto id = SessionContentIdentity(session());
  ASSERT_THAT(id, IsOk());
  EXPECT_TRUE(id->second);
  EXPECT_EQ(id->first.Revision, 1);
  EXPECT_EQ(id->first.Digest, D("x"));
  // A digest that is present but malformed is an error, whereas an absent one, as in the next
  // sidecar, is a success with found false.
  testing::WriteFile(sidecar(), R"({"content_digest":"abc"})");
  EXPECT_THAT(SessionContentIdentity(session()), HasMessage("invalid session content digest"));
  testing::WriteFile(sidecar(), R"({"revision":4})");
  id = SessionContentIdentity(session());
  ASSERT_THAT(id, IsOk());
  EXPECT_FALSE(id->second);
}

TEST_F(MetaTest, CorruptSidecarIsSetAsideAndTheRevisionNeverGoesDown) {
  // The log and the indexes remember revision 9; the sidecar is broken.
  ASSERT_THAT(appendSessionReplaceEvent(session(), Conversation(2), 8, "snapshot", "d"), IsOk());
  // The index is one ahead of the log event's base revision of 8, so the restart has to take the
  // highest value it can find, which is 9.
  ASSERT_THAT(writeSessionEventIndex(session(), 2, 9, hash::HexEncode(D("c"))), IsOk());
  testing::WriteFile(sidecar(), "{\"revision\": 12, broken");
  auto start = std::chrono::steady_clock::now();
  auto failed = loadBranchMetaRetry(session());
  // 170 ms is the sum of the three waits, 20, 50 and 100 ms, so a shorter run would mean that a
  // retry was skipped.
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(170));
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("decode branch meta " + sidecar() + ": "))
      << failed.error().Message();

  auto rev = recordSessionContentRevision(session(), 3, D("new"));
  ASSERT_THAT(rev, IsOk());
  // The restart gives 9, the passed base of 3 is lower, and recording adds one. The 12 in the
  // broken text plays no part, as that text never decodes.
  EXPECT_EQ(*rev, 10);
  int corrupt = 0;
  for (const auto& e : std::filesystem::directory_iterator(dir())) {
    if (e.path().filename().string().find(".meta.corrupt-") != std::string::npos) {
      ++corrupt;
      EXPECT_EQ(testing::ReadFile(e.path()), "{\"revision\": 12, broken");
    }
  }
  // Exactly one copy is set aside, with its bytes unchanged, so the broken content can still be
  // examined.
  EXPECT_EQ(corrupt, 1);
  EXPECT_EQ(Load().Revision, 10);

  // A reader mends as well, and later updates work again.
  testing::WriteFile(sidecar(), "]");
  auto cr = sessionContentRevision(session());
  ASSERT_THAT(cr, IsOk());
  // Revision 10 stood only in the sidecar that was just overwritten, so the restart again finds
  // the index's 9.
  EXPECT_EQ(cr->revision, 9);
  EXPECT_THAT(UpdateBranchMeta(session(), true, nullptr), IsOk());
}

TEST_F(MetaTest, ANewSessionsFirstMarkerCreatesItsRecordInOneSyncedWrite) {
  testing::WriteFile(session(), "");
  const Time mtime = fileutil::osfile::Stat(session())->mod_time;
  int synced = 0;
  Result<InFlightTurnMeta> marker;
  {
    // The hook lives only for this block, so it counts the steps of the one call. The comparison
    // adds 1 for a "synced" step and 0 for others.
    ScopedWriteSteps steps([&](std::string_view step, std::string_view) { synced += step == "synced"; });
    marker = BeginSessionInFlightTurn(session(), 0, false);
  }
  ASSERT_THAT(marker, IsOk());
  EXPECT_EQ(synced, 1);
  BranchMeta m = Load();
  EXPECT_EQ(m.ID, "20250115-103045.123456789-main");
  EXPECT_EQ(m.CreatedAt, mtime);
  ASSERT_TRUE(m.InFlightTurn);
  EXPECT_EQ(m.InFlightTurn->ID, marker->ID);
}

TEST_F(MetaTest, InFlightMarkers) {
  BranchMeta base;
  base.Revision = 4;
  // The digest is padded on purpose: the marker made from this record must carry it trimmed, as
  // "d4".
  base.ContentDigest = " d4 ";
  ASSERT_THAT(SaveBranchMeta(session(), base), IsOk());
  const Time updated = Load().UpdatedAt;
  // A negative start index is clamped to 0. The revision and digest at the start are copied from
  // the stored record.
  auto first = BeginSessionInFlightTurn(session(), -3, true);
  ASSERT_THAT(first, IsOk());
  EXPECT_EQ(first->StartMessageIndex, 0);
  EXPECT_EQ(first->StartRevision, 4);
  EXPECT_EQ(first->StartDigest, "d4");
  EXPECT_TRUE(first->ID.starts_with(SessionWriterID() + "-"));
  auto second = BeginSessionInFlightTurn(session(), 5, false);
  ASSERT_THAT(second, IsOk());
  EXPECT_NE(second->ID, first->ID);
  EXPECT_EQ(Load().InFlightTurn->ID, second->ID) << "the new turn replaces the marker";

  // Each pair is refused without an error: a blank commit digest, a marker without an ID, and a
  // marker that a newer turn has replaced.
  for (auto [digest, marker] : std::vector<std::pair<std::string, InFlightTurnMeta>>{
           {" ", *second}, {"c", InFlightTurnMeta{}}, {"c", *first}}) {
    auto p = PrepareSessionInFlightTurnCommit(session(), digest, marker);
    ASSERT_THAT(p, IsOk());
    EXPECT_FALSE(p->prepared);
  }
  EXPECT_FALSE(PrepareSessionInFlightTurnCommit("", "c", *second)->prepared);
  auto p = PrepareSessionInFlightTurnCommit(session(), " c1 ", *second);
  ASSERT_THAT(p, IsOk());
  EXPECT_TRUE(p->prepared);
  EXPECT_EQ(Load().InFlightTurn->CommitDigest, "c1");

  EXPECT_FALSE(*ClearSessionInFlightTurnIfMatch(session(), *first));
  // Without an ID the other fields are compared as well, and this copy differs from the stored
  // marker in its ID and in the commit digest "c1" recorded since.
  InFlightTurnMeta no_id = *second;
  no_id.ID.clear();
  EXPECT_FALSE(*ClearSessionInFlightTurnIfMatch(session(), no_id)) << "all seven fields must match";
  // When the expected marker has an ID, that alone decides, so the wrong index of 99 does not
  // prevent the clear.
  InFlightTurnMeta by_id;
  by_id.ID = second->ID;
  by_id.StartMessageIndex = 99;
  EXPECT_TRUE(*ClearSessionInFlightTurnIfMatch(session(), by_id));
  EXPECT_FALSE(Load().InFlightTurn);

  InFlightTurnMeta moved = *first;
  // A marker set without a start time is given one when it is stored.
  moved.StartedAt = text::kZeroTime;
  ASSERT_THAT(SetSessionInFlightTurn(session(), moved), IsOk());
  EXPECT_FALSE(text::IsZeroTime(Load().InFlightTurn->StartedAt));
  // A wholly empty expected marker matches whatever is stored. The second call returns false
  // because nothing is left to clear.
  EXPECT_TRUE(*ClearSessionInFlightTurnIfMatch(session(), InFlightTurnMeta{}));
  EXPECT_FALSE(*ClearSessionInFlightTurnIfMatch(session(), InFlightTurnMeta{}));
  EXPECT_EQ(Load().UpdatedAt, updated) << "markers never move updated_at";

  // Keep-in-flight whole writes keep a stored marker; plain ones drop it.
  auto third = BeginSessionInFlightTurn(session(), 1, true);
  ASSERT_THAT(saveBranchMetaKeepInFlightTurn(session(), BranchMeta{}), IsOk());
  EXPECT_EQ(Load().InFlightTurn->ID, third->ID);
  ASSERT_THAT(SaveBranchMeta(session(), BranchMeta{}), IsOk());
  EXPECT_FALSE(Load().InFlightTurn);
}

// Two processes take turns on one sidecar: each adds its own marks.
TEST(MetaChild, Updater) {
  if (testing::ChildRole() != "meta-updater") GTEST_SKIP() << "runs only as a multi-process child";
  const std::string session = platform::Getenv("QM_META_SESSION");
  const std::string who = platform::Getenv("QM_META_WHO");
  // Each round reads the goal and appends one letter, so an update that overlapped the other
  // process would lose a letter and show up in the final count.
  for (int i = 0; i < 40; ++i) {
    auto r = UpdateBranchMeta(session, true, [&](BranchMeta& m) -> Result<> {
      m.Goal += who;
      return Ok();
    });
    ASSERT_THAT(r, IsOk());
  }
}

TEST(MetaProcessTest, TwoProcessesUpdateOneSidecarInTurn) {
  // A child process must not run this test, or it would spawn children of its own.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  testing::TempDir dir;
  const std::string session = (dir.Path() / "s.jsonl").string();
  std::vector<testing::ChildProcess> children;
  for (const char* who : {"a", "b"}) {
    // Both children are started before the first wait, so their updates can compete for the lock.
    children.push_back(testing::ChildProcess::SpawnSelf("MetaChild.Updater", "meta-updater",
                                                        {{"QM_META_SESSION", session}, {"QM_META_WHO", who}}));
  }
  for (auto& c : children) {
    const int status = c.Wait();
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto m = LoadBranchMeta(session);
  ASSERT_THAT(m, IsOk());
  EXPECT_EQ(std::count(m->meta.Goal.begin(), m->meta.Goal.end(), 'a'), 40);
  EXPECT_EQ(std::count(m->meta.Goal.begin(), m->meta.Goal.end(), 'b'), 40);
}

TEST_F(MetaTest, LockPathIsKeyedByTheCanonicalPathBesideTheTranscript) {
  const std::string lock = sessionMetaLockPath(session());
  EXPECT_EQ(std::filesystem::path(lock).parent_path(), std::filesystem::canonical(dir()));
  const std::string name = std::filesystem::path(lock).filename().string();
  EXPECT_TRUE(name.starts_with(".") && name.ends_with(".meta.lock")) << name;
  // One leading dot, 16 characters of key and the 10 characters of ".meta.lock" make 27.
  EXPECT_EQ(name.size(), 1 + 16 + 10u);
  // The detour through "x/.." must lead to the same lock, otherwise two spellings of one path
  // could be updated at the same time.
  EXPECT_EQ(sessionMetaLockPath((dir() / "x" / ".." / "20250115-103045.123456789-main.jsonl").string()), lock);
  EXPECT_THAT(LockSessionMetaPath(" "), HasMessage("empty session path"));
  auto held = LockSessionMetaPath(session());
  ASSERT_THAT(held, IsOk());
  EXPECT_TRUE(held->Held());
}

}  // namespace
}  // namespace qm::store
