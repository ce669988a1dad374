/*
 * Checks a Session's in-memory behaviour: how each kind of change moves its versions, what
 * snapshots keep, and how it compares itself with the persisted baseline. No test saves anything;
 * a baseline is put in place by calling setPersistedBaseline with a digest and versions, and the
 * questions about unsaved changes, ownership and clones are then answered from it. The message
 * builders that are not defined here come from testmsg. Only the last test depends on what is on
 * disk.
 */
#include "store/session.h"

#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"
#include "text/rfc3339.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

// Kind and outcome are fixed, so receipts in these tests differ by ID alone.
provider::DecisionReceipt Receipt(std::string id) {
  provider::DecisionReceipt r;
  r.ID = std::move(id);
  r.Kind = "approval";
  r.Outcome = "allow";
  return r;
}

provider::Message ToolResult(std::string id) {
  provider::Message m = Msg("tool", "ok");
  m.ToolCallID = std::move(id);
  return m;
}

TEST(SessionTest, DecisionReceiptLandsOnTheTurnsNewestAssistant) {
  {
    // With no assistant message after the user's, there is nothing to attach the receipt to, so it
    // is carried by a new local-only tool message at the end.
    Session s({User("do it"), ToolResult("c1")});
    s.AddDecisionReceipt(Receipt("r1"));
    auto m = s.Snapshot();
    ASSERT_EQ(m.size(), 3u);
    EXPECT_EQ(m[2].Role, "tool");
    EXPECT_EQ(m[2].ToolCallID, "__quillmot_local_only__");
    EXPECT_EQ(m[2].Name, "__quillmot_local_only__");
    EXPECT_TRUE(m[2].LocalOnly);
    EXPECT_EQ(m[2].DecisionReceipt->ID, "r1");
    // The carrier message is an append: the version goes from 0 to 1 and the rewrite version
    // stays.
    EXPECT_EQ(s.RewriteVersion(), 0);
    EXPECT_EQ(s.TranscriptVersion(), 1u);
  }
  {
    // A local-only assistant message placed last shows that position alone does not decide: the
    // receipt must skip it and the tool result and land on index 2. Index 0 belongs to the turn
    // before the user message.
    provider::Message local = Assistant("note");
    local.LocalOnly = true;
    Session s({Assistant("old turn"), User("go"), Assistant("newest"), ToolResult("c1"), local});
    auto before = s.Snapshot();
    s.AddDecisionReceipt(Receipt("r2"));
    auto m = s.Snapshot();
    ASSERT_EQ(m.size(), 5u);
    ASSERT_EQ(m[2].DecisionReceipts.size(), 1u);
    EXPECT_EQ(m[2].DecisionReceipts[0]->ID, "r2");
    EXPECT_TRUE(m[4].DecisionReceipts.empty());
    EXPECT_TRUE(m[0].DecisionReceipts.empty());
    EXPECT_TRUE(before[2].DecisionReceipts.empty()) << "earlier copies never change";
    // Attaching to an existing message changes stored content, so unlike the append above it
    // counts as a rewrite.
    EXPECT_EQ(s.RewriteVersion(), 1);
  }
  {
    Session s;
    s.AddDecisionReceipt(Receipt("r3"));
    s.AddDecisionReceipt(std::nullopt);
    // The empty session gained one message for r3; the absent receipt added nothing.
    EXPECT_EQ(s.Len(), 1u);
  }
}

TEST(SessionTest, ToolCallUpdatesChangeOnlyTheNewestMatch) {
  provider::Message a1 = Assistant("first");
  a1.ToolCalls.push_back(Call("c1", "edit"));
  // The copy gives indexes 0 and 2 a call with the same ID, so an update has two candidates and
  // must choose the later.
  provider::Message a2 = a1;
  Session s({a1, ToolResult("c1"), a2});
  provider::ToolCall preview = Call("c1");
  preview.Diff = "+x";
  preview.Added = 1;
  preview.Removed = 2;
  EXPECT_TRUE(s.UpdateToolCallPreview(preview));
  auto m = s.Snapshot();
  EXPECT_EQ(m[2].ToolCalls[0].Diff, "+x");
  EXPECT_EQ(m[2].ToolCalls[0].Removed, 2);
  EXPECT_EQ(m[0].ToolCalls[0].Diff, "");
  EXPECT_EQ(s.RewriteVersion(), 1);

  provider::ToolCall resolved = Call("c1");
  resolved.ResolvedName = "x";
  EXPECT_FALSE(s.UpdateToolCallResolution(resolved)) << "no read-only flag";
  resolved.ResolvedReadOnly = true;
  EXPECT_TRUE(s.UpdateToolCallResolution(resolved));
  EXPECT_EQ(s.Snapshot()[2].ToolCalls[0].ResolvedReadOnly, true);
  EXPECT_FALSE(s.UpdateToolCallPreview(Call("")));
  EXPECT_FALSE(s.UpdateToolCallPreview(Call("none")));
  // One preview and one accepted resolution make 2; the three refused updates raised nothing.
  EXPECT_EQ(s.RewriteVersion(), 2);
}

// A snapshot shares the list it was taken from; every later change, in
// place or not, leaves the snapshot as it was.
TEST(SessionTest, SnapshotsStayAsTakenWhileTheSessionChanges) {
  provider::Message a = Assistant("look");
  a.ToolCalls.push_back(Call("c1", "edit"));
  Session s({Msg("user", "go"), a});
  const auto before = s.Snapshot();
  // A separate copy of the messages to compare with later, since `before` shares its list with the
  // session and could not reveal a change by itself.
  const std::vector<provider::Message> copy = before;

  s.Add(ToolResult("c1"));
  provider::ToolCall preview = Call("c1");
  preview.Diff = "+y";
  EXPECT_TRUE(s.UpdateToolCallPreview(preview));
  s.AddDecisionReceipt(Receipt("r1"));
  EXPECT_EQ(before, copy);
  EXPECT_EQ(s.Len(), 3u);
  EXPECT_EQ(s.Snapshot()[1].ToolCalls[0].Diff, "+y");
  EXPECT_EQ(s.Snapshot()[1].DecisionReceipts.size(), 1u);

  // With no snapshot left the change lands in place, and the next snapshot sees it.
  const auto* list = s.Snapshot().pointer().get();
  // The temporary snapshot behind `list` is gone by now, and `before` holds the older list the
  // session left at its first change. Nothing shares the current list, so this append must not
  // copy it.
  s.Add(Msg("user", "more"));
  const auto after = s.Snapshot();
  // The same address proves that no copy was made.
  EXPECT_EQ(after.pointer().get(), list);
  EXPECT_EQ(after.back().Content, "more");
  s.Replace({Msg("user", "other")});
  EXPECT_EQ(after.size(), 4u);
  EXPECT_EQ(s.Snapshot().size(), 1u);
}

// Readers on other threads take snapshots while a writer appends and edits:
// each one is whole (every message it holds is as it was written).
TEST(SessionTest, ConcurrentReadersSeeWholeLists) {
  Session s;
  std::atomic<bool> done{false};
  std::atomic<int> bad{0};
  std::vector<std::thread> readers;
  for (int r = 0; r < 3; ++r) {
    readers.emplace_back([&] {
      while (!done.load()) {
        const auto snap = s.Snapshot();
        // Message i always has content "m" plus i, and previews change only a call's Diff, so any
        // mismatch means a torn or misplaced message.
        for (size_t i = 0; i < snap.size(); ++i) {
          if (snap[i].Content != "m" + std::to_string(i)) bad.fetch_add(1);
        }
      }
    });
  }
  for (int i = 0; i < 600; ++i) {
    provider::Message m = Assistant("m" + std::to_string(i));
    m.ToolCalls.push_back(Call("c" + std::to_string(i), "edit"));
    s.Add(std::move(m));
    // Half the index reaches back to older messages, mixing edits in place with the appends while
    // readers hold snapshots.
    provider::ToolCall preview = Call("c" + std::to_string(i / 2));
    preview.Diff = std::to_string(i);
    s.UpdateToolCallPreview(preview);
  }
  done = true;
  for (auto& t : readers) t.join();
  EXPECT_EQ(bad.load(), 0);
  EXPECT_EQ(s.Len(), 600u);
  // Both i = 598 and i = 599 halve to 299, so the last preview written there is "599".
  EXPECT_EQ(s.Snapshot()[299].ToolCalls[0].Diff, "599");
}

TEST(SessionTest, RangesAndTails) {
  Session s(Conversation(10));
  const struct {
    int64_t from, to;
    size_t n;
    // Bounds are clamped to the list: -5..3 gives messages 0 to 2, and 8..100 gives 8 and 9. An
    // empty or reversed range gives no messages.
    size_t first;
  } cases[] = {{-5, 3, 3, 0}, {8, 100, 2, 8}, {4, 4, 0, 0}, {7, 2, 0, 0}};
  for (const auto& c : cases) {
    auto r = s.MessageRange(c.from, c.to);
    ASSERT_EQ(r.size(), c.n) << c.from << ".." << c.to;
    if (c.n > 0) {
      EXPECT_EQ(r[0].Content, Conversation(10)[c.first].Content);
    }
  }
  // A tail starting at the end is empty but still reports the full count. A negative start also
  // gives an empty tail, where MessageRange would clamp it to 0.
  auto tail = s.snapshotTail(10);
  EXPECT_TRUE(tail.messages.empty());
  EXPECT_EQ(tail.count, 10u);
  EXPECT_EQ(s.snapshotTail(7).messages.size(), 3u);
  EXPECT_TRUE(s.snapshotTail(-1).messages.empty());
}

TEST(SessionTest, RewriteNeedsARewriteSaveUntilABaselineCoversIt) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  Session s(Conversation(2));
  EXPECT_FALSE(s.NeedsRewriteSave());
  s.Replace(Conversation(3));
  EXPECT_FALSE(s.NeedsRewriteSave());
  s.Rewrite(Conversation(1), "compact");
  EXPECT_TRUE(s.NeedsRewriteSave());
  EXPECT_EQ(s.DrainContentRewriteReasons(), std::vector<std::string>{"compact"});
  EXPECT_TRUE(s.DrainContentRewriteReasons().empty());
  EXPECT_TRUE(s.HasUnsavedChanges(path));

  // Messages, version and rewrite version are read together, so the baseline set from them
  // describes one state of the session.
  auto snap = s.snapshotWithVersion();
  Digest d = digestAndSizeSessionMessages(snap.messages)->digest;
  s.markEventLogDamaged();
  s.setPersistedBaseline(path, snap.version, 4, true, true, snap.rewrite_version, d);
  EXPECT_FALSE(s.NeedsRewriteSave());
  EXPECT_FALSE(s.eventLogDamaged()) << "a verified save clears the damage mark";
  EXPECT_TRUE(s.snapshotUpToDate(path));
  EXPECT_FALSE(s.HasUnsavedChanges(path));
  EXPECT_TRUE(s.HasUnsavedChanges((dir.Path() / "other.jsonl").string()));
  EXPECT_FALSE(s.HasUnsavedChanges("  "));
  // The same file named another way is the same baseline.
  EXPECT_FALSE(s.HasUnsavedChanges((dir.Path() / "." / "s.jsonl").string()));

  auto [state, ok] = s.PersistedStateFor(path);
  ASSERT_TRUE(ok);
  EXPECT_EQ(state.Revision, 4);
  EXPECT_TRUE(state.AppendOnlyTail);
  EXPECT_TRUE(state.UnchangedSincePersisted);
  EXPECT_EQ(state.DigestHex, hash::HexEncode(d));

  s.Add(User("more"));
  EXPECT_TRUE(s.HasUnsavedChanges(path));
  EXPECT_FALSE(s.snapshotUpToDate(path));
  EXPECT_FALSE(s.PersistedStateFor(path).first.UnchangedSincePersisted);
  // The baseline's rewrite version never goes down.
  s.setPersistedBaseline(path, snap.version, 4, true, false, 0, d);
  // The session's rewrite version is still 1; had the baseline dropped to the 0 just passed, a
  // rewrite save would be asked for again.
  EXPECT_FALSE(s.NeedsRewriteSave());
}

TEST(SessionTest, OwnershipOfTheDiskState) {
  Session s(Conversation(2));
  const std::string path = "/nonexistent-qm/s.jsonl";
  Digest d = digestAndSizeSessionMessages(Conversation(2))->digest;
  // The baseline is revision 3 with digest d. Below, a disk revision of 3 or lower is accepted
  // while the disk content matches; a higher one needs the recorded digest to equal the
  // baseline's; differing content is refused even at revision 3.
  s.setPersistedBaseline(path, 0, 3, true, true, 0, d);
  EXPECT_TRUE(s.ownsPersistedState(path, 3, "", 0, d));
  EXPECT_TRUE(s.ownsPersistedState(path, 0, "", 0, d));
  EXPECT_FALSE(s.ownsPersistedState(path, 5, "", 0, d)) << "another writer raised the revision";
  EXPECT_TRUE(s.ownsPersistedState(path, 5, hash::HexEncode(d), 0, d)) << "without changing the content";
  EXPECT_FALSE(s.ownsPersistedState(path, 3, "", 0, EmptyContentDigest()));
}

TEST(SessionTest, ClonesKeepTheBaselineAndTheVersion) {
  std::vector<provider::Message> msgs{User("hi", 1), Assistant("yo")};
  Session s(msgs);
  s.Add(User("more"));
  msgs.push_back(User("more"));
  s.SetRecoveryLane("lane");
  s.setPersistedBaseline("/x/s.jsonl", 1, 2, true, true, 0, EmptyContentDigest());
  // A changed CreatedAt alone does not count as new content, so the clone keeps the version; the
  // extra message further down raises it by one.
  msgs[0].CreatedAt = 99;
  SessionPtr same = s.CloneWithMessages(msgs);
  EXPECT_EQ(same->TranscriptVersion(), s.TranscriptVersion());
  EXPECT_TRUE(same->persistState("/x/s.jsonl").ok);
  EXPECT_EQ(same->RecoveryLane(), "") << "owners bind their own lane";
  msgs.push_back(Assistant("x"));
  EXPECT_EQ(s.CloneWithMessages(msgs)->TranscriptVersion(), s.TranscriptVersion() + 1);

  // An added leading system message and a user message built without its time still count as
  // compatible with the session's three messages.
  auto [compatible, ok] = s.CloneWithMessagesIfCompatible({System("p"), User("hi"), Assistant("yo"), User("more")});
  EXPECT_TRUE(ok);
  EXPECT_NE(compatible, nullptr);
  auto [none, ok2] = s.CloneWithMessagesIfCompatible({User("other")});
  EXPECT_FALSE(ok2);
  EXPECT_EQ(none, nullptr);
  EXPECT_THAT(ContentDigestOf(nullptr), testing::HasMessage("nil session"));
  EXPECT_TRUE(s.HasContent());
  EXPECT_FALSE(Session({System("x")}).HasContent());
  EXPECT_TRUE(Session({System("x")}).HasSystemMessage());
}

TEST(SessionTest, ContentModTimeIsTheLaterOfTranscriptAndLog) {
  testing::TempDir dir;
  const std::string path = (dir.Path() / "s.jsonl").string();
  EXPECT_TRUE(text::IsZeroTime(SessionContentModTime(path)));
  testing::WriteFile(dir.Path() / "s.events.jsonl", "{}\n");
  auto log_time = SessionContentModTime(path);
  EXPECT_FALSE(text::IsZeroTime(log_time));
  // Made after the log, the folder would normally carry an equal or later time, so an unchanged
  // answer shows it was ignored.
  std::filesystem::create_directory(path);  // a folder in the transcript's place counts for nothing
  EXPECT_EQ(SessionContentModTime(path), log_time);
}

}  // namespace
}  // namespace qm::store
