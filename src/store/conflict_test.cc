/*
 * Runs the save decision over a table of disk and session states and requires the quick check and
 * the full check to agree on each. A case's setup prepares the files, often through a second
 * session that plays another writer, and returns the snapshot to check. The expected answer is
 * either an exact decision or a conflict kind with its first differing index. A separate test
 * covers the error texts and the divergence search without files.
 */
#include "store/conflict.h"

#include <functional>

#include <gtest/gtest.h>

#include "fileutil/osfile.h"
#include "store/display_index.h"
#include "store/eventlog.h"
#include "store/identity.h"
#include "store/lease.h"
#include "store/load.h"
#include "store/meta.h"
#include "store/paths.h"
#include "store/save_internal.h"
#include "store/session.h"
#include "store/store_test.h"
#include "testing/result_matchers.h"
#include "testing/temp_dir.h"

namespace qm::store {
namespace {

using namespace testmsg;
using testing::IsOk;

// Either decision is set or conflict names a kind; conflict and diverged_at are read only when
// decision is empty.
struct Case {
  std::string name;
  // Prepares the disk and the session; gives the snapshot to check.
  std::function<std::vector<provider::Message>(const std::string& T, SessionPtr& x)> setup;
  bool rewrite = false;
  // The expected answer: a decision, or a conflict of a kind.
  std::optional<snapshotWriteDecision> decision;
  std::string conflict;
  // Stays -1 when no message within the shared length differs, which is possible for a diverged
  // case too.
  int64_t diverged_at = -1;
};

// Leases the authority cases took, released when the table is done.
std::vector<SessionLeasePtr>& Leases() {
  // Static, so that setup lambdas without captures reach it and the leases outlive the setup that
  // took them; the checks run only after it has returned.
  static std::vector<SessionLeasePtr> leases;
  return leases;
}

// Returns void because gtest's ASSERT macros leave the function with a plain return. Saved and
// Loaded return a session and so use EXPECT.
void BindAuthority(const std::string& T, SessionPtr& x) {
  auto lease = TryAcquireSessionLease(T);
  ASSERT_THAT(lease, IsOk());
  Leases().push_back(*lease);
  x->BindWriteAuthority(*(*lease)->IssueWriteAuthority(1));
}

// Takes the list by value, so the caller's conversation is not altered.
std::vector<provider::Message> With(std::vector<provider::Message> m, size_t i, provider::Message changed) {
  m[i] = std::move(changed);
  return m;
}

// Another writer (another process, say) loads the session and saves its own change.
void OtherWriter(const std::string& T, const std::function<void(Session&)>& change, bool rewrite) {
  // Works on a session of its own, so the session under test learns nothing of the change and
  // keeps its old baseline.
  auto y = LoadSession(T);
  ASSERT_THAT(y, IsOk());
  change(**y);
  ASSERT_THAT(rewrite ? (*y)->SaveRewrite(T) : (*y)->Save(T), IsOk());
}

// The returned session remembers this save as its baseline, at revision 1 for a new path.
SessionPtr Saved(const std::string& T, std::vector<provider::Message> m) {
  auto x = std::make_shared<Session>(std::move(m));
  EXPECT_THAT(x->Save(T), IsOk());
  return x;
}

SessionPtr Loaded(const std::string& T) {
  auto x = LoadSession(T);
  EXPECT_THAT(x, IsOk());
  // After a failed load an empty session is returned, so the case fails on its expectations and
  // not on a null pointer.
  return x ? *x : std::make_shared<Session>();
}

std::vector<Case> Cases() {
  std::vector<Case> cases;
  // The full check finds no file to load and gives the default decision, with no flag set.
  cases.push_back({"no transcript",
                   [](const std::string&, SessionPtr& x) {
                     x = std::make_shared<Session>(Conversation(3));
                     return Conversation(3);
                   },
                   false, snapshotWriteDecision{}, "", -1});
  // The shortcut applies: 10 messages noted and 10 in the snapshot, so nothing needs writing.
  cases.push_back({"disk equal and clean",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     return Conversation(10);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .unchanged = true}, "", -1});
  // The messages are equal, but the metadata names another digest. The shortcut must notice this
  // and leave the answer to the full check; otherwise metaStale would be lost.
  cases.push_back({"disk equal, metadata digest different",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     EXPECT_THAT(UpdateBranchMeta(T, false,
                                                  [](BranchMeta& m) -> Result<> {
                                                    m.ContentDigest = std::string(64, 'f');
                                                    return Ok();
                                                  }),
                                 IsOk());
                     return Conversation(10);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .unchanged = true, .metaStale = true}, "", -1});
  // Both messages come in through Add, which keeps the session append-only from 10. The table
  // replaces a session's content only if it differs from the snapshot, so the additions must match
  // Conversation(12) exactly.
  cases.push_back({"twelve extending a clean ten",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     x->Add(Conversation(1, 10)[0]);
                     x->Add(Conversation(1, 11)[0]);
                     return Conversation(12);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .appendFrom = 10, .appendable = true}, "", -1});
  // A session loaded from the files decides its first save from what it
  // loaded, as long as nobody touched them since.
  cases.push_back({"twelve extending a loaded ten",
                   [](const std::string& T, SessionPtr& x) {
                     // The saving session is dropped, so x knows the files only through its load.
                     Saved(T, Conversation(10));
                     x = Loaded(T);
                     EXPECT_TRUE(x->footprint() && x->footprint()->loaded) << "a clean load notes its files";
                     x->Add(Conversation(1, 10)[0]);
                     x->Add(Conversation(1, 11)[0]);
                     return Conversation(12);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .appendFrom = 10, .appendable = true}, "", -1});
  // No save was made by x itself; the loaded footprint alone must be enough for the unchanged
  // answer.
  cases.push_back({"a loaded ten, unchanged",
                   [](const std::string& T, SessionPtr& x) {
                     Saved(T, Conversation(10));
                     x = Loaded(T);
                     return Conversation(10);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .unchanged = true}, "", -1});
  // The digest is changed before the load, so no footprint is noted and both calls go through the
  // full check.
  cases.push_back({"a loaded ten whose metadata names another digest",
                   [](const std::string& T, SessionPtr& x) {
                     Saved(T, Conversation(10));
                     EXPECT_THAT(UpdateBranchMeta(T, false,
                                                  [](BranchMeta& m) -> Result<> {
                                                    m.ContentDigest = std::string(64, 'f');
                                                    return Ok();
                                                  }),
                                 IsOk());
                     x = Loaded(T);
                     EXPECT_FALSE(x->footprint()) << "the metadata does not describe what was loaded";
                     return Conversation(10);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .unchanged = true, .metaStale = true}, "", -1});
  // The disk has 14 messages at a later revision and the snapshot is its first 12, so the snapshot
  // is stale. No message in the shared 12 differs, which leaves the index at -1.
  cases.push_back({"a loaded twelve that another writer extended",
                   [](const std::string& T, SessionPtr& x) {
                     Saved(T, Conversation(12));
                     x = Loaded(T);
                     OtherWriter(
                         T,
                         [](Session& y) {
                           y.Add(User("y 12"));
                           y.Add(Assistant("y 13"));
                         },
                         false);
                     return Conversation(12);
                   },
                   false, std::nullopt, "stale_prefix", -1});
  // Both sides changed: the disk's third message and an eleventh in the snapshot. The first
  // difference is index 2; the extra message lies past the shared length and does not count.
  cases.push_back({"a loaded ten whose third message another writer changed",
                   [](const std::string& T, SessionPtr& x) {
                     Saved(T, Conversation(10));
                     x = Loaded(T);
                     OtherWriter(
                         T, [](Session& y) { y.Rewrite(With(Conversation(10), 2, User("other")), ""); }, true);
                     x->Add(User("mine"));
                     auto s = Conversation(10);
                     s.push_back(User("mine"));
                     return s;
                   },
                   false, std::nullopt, "diverged", 2});
  cases.push_back({"twelve extending ten from a damaged log",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     auto f = fileutil::osfile::OpenAppend(SessionEventLog(T), 0600, false);
                     // A record cut off in the middle marks the log as damaged. The snapshot
                     // extends the disk's ten, yet appendFrom stays 0 because nothing may be
                     // appended behind the broken record.
                     EXPECT_THAT(f->WriteAll(R"({"schema_version":1,"type":"append","mess)"), IsOk());
                     return Conversation(12);
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .logDamaged = true}, "", -1});
  // As with the loaded twelve, but here the session's baseline comes from its own save and not
  // from a load.
  cases.push_back({"fourteen on disk over a stale twelve",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(12));
                     OtherWriter(
                         T,
                         [](Session& y) {
                           y.Add(User("y 12"));
                           y.Add(Assistant("y 13"));
                         },
                         false);
                     return Conversation(12);
                   },
                   false, std::nullopt, "stale_prefix", -1});
  // The session changed nothing itself, but the disk is at a later revision with other content, so
  // its old snapshot must not win.
  cases.push_back({"third message differs",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     OtherWriter(
                         T, [](Session& y) { y.Rewrite(With(Conversation(10), 2, User("other")), ""); }, true);
                     return Conversation(10);
                   },
                   false, std::nullopt, "diverged", 2});
  // The snapshot starts with the disk's three messages, so by content alone it would be an append.
  // The revision has moved and the three do not cover the saved ten, so it is refused. The kind is
  // diverged because the disk does not start with the snapshot, and the index is -1 because the
  // shared three are equal.
  cases.push_back({"disk cut to three under a twelve",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     OtherWriter(
                         T, [](Session& y) { y.Rewrite(Conversation(3), ""); }, true);
                     return Conversation(12);
                   },
                   false, std::nullopt, "diverged", -1});
  // Without the authority this would be a conflict as above. With it the write is allowed from the
  // disk's revision 2, and supersede tells the save that someone else's content is being replaced.
  cases.push_back({"diverged disk under the write authority",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     OtherWriter(
                         T, [](Session& y) { y.Rewrite(With(Conversation(10), 2, User("other")), ""); }, true);
                     BindAuthority(T, x);
                     return Conversation(10);
                   },
                   false, snapshotWriteDecision{.baseRevision = 2, .supersede = true}, "", -1});
  // Five messages do not extend ten, but the disk holds this session's own save, so the snapshot
  // is written whole without supersede.
  cases.push_back({"a shorter rewrite of its own last save",
                   [](const std::string& T, SessionPtr& x) {
                     x = Saved(T, Conversation(10));
                     return Conversation(5);
                   },
                   true, snapshotWriteDecision{.baseRevision = 1}, "", -1});
  // The first message differs, so the longer snapshot is no plain extension. It is written whole
  // and not appended, with appendable left false.
  cases.push_back({"another leading system message",
                   [](const std::string& T, SessionPtr& x) {
                     auto m = Conversation(3);
                     m.insert(m.begin(), System("A"));
                     x = Saved(T, m);
                     m[0] = System("B");
                     m.push_back(User("more"));
                     return m;
                   },
                   false, snapshotWriteDecision{.baseRevision = 1}, "", -1});
  // Someone replaced the transcript without raising the revision: only the
  // write authority lets this session write, and the other content is kept aside.
  cases.push_back({"owned only through the write authority",
                   [](const std::string& T, SessionPtr& x) {
                     // The other content is put on disk without touching the metadata, so the
                     // revision is still 1 and looks like this session's own. The digest of the
                     // stored messages gives it away, and only the bound authority lets the write
                     // through.
                     x = Saved(T, Conversation(10));
                     auto other = Conversation(2);
                     other[1] = Assistant("theirs");
                     EXPECT_THAT(writeSessionMessages(T, other), IsOk());
                     EXPECT_THAT(compactSessionEventLog(T, other, 0, "snapshot", *ContentDigestForMessages(other)),
                                 IsOk());
                     BindAuthority(T, x);
                     x->Add(User("mine"));
                     auto s = Conversation(10);
                     s.push_back(User("mine"));
                     return s;
                   },
                   false, snapshotWriteDecision{.baseRevision = 1, .supersede = true}, "", -1});
  return cases;
}

class ConflictTableTest : public testing::TempDirTest {};

// Each case has its own transcript ("s0.jsonl", "s1.jsonl" and so on), so files and leases of one
// case do not reach the next.
TEST_F(ConflictTableTest, TheShortcutGivesTheFullChecksDecision) {
  int n = 0;
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string T = (dir() / ("s" + std::to_string(n++) + ".jsonl")).string();
    SessionPtr x;
    const std::vector<provider::Message> S = c.setup(T, x);
    // The snapshot is always the session's own content.
    if (x->Snapshot() != S) x->Replace(S);
    // The digest and the version are taken after the content was aligned with the snapshot, as
    // both must describe what is being checked.
    const Digest G = digestAndSizeSessionMessages(S)->digest;
    const uint64_t V = x->TranscriptVersion();
    auto full = x->checkSnapshotWriteFull(T, S, V, c.rewrite, G);
    // Both checks get the same arguments and neither result is carried out, so the second sees the
    // same state as the first.
    auto quick = x->checkSnapshotWrite(T, S, V, c.rewrite, G);
    if (c.decision) {
      ASSERT_THAT(full, IsOk());
      EXPECT_EQ(*full, *c.decision);
      ASSERT_THAT(quick, IsOk());
      EXPECT_EQ(*quick, *full);
    } else {
      ASSERT_FALSE(full);
      ASSERT_FALSE(quick);
      EXPECT_TRUE(Is(full.error(), ErrSessionSnapshotConflict));
      const auto* e = As<SessionSnapshotConflictError>(full.error());
      ASSERT_NE(e, nullptr);
      EXPECT_EQ(e->Kind, c.conflict);
      EXPECT_EQ(e->DivergedAt, c.diverged_at);
      // The roles are filled in only when a differing message was found.
      if (c.diverged_at >= 0) {
        EXPECT_FALSE(e->DiskRole.empty());
        EXPECT_FALSE(e->SnapshotRole.empty());
      }
      EXPECT_TRUE(full.error().Message().starts_with("session snapshot conflicts with newer transcript: "));
      // Equal texts also prove that both errors carry the same message counts and revisions.
      EXPECT_EQ(quick.error().Message(), full.error().Message());
    }
  }
  for (auto& lease : Leases()) lease->Release();
  Leases().clear();
}

TEST(ConflictError, TextsAndDivergence) {
  // The base revision is passed before the disk's: 3 and 5 appear in the text as disk revision 5
  // and snapshot revision 3.
  auto stale = snapshotConflict("/s.jsonl", Conversation(14), Conversation(12), 3, 5);
  EXPECT_EQ(stale.Message(),
            "session snapshot conflicts with newer transcript: /s.jsonl has 14 messages at "
            "revision 5; stale snapshot has 12 messages from revision 3");
  // Both lists have four messages and differ at index 1, where the disk has a user message and the
  // snapshot an assistant one.
  auto diverged = snapshotConflict("/s.jsonl", With(Conversation(4), 1, User("x")), Conversation(4), 3, 5);
  EXPECT_EQ(diverged.Message(),
            "session snapshot conflicts with newer transcript: /s.jsonl diverged on disk (4 "
            "messages, revision 5) from snapshot (4 messages, revision 3)");
  const auto* e = As<SessionSnapshotConflictError>(diverged);
  ASSERT_NE(e, nullptr);
  EXPECT_EQ(e->DivergedAt, 1);
  EXPECT_EQ(e->DiskRole, "user");
  EXPECT_EQ(e->SnapshotRole, "assistant");
  // A shorter list that is the start of the longer one is no divergence.
  EXPECT_EQ(firstStorageDivergence(Conversation(2), Conversation(5)).index, -1);
}

}  // namespace
}  // namespace qm::store
