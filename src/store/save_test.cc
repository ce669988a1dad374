/*
 * Saves and loads sessions through real files in a temporary directory and compares the event log,
 * transcript, branch metadata and display index with the messages in memory. A typical test saves
 * a generated conversation, changes either the session or a file behind its back, then saves or
 * loads again. RecordingObserver collects the persist events, while the write-step recorders show
 * which path a save took, so an append can be told from a whole rewrite even when the content ends
 * up equal. Revisions tie the checks together: each is counted from the first save, which writes
 * revision 1.
 */
#include <filesystem>
#include <functional>
#include <mutex>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fileutil/atomic.h"
#include "fileutil/osfile.h"
#include "store/conflict.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/listing.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/session.h"
#include "store/store_internal.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/strings.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::HasMessage;
using testing::IsOk;

// Keeps the events until Take empties the list, so a test sees just what was reported since its
// previous Take. The mutex covers both sides, which lets a save report from another thread.
class RecordingObserver : public SessionPersistObserver {
 public:
  bool EnqueueSessionPersist(const SessionPersistEvent& e) override {
    std::lock_guard lock(mu);
    events.push_back(e);
    return true;
  }
  // Swaps in an empty list under the lock, so an event that arrives meanwhile lands in this batch
  // or the next and is not lost.
  std::vector<SessionPersistEvent> Take() {
    std::lock_guard lock(mu);
    return std::exchange(events, {});
  }
  std::mutex mu;
  std::vector<SessionPersistEvent> events;
};

// A missing log gives an empty list rather than a failure. Parsing throws on a cut record, so call
// this only where the log holds whole records, for example after a repair and not before it.
std::vector<nlohmann::json> LogRecords(const std::string& session) {
  std::vector<nlohmann::json> out;
  if (!std::filesystem::exists(SessionEventLog(session))) return out;
  const std::string text = testing::ReadFile(SessionEventLog(session));
  for (auto line : text::Split(text, "\n")) {
    // The newline after the last record leaves an empty piece at the end of the split, which would
    // not parse.
    if (text::TrimSpace(line).empty()) continue;
    out.push_back(nlohmann::json::parse(line));
  }
  return out;
}

// The transcript holds one message per line, so the size of the result can be compared with a
// message count. Empty pieces, such as the one after the final newline, are not counted.
std::vector<std::string> TranscriptLines(const std::string& session) {
  std::vector<std::string> out;
  const std::string text = testing::ReadFile(session);
  for (auto line : text::Split(text, "\n")) {
    if (!line.empty()) out.emplace_back(line);
  }
  return out;
}

class SaveTest : public testing::TempDirTest {
 protected:
  // Companion files take their names from this one: s.jsonl goes with s.events.jsonl, s.jsonl.meta
  // and s.display-index.json. A test that needs a second, unrelated session must pass another
  // name.
  std::string session(std::string_view name = "s.jsonl") const { return (dir() / name).string(); }
  // Gives an unsaved session with n generated messages and no persisted baseline, reporting to the
  // fixture's observer. Sessions from LoadSession do not pass through here, so the tests judge
  // their saves by the files instead.
  SessionPtr Fresh(int n) {
    auto s = std::make_shared<Session>(Conversation(n));
    s->SetPersistObserver(observer);
    return s;
  }
  // Shared by all sessions that Fresh makes in one test, so events of earlier saves must be taken
  // before a later count is checked.
  std::shared_ptr<RecordingObserver> observer = std::make_shared<RecordingObserver>();
};

// Follows one session through three saves: 3 messages give a replace record at revision 1, an
// unchanged save leaves revision 1, and two more messages give an append record at revision 2 with
// 5 transcript lines.
TEST_F(SaveTest, FirstSaveUnchangedSaveAndAppendsFollowTheSequence) {
  const std::string T = session();
  auto s = Fresh(3);
  ASSERT_THAT(s->Save(T), IsOk());
  auto records = LogRecords(T);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["type"], "replace");
  EXPECT_EQ(records[0]["reason"], "snapshot");
  EXPECT_EQ(records[0]["revision"], 1);
  EXPECT_EQ(TranscriptLines(T).size(), 3u);
  auto meta = LoadBranchMeta(T);
  ASSERT_THAT(meta, IsOk());
  ASSERT_TRUE(meta->found);
  EXPECT_EQ(meta->meta.Revision, 1);
  EXPECT_EQ(meta->meta.SchemaVersion, 2);
  // The three messages count as two turns, and the preview is the text of the first question.
  EXPECT_EQ(meta->meta.Turns, 2);
  EXPECT_EQ(meta->meta.Preview, "question 0");
  // The digest is computed from a freshly generated list, not from the session, so a save that
  // altered the messages on the way would show up here.
  EXPECT_EQ(meta->meta.ContentDigest, *ContentDigestForMessages(Conversation(3)));
  auto first = observer->Take();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].Revision, 1);
  EXPECT_EQ(first[0].MessageCount, 3);
  EXPECT_EQ(first[0].AppendFrom, -1) << "no display index before the first save";
  EXPECT_FALSE(first[0].Rewrite);

  // Unchanged: nothing is written, the observer still hears.
  std::vector<std::string> steps;
  {
    // The recorder sits in its own block so that the appends further down are not recorded into
    // steps, which must stay empty.
    ScopedWriteSteps record([&](std::string_view step, std::string_view) { steps.emplace_back(step); });
    ASSERT_THAT(s->Save(T), IsOk());
  }
  EXPECT_TRUE(steps.empty()) << text::Join(steps, ",");
  auto second = observer->Take();
  ASSERT_EQ(second.size(), 1u);
  // AppendFrom equals the message count of 3: nothing follows that position, so the event
  // describes an empty append.
  EXPECT_EQ(second[0].AppendFrom, 3);
  EXPECT_EQ(second[0].Revision, 1);

  // Two appends: one append record from the old count, two more lines.
  s->Add(User("question 3"));
  s->Add(Assistant("answer 4"));
  ASSERT_THAT(s->Save(T), IsOk());
  records = LogRecords(T);
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[1]["type"], "append");
  // Indexes count from 0, so the first new message sits at the old count, 3.
  EXPECT_EQ(records[1]["message_index"], 3);
  EXPECT_EQ(records[1]["messages"].size(), 2u);
  EXPECT_EQ(records[1]["revision"], 2);
  EXPECT_EQ(TranscriptLines(T).size(), 5u);
  auto third = observer->Take();
  ASSERT_EQ(third.size(), 1u);
  EXPECT_EQ(third[0].AppendFrom, 3);
  EXPECT_EQ(third[0].Revision, 2);

  // What a load in another session sees.
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s->Snapshot());
  // Loading also restores the baseline, not just the messages. A session without it could not tell
  // its own files from another writer's.
  EXPECT_EQ((*loaded)->persistState(T).revision, 2);
  // The end of the range is exclusive: 0 to 5 covers all five messages, read through the display
  // index rather than by replaying the log.
  auto range = LoadSessionDisplayMessageRange(T, 0, 5);
  ASSERT_FALSE(range.err) << range.err.Message();
  EXPECT_EQ(range.messages, s->Snapshot());
}

// A log of a newer schema must stop the save as well as the load, because writing over it would
// destroy records this build cannot read.
TEST_F(SaveTest, NewerSchemaFailsLoadAndSaveAndBlankPathsFail) {
  const std::string T = session();
  // Schema 2 is one above the supported 1. The record is otherwise well formed, so the version
  // alone causes the refusal.
  testing::WriteFile(SessionEventLog(T), R"({"schema_version":2,"type":"replace","messages":[]})"
                                         "\n");
  const std::string want = "session event log for " + T + " uses schema 2; this build supports up to 1";
  EXPECT_THAT(LoadSession(T), HasMessage(want));
  auto s = Fresh(2);
  EXPECT_THAT(s->Save(T), HasMessage(want));
  EXPECT_THAT(s->Save("   "), HasMessage("empty session path"));
  // Three failed calls, of which two were saves, reported no event: the observer hears of
  // successful saves only.
  EXPECT_TRUE(observer->Take().empty());
}

// The transcript itself does not exist here; its metadata file alone is enough for the refusal,
// and the refused call must not leave a transcript behind.
TEST_F(SaveTest, SaveIfAbsentRefusesAnyCompanion) {
  const std::string T = session();
  testing::WriteFile(SessionMeta(T), "{}");
  auto s = Fresh(2);
  EXPECT_THAT(s->SaveIfAbsent(T), HasMessage("file already exists"));
  EXPECT_FALSE(std::filesystem::exists(T));
  EXPECT_TRUE(observer->Take().empty());
  const std::string U = session("u.jsonl");
  ASSERT_THAT(s->SaveIfAbsent(U), IsOk());
  auto events = observer->Take();
  ASSERT_EQ(events.size(), 1u);
  // A new session has no display index yet, so there is no position to append from, as in any
  // first save.
  EXPECT_EQ(events[0].AppendFrom, -1);
  // A log a killed writer created but never wrote to holds nothing to keep.
  const std::string V = session("v.jsonl");
  testing::WriteFile(SessionEventLog(V), "");
  ASSERT_THAT(s->SaveIfAbsent(V), IsOk());
  auto back = LoadSession(V);
  ASSERT_THAT(back, IsOk());
  EXPECT_EQ((*back)->Snapshot(), s->Snapshot());
}

// Counts revisions across the kinds of write: the first save is 1, the append 2 and the compaction
// 3, which folds both log records into one.
TEST_F(SaveTest, RewriteCompactAndRepairWriteOneRecord) {
  const std::string T = session();
  auto s = Fresh(4);
  ASSERT_THAT(s->Save(T), IsOk());
  s->Add(User("more"));
  ASSERT_THAT(s->Save(T), IsOk());
  ASSERT_EQ(LogRecords(T).size(), 2u);
  ASSERT_THAT(s->SaveRewriteCompact(T), IsOk());
  auto records = LogRecords(T);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["reason"], "rewrite-compact");
  // The single record must carry the whole list, the 4 original messages and the added one, since
  // no earlier record is left to build on.
  EXPECT_EQ(records[0]["messages"].size(), 5u);
  EXPECT_EQ(LoadBranchMeta(T)->meta.Revision, 3);
  // Three saves have reported by now; back() picks the compaction, the last of them.
  EXPECT_TRUE(observer->Take().back().Rewrite);

  // A damaged tail: the next load marks the session, its save repairs.
  {
    auto f = fileutil::osfile::OpenAppend(SessionEventLog(T), 0600, false);
    ASSERT_THAT(f, IsOk());
    // The text stops inside a message and has no newline, like a write that was interrupted. The
    // whole replace record before it stays readable.
    ASSERT_THAT(f->WriteAll(R"({"schema_version":1,"type":"append","message_index":5,"messages":[{"ro)"), IsOk());
  }
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_TRUE((*loaded)->eventLogDamaged());
  // No message was added since the load, so the damage mark alone makes this save write.
  // snapshotUpToDate is false while the mark is set.
  ASSERT_THAT((*loaded)->Save(T), IsOk());
  records = LogRecords(T);
  ASSERT_EQ(records.size(), 1u);
  EXPECT_EQ(records[0]["reason"], "repair");
  EXPECT_FALSE((*loaded)->eventLogDamaged());
  // The repair leaves a file at the damaged-log path, so the broken log can still be looked at
  // afterwards.
  EXPECT_TRUE(std::filesystem::exists(SessionEventLogDamaged(T)));
}

// The display index records how large the transcript was. When that disagrees with the file, its
// offsets cannot be used for an append, and transcript and index have to be brought back together.
TEST_F(SaveTest, AppendWithADisagreeingDisplayIndexRewritesTheTranscript) {
  const std::string T = session();
  auto s = Fresh(3);
  ASSERT_THAT(s->Save(T), IsOk());
  // Someone else's index: the append must not trust it.
  auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(T));
  ASSERT_THAT(idx, IsOk());
  // The recorded size is now 7 bytes more than the file holds, while the index still loads without
  // error.
  idx->TranscriptSize += 7;
  ASSERT_THAT(WriteSessionDisplayIndex(SessionDisplayIndexPath(T), *idx), IsOk());
  s->Add(User("question 3"));
  ASSERT_THAT(s->Save(T), IsOk());
  // The log is still extended by one record: the bad index affects only the files derived from the
  // messages, not how the change is logged.
  EXPECT_EQ(LogRecords(T).back()["type"], "append");
  EXPECT_EQ(TranscriptLines(T).size(), 4u);
  auto again = LoadSessionDisplayIndex(SessionDisplayIndexPath(T));
  ASSERT_THAT(again, IsOk());
  EXPECT_EQ(again->MessageCount, 4);
  // The size is compared with the file's real length, so the 7 extra bytes must not have been
  // carried over into the new index.
  EXPECT_EQ(again->TranscriptSize, static_cast<int64_t>(testing::ReadFile(T).size()));
}

// An empty transcript beside a good log is what an interrupted writer can leave. The log still has
// the 3 messages, so the file can be filled again from it.
TEST_F(SaveTest, EmptyTranscriptIsRebuiltFromTheLogBeforeASave) {
  const std::string T = session();
  auto s = Fresh(3);
  ASSERT_THAT(s->Save(T), IsOk());
  testing::WriteFile(T, "");
  // The next save of the session heals the transcript before deciding.
  ASSERT_THAT(s->SaveRewrite(T), IsOk());
  EXPECT_EQ(TranscriptLines(T).size(), 3u);
  // One byte: left alone.
  testing::WriteFile(T, "\n");
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Len(), 3u) << "the log is authoritative";
}

// The durable steps in their order, each synced before the next begins.
TEST_F(SaveTest, WritesAreSyncedInTheCrashSafeOrder) {
  // The two saves below are recorded as one list of steps, and the order is checked by comparing
  // positions in it.
  const std::string T = session();
  auto s = Fresh(2);
  std::vector<std::string> steps;
  // Turns paths into short labels. Temporary files are matched by prefix rather than by full name,
  // and anything not listed, such as the display index, becomes "other" and takes no part in the
  // checks.
  auto name = [&](std::string_view p) {
    const std::string base = std::filesystem::path(std::string(p)).filename().string();
    if (base.starts_with(".session.")) return std::string("T.tmp");
    if (base.starts_with(".branch.")) return std::string("meta.tmp");
    if (base == "s.jsonl") return std::string("T");
    if (base == "s.events.jsonl") return std::string("log");
    if (base == "s.jsonl.meta") return std::string("meta");
    if (std::string(p) == dir().string()) return std::string("dir");
    return std::string("other");
  };
  {
    ScopedWriteSteps record(
        [&](std::string_view step, std::string_view p) { steps.push_back(std::string(step) + " " + name(p)); });
    // The seam notes the rename and then carries it out with SystemRename. Without that call the
    // files would not reach their final names and the second save would start from a different
    // state.
    fileutil::ScopedMoveSeams renames([&](const std::filesystem::path& from, const std::filesystem::path& to) {
      steps.push_back("rename " + name(from.string()) + ">" + name(to.string()));
      return fileutil::SystemRename(from, to);
    });
    ASSERT_THAT(s->Save(T), IsOk());
    s->Add(User("question 2"));
    // A marker, not a real step. Searches for the second save start from it, so they cannot match
    // a step of the first.
    steps.push_back("second save");
    ASSERT_THAT(s->Save(T), IsOk());
  }
  // Finds the first step equal to what at or after from. A miss is reported at once and gives -1.
  // If that -1 is passed on as from, it becomes the largest size_t, the loop does not run, and the
  // later search reports a miss as well.
  auto at = [&](std::string_view what, size_t from = 0) {
    for (size_t i = from; i < steps.size(); ++i) {
      if (steps[i] == what) return static_cast<int64_t>(i);
    }
    ADD_FAILURE() << what << " missing from " << text::Join(steps, ", ");
    return int64_t{-1};
  };
  // First save: the new log and its folder, then the transcript's rename and
  // its folder, then the revision's.
  const int64_t log_synced = at("synced log");
  const int64_t log_dir = at("dir-synced dir");
  const int64_t t_synced = at("synced T.tmp");
  const int64_t t_rename = at("rename T.tmp>T");
  // The folder is synced several times under the same label. Starting at the rename skips the sync
  // that belonged to the log.
  const int64_t t_dir = at("dir-synced dir", t_rename);
  const int64_t meta_synced = at("synced meta.tmp");
  const int64_t meta_rename = at("rename meta.tmp>meta", meta_synced);
  const int64_t meta_dir = at("dir-synced dir", meta_rename);
  // The log becomes durable before the transcript is touched, and the transcript before the
  // metadata. After a crash in between, the log is thus at least as new as the files that follow
  // it, and loading works from the log alone.
  EXPECT_LT(log_synced, log_dir);
  EXPECT_LT(log_dir, t_synced);
  // Contents are synced under the temporary name first. Renaming earlier could leave the final
  // name pointing at data that never reached the disk.
  EXPECT_LT(t_synced, t_rename);
  EXPECT_LT(t_rename, t_dir);
  EXPECT_LT(t_dir, meta_synced);
  EXPECT_LT(meta_rename, meta_dir);
  // The append: the log record synced, the transcript lines after it, then
  // the revision with the listing fields in one write whose data is synced.
  // Those two flushes are all it makes: the transcript, the event index and
  // the display index are read models that loading checks and a save repairs.
  const int64_t second = at("event-append log", at("second save"));
  const int64_t log2 = at("synced log", second);
  const int64_t lines = at("transcript-append T", log2);
  const int64_t rev2 = at("record-revision meta", lines);
  // The returned positions are not needed: at() itself fails the test when the step does not
  // follow the revision write.
  at("synced meta.tmp", rev2);
  at("rename meta.tmp>meta", rev2);
  std::vector<std::string> flushes;
  // The second save is the last thing recorded, so everything from its first log write to the end
  // belongs to it.
  for (size_t i = static_cast<size_t>(second); i < steps.size(); ++i) {
    if (steps[i].starts_with("synced") || steps[i].starts_with("dir-synced")) flushes.push_back(steps[i]);
    EXPECT_NE(steps[i], "rename T.tmp>T") << "an append never rewrites the transcript";
  }
  // The list is compared exactly, so one more flush, of the transcript or the folder say, fails
  // the test just as a missing one does.
  EXPECT_EQ(flushes, (std::vector<std::string>{"synced log", "synced meta.tmp"}));
}

// With a write authority bound, a save over another writer's content goes through, but the
// replaced transcript is first kept in a side file. Two rounds show that the second copy is added
// to the first instead of replacing it.
TEST_F(SaveTest, SupersededTranscriptsAccumulateInTheSideFile) {
  const std::string T = session();
  auto mine = Fresh(2);
  ASSERT_THAT(mine->Save(T), IsOk());
  auto lease = TryAcquireSessionLease(T);
  ASSERT_THAT(lease, IsOk());
  auto auth = (*lease)->IssueWriteAuthority(1);
  ASSERT_THAT(auth, IsOk());
  // Binding also makes the authority mandatory for this session, so from here on its saves need
  // one that covers T.
  mine->BindWriteAuthority(*auth);
  for (int round = 0; round < 2; ++round) {
    // Another writer replaces the transcript with different content.
    auto other = std::make_shared<Session>(std::vector<provider::Message>{User("other " + std::to_string(round))});
    // The log is replaced along with the transcript, because an undamaged log wins over a
    // differing transcript and the foreign content would otherwise go unseen.
    ASSERT_THAT(writeSessionMessages(T, other->Snapshot()), IsOk());
    ASSERT_THAT(compactSessionEventLog(T, other->Snapshot(), mine->persistState(T).revision, "snapshot",
                                       *ContentDigestForMessages(other->Snapshot())),
                IsOk());
    mine->Add(User("mine " + std::to_string(round)));
    ASSERT_THAT(mine->Save(T), IsOk());
  }
  const std::string side = testing::ReadFile(SessionSupersededBackup(T));
  auto lines = text::Split(side, "\n");
  int headers = 0;
  // Each superseded copy begins with one header line, so two rounds must give exactly 2.
  for (auto l : lines) headers += l.starts_with("// superseded at ") ? 1 : 0;
  EXPECT_EQ(headers, 2);
  EXPECT_NE(side.find("other 0"), std::string::npos);
  EXPECT_NE(side.find("other 1"), std::string::npos);
  // The side file holds conversation text, so only its owner may read or write it.
  EXPECT_EQ(fileutil::osfile::Stat(SessionSupersededBackup(T))->mode, 0600u);
  auto loaded = LoadSession(T);
  EXPECT_EQ((*loaded)->Snapshot(), mine->Snapshot());
  (*lease)->Release();
}

// Session a saves 12 messages at revision 1; b loads them, adds 2 and saves 14 at revision 2. When
// a then saves its 12 again, they are an outdated beginning of the stored list, and writing them
// would lose b's two messages.
TEST_F(SaveTest, AConflictWritesNothingAndKeepsTheBaseline) {
  const std::string T = session();
  auto a = Fresh(12);
  ASSERT_THAT(a->Save(T), IsOk());
  auto b = LoadSession(T);
  ASSERT_THAT(b, IsOk());
  (*b)->Add(User("b 12"));
  (*b)->Add(Assistant("b 13"));
  ASSERT_THAT((*b)->Save(T), IsOk());
  const std::string before = testing::ReadFile(T);
  // Taken after b's save and before a's attempt, so the last two checks can show that the failure
  // left a's own baseline alone.
  const auto base = a->persistState(T);
  // The content is the same, but Replace raises the version, so a no longer counts as up to date
  // and the save has to look at the stored files.
  a->Replace(Conversation(12));
  auto r = a->Save(T);
  ASSERT_FALSE(r);
  ASSERT_TRUE(Is(r.error(), ErrSessionSnapshotConflict));
  const auto* c = As<SessionSnapshotConflictError>(r.error());
  ASSERT_NE(c, nullptr);
  EXPECT_EQ(c->Kind, "stale_prefix");
  EXPECT_EQ(c->ExistingMessages, 14);
  EXPECT_EQ(c->SnapshotMessages, 12);
  // All 12 messages match the first 12 stored ones, so there is no position where the lists part.
  // That is what sets a stale prefix apart from diverged content.
  EXPECT_EQ(c->DivergedAt, -1);
  EXPECT_EQ(r.error().Message(), "session snapshot conflicts with newer transcript: " + T +
                                     " has 14 messages at revision 2; stale snapshot has 12 messages from revision 1");
  EXPECT_EQ(testing::ReadFile(T), before);
  EXPECT_EQ(a->persistState(T).revision, base.revision);
  // Had the failed save moved the baseline, the next attempt could take b's content for a's own
  // and overwrite it.
  EXPECT_EQ(a->persistState(T).version, base.version);
}

// What a save writes, by step and file name, and whether it read the
// stored session to decide.
struct recordedSave {
  std::vector<std::string> steps;
};
// The recorder lives just as long as this call. An ASSERT that fails inside save leaves only the
// callback, so the steps seen up to then are still returned and the test goes on.
recordedSave recordSave(const std::function<void()>& save) {
  recordedSave out;
  ScopedWriteSteps record([&](std::string_view step, std::string_view p) {
    out.steps.push_back(std::string(step) + " " + std::filesystem::path(std::string(p)).filename().string());
  });
  save();
  return out;
}
// Entries have the form "step file", so a bare step name matches that step on any file, and adding
// the file name narrows it to one.
bool hasStep(const recordedSave& r, std::string_view prefix) {
  for (const auto& s : r.steps) {
    if (s.starts_with(prefix)) return true;
  }
  return false;
}

// The files as a reader of each finds them, against the session in memory.
void expectFilesHold(const std::string& T, const Session& s) {
  // The ASSERTs here return from this helper only; the calling test is marked failed but
  // continues.
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Snapshot(), s.Snapshot());
  EXPECT_EQ(TranscriptLines(T).size(), s.Len());
  // Reading the whole range goes through the display index, so wrong offsets or a wrong count in
  // it show up even when the log is right.
  auto range = LoadSessionDisplayMessageRange(T, 0, static_cast<int64_t>(s.Len()));
  ASSERT_FALSE(range.err) << range.err.Message();
  EXPECT_EQ(range.messages, s.Snapshot());
  auto meta = LoadBranchMeta(T);
  ASSERT_THAT(meta, IsOk());
  // The expected listing is worked out from the messages in memory, so stale turns or preview left
  // in the metadata are caught.
  const SessionPreviewInfo listing = SessionPreviewFromMessages(s.Snapshot());
  EXPECT_EQ(meta->meta.Turns, listing.Turns);
  EXPECT_EQ(meta->meta.Preview, listing.Preview);
  EXPECT_EQ(meta->meta.ContentDigest, *ContentDigestForMessages(s.Snapshot()));
}

// Saves 6 messages, resumes and adds 2, then cuts the list. The append must touch only the new
// part, while the cut must write a whole replace record.
TEST_F(SaveTest, AResumedSessionsFirstSaveWritesOnlyWhatIsNew) {
  const std::string T = session();
  // The first session is gone after this line, so the resumed one knows nothing but what the files
  // tell it.
  ASSERT_THAT(Fresh(6)->Save(T), IsOk());
  // Opened again, as a resume does: the first save after it goes on from
  // the files as loaded, extending the display index in place rather than
  // reading and writing it whole, and the transcript by its new lines.
  auto resumed = LoadSession(T);
  ASSERT_THAT(resumed, IsOk());
  (*resumed)->Add(User("question 6"));
  (*resumed)->Add(Assistant("answer 7"));
  auto first = recordSave([&] { ASSERT_THAT((*resumed)->Save(T), IsOk()); });
  EXPECT_TRUE(hasStep(first, "index-extend s.display-index.json")) << text::Join(first.steps, ", ");
  EXPECT_TRUE(hasStep(first, "transcript-append s.jsonl")) << text::Join(first.steps, ", ");
  EXPECT_EQ(LogRecords(T).back()["type"], "append");
  // The 6 loaded messages have indexes 0 to 5, so the first new one is number 6.
  EXPECT_EQ(LogRecords(T).back()["message_index"], 6);
  expectFilesHold(T, **resumed);

  // A fold or a cut replaces the list: written whole, from what is held.
  std::vector<provider::Message> cut = (*resumed)->Snapshot();
  // Removes the messages at 1 and 2, which takes the list from 8 to 6. The remaining ones move
  // down, so the change cannot be logged as an append.
  cut.erase(cut.begin() + 1, cut.begin() + 3);
  (*resumed)->Rewrite(cut, "test cut");
  auto rewrite = recordSave([&] { ASSERT_THAT((*resumed)->SaveRewrite(T), IsOk()); });
  EXPECT_EQ(LogRecords(T).back()["type"], "replace") << text::Join(rewrite.steps, ", ");
  expectFilesHold(T, **resumed);
  // The first save was 1, the append 2, the rewrite 3. The resumed session went on counting from
  // the loaded revision.
  EXPECT_EQ((*resumed)->persistState(T).revision, 3);
}

// A loaded baseline must not make a session trust files that changed after the load. Both a and b
// start from revision 1, and b saves first.
TEST_F(SaveTest, AResumedSessionStillMeetsEveryOtherWriter) {
  const std::string T = session();
  ASSERT_THAT(Fresh(6)->Save(T), IsOk());
  auto a = LoadSession(T);
  auto b = LoadSession(T);
  ASSERT_THAT(a, IsOk());
  ASSERT_THAT(b, IsOk());
  (*b)->Add(User("b 6"));
  ASSERT_THAT((*b)->Save(T), IsOk());
  const std::string before = testing::ReadFile(T);
  // a's view of the files is out of date whether it appends or replaces.
  (*a)->Add(User("a 6"));
  auto appended = (*a)->Save(T);
  ASSERT_FALSE(appended);
  EXPECT_TRUE(Is(appended.error(), ErrSessionSnapshotConflict)) << appended.error().Message();
  std::vector<provider::Message> cut = (*a)->Snapshot();
  // Drops message 1, so the list goes from 7 to 6 and is no longer an extension of anything
  // stored.
  cut.erase(cut.begin() + 1);
  (*a)->Rewrite(cut, "test cut");
  auto rewritten = (*a)->Save(T);
  ASSERT_FALSE(rewritten);
  EXPECT_TRUE(Is(rewritten.error(), ErrSessionSnapshotConflict)) << rewritten.error().Message();
  // Neither attempt may have changed the transcript, so b's message is still there.
  EXPECT_EQ(testing::ReadFile(T), before);

  // A display index that no longer matches what was loaded (another
  // writer's, or one cut short) is not extended: the save writes it whole.
  auto c = LoadSession(T);
  ASSERT_THAT(c, IsOk());
  auto idx = LoadSessionDisplayIndex(SessionDisplayIndexPath(T));
  ASSERT_THAT(idx, IsOk());
  // The entry and the count are lowered together. The index stays consistent in itself but covers
  // 6 of the 7 stored messages, so only a comparison with the loaded session can reveal it.
  idx->Entries.pop_back();
  idx->MessageCount -= 1;
  ASSERT_THAT(WriteSessionDisplayIndex(SessionDisplayIndexPath(T), *idx), IsOk());
  auto d = LoadSession(T);
  ASSERT_THAT(d, IsOk());
  (*d)->Add(Assistant("d 7"));
  auto saved = recordSave([&] { ASSERT_THAT((*d)->Save(T), IsOk()); });
  // Extending would have put the entry for message 7 right after that of message 5 and left
  // message 6 out for good.
  EXPECT_FALSE(hasStep(saved, "index-extend")) << text::Join(saved.steps, ", ");
  expectFilesHold(T, **d);
}

// AppendSteps puts records into the log between two saves, and they take revisions too. The
// replace record of a later save must be numbered above them, not just above the last save.
TEST_F(SaveTest, ACutAfterLoggedStepsIsNumberedPastThem) {
  const std::string T = session();
  auto s = Fresh(4);
  ASSERT_THAT(s->Save(T), IsOk());
  s->Add(User("question 4"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  s->Add(Assistant("answer 5"));
  ASSERT_THAT(*s->AppendSteps(T), IsOk());
  // The highest revision the steps reached, which the replace record has to pass.
  const int64_t logged = LogRecords(T).back()["revision"];
  std::vector<provider::Message> cut = s->Snapshot();
  // Takes the list from 6 messages to 4, which forces a replace record instead of an append.
  cut.erase(cut.begin() + 1, cut.begin() + 3);
  s->Rewrite(cut, "test cut");
  auto saved = recordSave([&] { ASSERT_THAT(s->Save(T), IsOk()); });
  EXPECT_EQ(LogRecords(T).back()["type"], "replace") << text::Join(saved.steps, ", ");
  EXPECT_GT(LogRecords(T).back()["revision"].get<int64_t>(), logged);
  expectFilesHold(T, *s);
}

// Adds nothing to the fixture; it only groups the loading tests under their own suite name.
class LoadTest : public SaveTest {};

// Builds logs by hand from three records: r1 replaces with messages 0 and 1, a2 appends message 2,
// a3 appends message 3. Each case then combines a whole or cut log with a transcript and checks
// which of them supplies the messages.
TEST_F(LoadTest, TheLogWinsUnlessDamagedAndTheTranscriptExtendsIt) {
  const std::string T = session();
  auto line = [](const sessionEvent& e) { return *encodeSessionEvent(e) + "\n"; };
  sessionEvent r1;
  r1.Type = "replace";
  r1.Messages = Conversation(2);
  r1.CreatedAt = Time(std::chrono::seconds(1));
  // Copied from r1 so that the remaining fields, such as the creation time, stay equal and only
  // the ones set below differ.
  sessionEvent a2 = r1;
  a2.Type = "append";
  a2.MessageIndex = 2;
  a2.Messages = Conversation(1, 2);
  sessionEvent a3 = a2;
  a3.MessageIndex = 3;
  a3.Messages = Conversation(1, 3);
  // The first 30 bytes, without the closing brace or the newline, so the record cannot be decoded.
  const std::string cut = line(a3).substr(0, 30);

  // A usable log alone.
  testing::WriteFile(SessionEventLog(T), line(r1) + line(a2));
  auto only_log = LoadSession(T);
  ASSERT_THAT(only_log, IsOk());
  // Replay gives 2 messages from r1 and 1 from a2. With no transcript on disk, the log alone is
  // enough.
  EXPECT_EQ((*only_log)->Snapshot(), Conversation(3));
  EXPECT_FALSE((*only_log)->eventLogDamaged());

  // Damaged third record, transcript holding all and one more.
  testing::WriteFile(SessionEventLog(T), line(r1) + line(a2) + cut);
  ASSERT_THAT(writeSessionMessages(T, Conversation(5)), IsOk());
  auto extended = LoadSession(T);
  ASSERT_THAT(extended, IsOk());
  // The two whole records replay to 3 messages, and the transcript begins with the same 3, so its
  // 5 are taken. The mark stays set so that the next save repairs the log.
  EXPECT_EQ((*extended)->Snapshot(), Conversation(5));
  EXPECT_TRUE((*extended)->eventLogDamaged());

  // A transcript that differs at the second message: the replay stands.
  auto differing = Conversation(5);
  // Index 1 lies within the 3 replayed messages, so the transcript is no longer a continuation of
  // the log and its extra messages cannot be trusted to belong to it.
  differing[1] = Assistant("someone else");
  ASSERT_THAT(writeSessionMessages(T, differing), IsOk());
  auto replayed = LoadSession(T);
  ASSERT_THAT(replayed, IsOk());
  EXPECT_EQ((*replayed)->Snapshot(), Conversation(3));
  EXPECT_TRUE((*replayed)->eventLogDamaged());

  // A first record the probe accepts but that is cut: the transcript, damaged.
  testing::WriteFile(SessionEventLog(T), R"({"schema_version":1,"type":"replace","messages":[{"role":)");
  auto first_cut = LoadSession(T);
  ASSERT_THAT(first_cut, IsOk());
  // No record could be replayed, so there is nothing to hold against the transcript, and even its
  // altered second message is accepted.
  EXPECT_EQ((*first_cut)->Snapshot(), differing);
  EXPECT_TRUE((*first_cut)->eventLogDamaged());
}

TEST_F(LoadTest, LongStemsNormalisationAndDecodeErrors) {
  // By the pattern of s.display-index.json, the display index of this stem would need 259
  // characters, more than the 255 bytes common file systems allow for a name. Loading must still
  // work and must not mistake this for a damaged log.
  const std::string long_name = std::string(240, 'a') + ".jsonl";
  const std::string T = session(long_name);
  ASSERT_THAT(writeSessionMessages(T, Conversation(2)), IsOk());
  auto loaded = LoadSession(T);
  ASSERT_THAT(loaded, IsOk());
  EXPECT_EQ((*loaded)->Len(), 2u);
  EXPECT_FALSE((*loaded)->eventLogDamaged());

  // A tool call without a result gets its placeholder; the raw list is kept.
  const std::string U = session("u.jsonl");
  // An assistant message whose only content is a call that never got a result. Loading adds the
  // missing result, so 2 stored messages become 3 in memory.
  provider::Message call = Assistant("");
  call.ToolCalls.push_back(Call("c1", "read_file"));
  ASSERT_THAT(writeSessionMessages(U, {User("go"), call}), IsOk());
  auto dirty = LoadSession(U);
  ASSERT_THAT(dirty, IsOk());
  EXPECT_TRUE((*dirty)->normalizedDirty());
  EXPECT_EQ((*dirty)->Len(), 3u);
  EXPECT_EQ((*dirty)->rawMessages().size(), 2u);
  // Memory and file now differ although nobody edited the session, so it has to count as unsaved.
  EXPECT_FALSE((*dirty)->snapshotUpToDate(U));
  // Its save writes the normalised form.
  ASSERT_THAT((*dirty)->Save(U), IsOk());
  EXPECT_EQ(TranscriptLines(U).size(), 3u);
  EXPECT_FALSE((*dirty)->normalizedDirty());

  const std::string V = session("v.jsonl");
  // The first line is a good message and the second is cut. There is no log to fall back on, so
  // the load fails instead of returning the one message.
  testing::WriteFile(V, "{\"role\":\"user\",\"content\":\"a\"}\n{\"role\":");
  auto bad = LoadSession(V);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("decode " + V + ": ")) << bad.error().Message();
  auto missing = LoadSession(session("none.jsonl"));
  ASSERT_FALSE(missing);
  // A missing transcript keeps its not-found error, so callers can tell it from a file that exists
  // but does not decode.
  EXPECT_TRUE(fileutil::osfile::IsNotExist(missing.error()));
}

TEST_F(LoadTest, TheSessionFileLockWaitsThenReportsHeld) {
  const std::string T = session();
  // Shortens the wait to 200 milliseconds, the time the second attempt is measured against below.
  ScopedSessionFileLockWait quick(std::chrono::milliseconds(200), std::chrono::milliseconds(25));
  auto held = lockSessionFile(T);
  ASSERT_THAT(held, IsOk());
  const auto start = std::chrono::steady_clock::now();
  // Asked for in the same process and thread as the first, which shows that the lock also keeps
  // out other holders within one process.
  auto second = lockSessionFile(T);
  ASSERT_FALSE(second);
  EXPECT_TRUE(Is(second.error(), ErrSessionFileLockHeld));
  EXPECT_GE(std::chrono::steady_clock::now() - start, std::chrono::milliseconds(200));
  auto s = Fresh(2);
  auto r = s->Save(T);
  ASSERT_FALSE(r);
  // Save takes the same lock and puts its own words in front of the error instead of passing it on
  // bare.
  EXPECT_EQ(r.error().Message(), "lock session file: session file lock held");
  held->Unlock();
  // The failed attempt left the session usable: the same object saves once the lock is free.
  EXPECT_THAT(s->Save(T), IsOk());
}

}  // namespace
}  // namespace qm::store
