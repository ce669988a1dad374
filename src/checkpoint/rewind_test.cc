/*
 * Runs stores through recorded turns, previews, commits, undos and recoveries, and checks the
 * files, the conversation and the manifests that result. The fixture works on real files in a
 * temporary folder, with an applier that keeps the conversation in a text file. Data moves by id:
 * a preview yields a plan id, the commit uses it up and yields a transaction id, and the undo
 * takes that. A crash is played by an injected stop followed by a second store opened on the same
 * folder, so what passes between the two is what reached the disk. The applier has to point at the
 * store in use before it takes part in a commit, an undo or a recovery.
 */
#include "checkpoint/store.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <regex>
#include <set>

#include <nlohmann/json.hpp>

#include "checkpoint/rewind_test.h"
#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;
using qm::testing::ReadFile;
using qm::testing::WriteFile;
using rewindtest::Change;
using rewindtest::Contents;
using rewindtest::FileApplier;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// The conversation starts with four lines. Turn 1 begins at message 2, so rewinding to it keeps m0
// and m1 and cuts m2 and m3.
class RewindTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override {
    fs::create_directories(ws());
    // Kept beside the workspace rather than in it, so the walk over the workspace does not meet
    // it.
    applier_.file = dir() / "conversation.txt";
    WriteFile(applier_.file, "m0\nm1\nm2\nm3\n");
  }
  fs::path ws() const { return dir() / "ws"; }
  std::string folder() const { return (dir() / "s.ckpt").string(); }
  TurnStorePtr open(Clock& clock = DefaultClock()) {
    auto s = New(folder(), ws().string(), {}, clock);
    // This is a bare pointer, so the store must outlive its use by the applier, and a case that
    // opens the folder again without this helper has to set it anew.
    applier_.store = s.get();
    return s;
  }
  // Turn 0 creates a.txt "one"; turn 1 edits it to "two", creates c.txt and
  // removes gone.txt, which held "old" before the session.
  TurnStorePtr twoTurns(Clock& clock = DefaultClock()) {
    // Written before the store opens, so it counts as older than the session. The 0600 mode lets a
    // restore show that it brings back the mode along with the text.
    WriteFile(ws() / "gone.txt", "old", 0600);
    auto s = open(clock);
    s->Begin(0, "p0", 0);
    Change(*s, ws(), "a.txt", "one");
    s->Begin(1, "p1", 2);
    // The mode differs from the one turn 0 left, so a rewind of this file has both contents and
    // mode to put back.
    Change(*s, ws(), "a.txt", "two", 0755);
    Change(*s, ws(), "c.txt", "cee");
    Change(*s, ws(), "gone.txt", std::nullopt);
    return s;
  }
  // Reads from disk rather than from the store, so a case sees what a restart would find.
  nlohmann::json manifest(const std::string& id) {
    return nlohmann::json::parse(ReadFile(fs::path(folder()) / "transactions" / (id + ".json")));
  }
  // Collects the working files that a transaction leaves in the workspace. Backups ending in .bak
  // are passed over here, so a case that cares about one has to look for it by its full name.
  std::set<std::string> strays() {
    std::set<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(ws())) {
      const std::string n = e.path().filename().string();
      if (n.find(".quillmot-") != std::string::npos && !n.ends_with(".bak")) out.insert(n);
    }
    return out;
  }
  FileApplier applier_;
};

TEST_F(RewindTest, RevisionsPairTheFirstStateWithTheLastAndThePrecheckNamesWhatChangedSince) {
  auto s = twoTurns();
  auto from0 = s->earliestRevisions(0);
  ASSERT_EQ(from0.size(), 3u);
  EXPECT_FALSE(from0["a.txt"].Existed);  // created in turn 0
  // The state before comes from the first turn in range and the state after from the last. From
  // turn 0 the pair is absent and "two", with "one" skipped; from turn 1 it is "one" and "two".
  EXPECT_EQ(from0["a.txt"].AfterSHA256, Digest("two"));
  auto from1 = s->earliestRevisions(1);
  EXPECT_TRUE(from1["a.txt"].Existed);
  EXPECT_EQ(from1["a.txt"].SHA256, Digest("one"));
  EXPECT_EQ(from1["gone.txt"].AfterExisted, false);
  // The precheck compares the disk with the last recorded state, so files left as the session
  // wrote them raise nothing.
  EXPECT_TRUE(s->precheckFiles(0).empty());

  struct row {
    std::string what;
    std::function<void()> act;
    std::string path, reason;
  };
  // The second row changes both mode and contents yet expects one conflict, mode_change, so the
  // mode takes precedence over the contents.
  for (const auto& r : std::vector<row>{
           {"edited", [&] { WriteFile(ws() / "c.txt", "hand"); }, "c.txt", "manual_edit"},
           {"mode and content", [&] { WriteFile(ws() / "a.txt", "x", 0600); fs::permissions(ws() / "a.txt", fs::perms(0600)); },
            "a.txt", "mode_change"},
           {"gone", [&] { fs::remove(ws() / "c.txt"); }, "c.txt", "external_change"},
           {"recreated", [&] { WriteFile(ws() / "gone.txt", "back"); }, "gone.txt", "deleted_and_recreated"},
       }) {
    auto fresh = twoTurns();
    r.act();
    auto cs = fresh->precheckFiles(1);
    ASSERT_EQ(cs.size(), 1u) << r.what;
    EXPECT_EQ(cs[0].Path, r.path) << r.what;
    EXPECT_EQ(cs[0].Reason, r.reason) << r.what;
    // Recorded turns and workspace are both cleared, so the following row builds its history from
    // nothing.
    fs::remove_all(folder());
    fs::remove_all(ws());
    fs::create_directories(ws());
  }
  // Sorted by path, one conflict each.
  auto again = twoTurns();
  WriteFile(ws() / "c.txt", "hand");
  // The mode stays at 0755, so the contents alone differ from what the session recorded.
  WriteFile(ws() / "a.txt", "hand", 0755);
  auto cs = again->precheckFiles(1);
  ASSERT_EQ(cs.size(), 2u);
  EXPECT_EQ(cs[0].Path, "a.txt");
  EXPECT_EQ(cs[0].CurrentSHA, Digest("hand"));
  EXPECT_EQ(cs[0].LastOwnedSHA, Digest("two"));
  EXPECT_EQ(cs[1].Path, "c.txt");
}

TEST_F(RewindTest, PlansSayWhichHalfCanBeCommittedAndWhy) {
  auto s = twoTurns();
  // An empty turn gives the table a point from which there are no files to restore.
  s->Begin(2, "p2", 5);  // records nothing
  struct row {
    int64_t turn;
    int scope;
    bool boundary;
    bool canFiles, canConversation;
    std::string reason;
  };
  // Each half is judged by itself. For turn 2 with both scopes and no boundary, the empty file
  // list makes the files possible, the missing boundary refuses the conversation, and the reason
  // names the boundary.
  for (const auto& r : std::vector<row>{
           {1, kScopeBoth, true, true, true, ""},
           {1, kScopeCode, false, true, false, ""},
           {1, kScopeConversation, false, false, false, "conversation boundary unavailable"},
           {2, kScopeCode, true, false, false, "no file captures"},
           {2, kScopeBoth, true, true, true, ""},  // nothing to restore
           {2, kScopeBoth, false, true, false, "conversation boundary unavailable"},
           {1, kScopeBoth, false, true, false, "conversation boundary unavailable"},
       }) {
    auto p = s->PrepareRewind(r.turn, r.scope, 7, 2, r.boundary);
    ASSERT_TRUE(p);
    SCOPED_TRACE(std::to_string(r.turn) + "/" + std::to_string(r.scope));
    EXPECT_EQ(p->CanFiles, r.canFiles);
    EXPECT_EQ(p->CanConversation, r.canConversation);
    EXPECT_EQ(p->DisabledReason, r.reason);
    EXPECT_THAT(p->PlanID, ::testing::MatchesRegex("plan-[0-9]+-[0-9a-f]{8}"));
  }
  auto p = s->PrepareRewind(1, kScopeBoth, 7, 2, true);
  EXPECT_THAT(p->Files, ElementsAre("a.txt", "c.txt", "gone.txt"));
  EXPECT_EQ(p->Coverage, "complete");
  // An Error is true when it holds a failure, so EXPECT_FALSE means the call succeeded.
  EXPECT_FALSE(s->ValidatePlanSessionRevision(p->PlanID, 7));
  EXPECT_EQ(s->ValidatePlanSessionRevision(p->PlanID, 8).Message(), "conversation changed since preview");
  EXPECT_FALSE(s->ValidatePlanSessionRevision(p->PlanID, 7)) << "validation keeps the plan";

  // The wire form: camelCase keys, empty ones left out, the token always there.
  auto j = nlohmann::json::parse(*ToJSON(*p));
  EXPECT_EQ(j["planId"], p->PlanID);
  EXPECT_EQ(j["canFiles"], true);
  EXPECT_EQ(j["fileCount"], 3);
  EXPECT_EQ(j["workspaceToken"], p->WorkspaceToken);
  EXPECT_EQ(j["boundaryIndex"], 2);
  // The legacy flag is false here and is left out like the empty lists, so a reader of this form
  // has to take its absence as false.
  for (const char* absent : {"coverageGaps", "conflicts", "disabledReason", "legacy", "activeWriters", "path"}) {
    EXPECT_FALSE(j.contains(absent)) << absent;
  }

  // A hand edit blocks the files, with what the front end shows.
  WriteFile(ws() / "c.txt", "hand");
  // A plan holds the findings of its own preview, so the edit shows up only in a new one.
  auto blocked = s->PrepareRewind(1, kScopeBoth, 7, 2, true);
  EXPECT_FALSE(blocked->CanFiles);
  EXPECT_EQ(blocked->DisabledReason, "file conflicts detected");
  auto bj = nlohmann::json::parse(*ToJSON(*blocked));
  EXPECT_EQ(bj["conflicts"][0]["reason"], "manual_edit");
  EXPECT_EQ(bj["conflicts"][0]["currentSha"], Digest("hand"));
  EXPECT_EQ(bj["conflicts"][0]["currentExisted"], true);

  // Background writers: both halves refused, one conflict each, nothing kept.
  s->SetActiveWriters({{"w1", 1, {}, "task"}, {"w2", 1, {}, "fleet"}});
  auto busy = s->PrepareRewind(1, kScopeConversation, 7, 2, true);
  EXPECT_EQ(busy->DisabledReason, "active background writer");
  EXPECT_EQ(busy->Conflicts.size(), 2u);
  EXPECT_EQ(s->ValidatePlanSessionRevision(busy->PlanID, 7).Message(),
            "unknown or expired plan \"" + busy->PlanID + "\"");
}

TEST_F(RewindTest, ACodeAndConversationRewindCommitsAndItsUndoBringsEverythingBack) {
  auto s = twoTurns();
  auto p = s->PrepareRewind(1, kScopeBoth, 0, 2, true);
  ASSERT_TRUE(p->CanFiles && p->CanConversation);
  // The text passed in is the conversation as it stands before the cut; the undo further down puts
  // exactly this back.
  auto [res, err] = s->CommitRewindWithForward(p->PlanID, applier_.Read(), &applier_);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.OK && res.UndoAvailable && res.ConversationOK);
  // Restoring a deleted file counts as a write, so gone.txt is listed with a.txt. The file that
  // turn 1 created has no earlier state, so it is deleted.
  EXPECT_THAT(res.Written, ElementsAre("a.txt", "gone.txt"));
  EXPECT_THAT(res.Deleted, ElementsAre("c.txt"));
  EXPECT_EQ(Contents(ws() / "a.txt"), "one");
  EXPECT_EQ(fs::status(ws() / "a.txt").permissions() & fs::perms::all, fs::perms(0644)) << "the mode is put back";
  EXPECT_EQ(Contents(ws() / "gone.txt"), "old");
  EXPECT_EQ(fs::status(ws() / "gone.txt").permissions() & fs::perms::all, fs::perms(0600));
  EXPECT_EQ(Contents(ws() / "c.txt"), std::nullopt);
  EXPECT_EQ(applier_.Read(), "m0\nm1\n");
  // The checkpoint of turn 1 went with its messages, so the next turn takes that number again.
  EXPECT_EQ(s->NextTurn(), 1);
  // The manifest names the backups the commit moved aside; once it is
  // committed they leave the workspace (undo keeps its own copies).
  auto m = manifest(res.TransactionID);
  EXPECT_EQ(m["state"], "committed");
  EXPECT_EQ(m["kind"], "rewind");
  // The number before .bak is the target's place in path order, here 0 for a.txt. The manifest
  // keeps the path even after the backup itself is gone.
  EXPECT_EQ(m["targets"][0]["backupPath"], (ws() / (".a.txt.quillmot-" + res.TransactionID + "-0.bak")).string());
  EXPECT_EQ(Contents(ws() / (".a.txt.quillmot-" + res.TransactionID + "-0.bak")), std::nullopt);
  EXPECT_TRUE(strays().empty());
  // A plan is committed once.
  EXPECT_EQ(s->CommitRewindWithForward(p->PlanID, "", &applier_).second.Message(),
            "unknown or expired plan \"" + p->PlanID + "\"");

  // The id has the right shape but belongs to no transaction, so this tests the lookup and not the
  // format.
  EXPECT_EQ(s->UndoRewind("tx-1-00000000", &applier_).second.Message(), "undo not available for \"tx-1-00000000\"");
  auto [undone, uerr] = s->UndoRewind(res.TransactionID, &applier_);
  ASSERT_FALSE(uerr) << uerr.Message();
  EXPECT_TRUE(undone.OK && undone.ConversationOK);
  // An undo cannot itself be undone.
  EXPECT_FALSE(undone.UndoAvailable);
  EXPECT_EQ(Contents(ws() / "a.txt"), "two");
  EXPECT_EQ(fs::status(ws() / "a.txt").permissions() & fs::perms::all, fs::perms(0755));
  EXPECT_EQ(Contents(ws() / "c.txt"), "cee");
  EXPECT_EQ(Contents(ws() / "gone.txt"), std::nullopt);
  EXPECT_EQ(applier_.Read(), "m0\nm1\nm2\nm3\n");
  // The undo also brings back the checkpoint of turn 1, so numbering goes on from 2.
  EXPECT_EQ(s->NextTurn(), 2);
  EXPECT_EQ(manifest(res.TransactionID)["state"], "undone");
  // An undo is a transaction with a manifest of its own, which names the rewind it reversed. The
  // rewind's manifest is kept and marked undone.
  EXPECT_EQ(manifest(undone.TransactionID)["parentTransaction"], res.TransactionID);
  EXPECT_EQ(s->UndoRewind(res.TransactionID, &applier_).second.Message(),
            "undo not available for \"" + res.TransactionID + "\"");
  EXPECT_TRUE(strays().empty());
}

TEST_F(RewindTest, CommitsAreRefusedBeforeAnythingIsWritten) {
  auto s = twoTurns();
  // A tool write between preview and commit.
  auto p = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  // No file changes here. Entering and leaving the barrier is enough to make the plan's token out
  // of date, so the commit is refused although the disk still matches.
  s->Barrier().EnterWrite().value();
  s->Barrier().ExitWrite();
  auto [stale, err] = s->CommitRewind(p->PlanID, nullptr);
  EXPECT_EQ(err.Message(), "workspace changed since preview");
  ASSERT_EQ(stale.Conflicts.size(), 1u);
  EXPECT_EQ(stale.Conflicts[0].Reason, "stale_plan");
  // A writer inside the barrier: refused at once.
  p = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  // The preview above is current, so it is the writer still inside, and not an old token, that
  // causes this refusal.
  ASSERT_TRUE(s->Barrier().TryEnterWrite());
  auto [busy, berr] = s->CommitRewind(p->PlanID, nullptr);
  s->Barrier().ExitWrite();
  EXPECT_EQ(berr.Message(), "workspace mutation in progress");
  EXPECT_EQ(busy.Conflicts.at(0).Reason, "active_writer");
  // A hand edit after the preview.
  p = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  // This write goes around the barrier, so the token still matches and only a fresh look at the
  // file can reveal the edit.
  WriteFile(ws() / "c.txt", "hand");
  auto [conflict, cerr] = s->CommitRewind(p->PlanID, nullptr);
  EXPECT_EQ(cerr.Message(), "file conflicts detected");
  EXPECT_EQ(conflict.Conflicts.at(0).Reason, "manual_edit");
  // A background writer registered after the preview holds the barrier:
  // the commit fails at once instead of waiting for it.
  WriteFile(ws() / "c.txt", "cee");
  p = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  ASSERT_TRUE(p->CanFiles);
  auto observer = std::make_shared<StoreObserver>(s);
  // Registering takes hold of the barrier until the writer is unregistered, so the release has to
  // come after the commit attempt.
  ASSERT_TRUE(observer->RegisterWriter("sa_1", "task", 1));
  auto [held, herr] = s->CommitRewind(p->PlanID, nullptr);
  observer->UnregisterWriter("sa_1");
  EXPECT_EQ(herr.Message(), "workspace mutation in progress");
  EXPECT_EQ(Contents(ws() / "a.txt"), "two");
  // Not even the transactions folder appears, which shows that the refusals above came before any
  // manifest was written.
  EXPECT_FALSE(fs::exists(fs::path(folder()) / "transactions"));
  EXPECT_TRUE(strays().empty());
}

TEST_F(RewindTest, AnUndoIsRefusedWhenAFileOrTheConversationChangedSinceTheRewind) {
  struct row {
    std::string what;
    std::function<void()> act;
    std::string error, reason;
  };
  // After the rewind a.txt holds "one" and c.txt is gone, and the undo measures the disk against
  // that. A returned c.txt is a manual_edit here, whereas the rewind precheck calls a returned
  // file deleted_and_recreated.
  for (const auto& r : std::vector<row>{
           {"edited", [&] { WriteFile(ws() / "a.txt", "hand"); }, "file changed since rewind: a.txt", "manual_edit"},
           {"mode", [&] { fs::permissions(ws() / "a.txt", fs::perms(0600)); }, "file changed since rewind: a.txt",
            "mode_change"},
           {"removed", [&] { fs::remove(ws() / "a.txt"); }, "file changed since rewind: a.txt", "external_change"},
           {"rewind-deleted file back", [&] { WriteFile(ws() / "c.txt", "again"); }, "file changed since rewind: c.txt",
            "manual_edit"},
           {"conversation", [&] { WriteFile(applier_.file, "m0\nm1\nlater\n"); }, "conversation changed since rewind",
            "stale_plan"},
       }) {
    SCOPED_TRACE(r.what);
    fs::remove_all(folder());
    fs::remove_all(ws());
    fs::create_directories(ws());
    // The commit of the row before cut the conversation to two lines, so all four are written
    // again.
    WriteFile(applier_.file, "m0\nm1\nm2\nm3\n");
    auto s = twoTurns();
    auto p = s->PrepareRewind(1, kScopeBoth, 0, 2, true);
    auto [res, err] = s->CommitRewindWithForward(p->PlanID, applier_.Read(), &applier_);
    ASSERT_FALSE(err) << err.Message();
    r.act();
    // Read after the change and not before it, so the conversation row expects the later message
    // to survive the refusal.
    const auto before = applier_.Read();
    auto [refused, uerr] = s->UndoRewind(res.TransactionID, &applier_);
    EXPECT_EQ(uerr.Message(), r.error);
    ASSERT_EQ(refused.Conflicts.size(), 1u);
    EXPECT_EQ(refused.Conflicts[0].Reason, r.reason);
    EXPECT_EQ(applier_.Read(), before);
    size_t manifests = 0;
    for ([[maybe_unused]] const auto& e : fs::directory_iterator(fs::path(folder()) / "transactions")) ++manifests;
    // The one manifest is that of the rewind itself.
    EXPECT_EQ(manifests, 1u) << "a refusal writes nothing";
  }
}

// Every injected failure is compensated, or (the two crash points) left
// "committing" for the next open, which compensates it.
TEST_F(RewindTest, EveryInjectedFailureEndsWithTheFilesInTheirForwardState) {
  struct row {
    std::string phase;
    int after;
    std::string error;
    bool crash;
  };
  // The number is how many files are done when the failure strikes. Targets go in path order:
  // a.txt, c.txt, gone.txt.
  for (const auto& r : std::vector<row>{
           {"publish_file", 1, "injected failure at publish_file after 1 files", false},
           {"delete_file", 0, "injected failure at delete_file after 0 files", false},
           {"conversation", 0, "injected failure at conversation", false},
           {"truncate", 0, "injected failure at truncate", false},
           {"finalize", 0, "injected failure at finalize", false},
           {"after_publish_before_progress", 1, "injected crash after publish before progress", true},
           {"after_conversation_before_finalize", 0, "injected crash after conversation before finalize", true},
       }) {
    SCOPED_TRACE(r.phase);
    fs::remove_all(folder());
    fs::remove_all(ws());
    fs::create_directories(ws());
    WriteFile(applier_.file, "m0\nm1\nm2\nm3\n");
    auto s = twoTurns();
    auto p = s->PrepareRewind(1, kScopeBoth, 0, 2, true);
    InjectFail f{r.phase, r.after};
    auto [res, err] = s->CommitRewindWithForward(p->PlanID, applier_.Read(), &applier_, &f);
    EXPECT_EQ(err.Message(), r.error);
    EXPECT_FALSE(res.OK);
    auto m = manifest(res.TransactionID);
    // Without a crash the commit undoes its own work before it returns, so the manifest is already
    // aborted and carries the same message as the caller got.
    if (!r.crash) {
      EXPECT_EQ(m["state"], "aborted");
      EXPECT_EQ(m["error"], r.error);
    } else {
      EXPECT_EQ(m["state"], "committing");
      // With a count of 1, a.txt is published and recorded, then c.txt is deleted and the stop
      // comes before its progress is saved. Recovery therefore cannot rely on recorded progress
      // alone.
      if (r.phase == "after_publish_before_progress") {
        EXPECT_EQ(res.Files.back().Phase, "commit");
        EXPECT_EQ(Contents(ws() / "c.txt"), std::nullopt) << "published, not yet recorded";
      }
      // The next open compensates what it can without the conversation:
      // only what has no conversation half.
      auto reopened = New(folder(), ws().string());
      // The applier still points at the crashed store, and recovery has to work on the reopened
      // one.
      applier_.store = reopened.get();
      // Without an applier the conversation cannot be put back, so the transaction stays open and
      // is reported as deferred. The call after it supplies the applier and settles it.
      EXPECT_THAT(reopened->RecoverTransactions(), ElementsAre("deferred conversation recovery " + res.TransactionID));
      EXPECT_THAT(reopened->RecoverTransactionsWithApplier(&applier_),
                  ElementsAre("compensated committing " + res.TransactionID));
      m = manifest(res.TransactionID);
      EXPECT_EQ(m["state"], "aborted");
      EXPECT_EQ(m["error"], "compensated after crash during commit");
      EXPECT_TRUE(reopened->RecoverTransactionsWithApplier(&applier_).empty()) << "a second recovery does nothing";
      EXPECT_EQ(reopened->NextTurn(), 2);
    }
    // These checks hold for all rows: however the commit failed, files and conversation end as
    // they were before the rewind.
    EXPECT_EQ(Contents(ws() / "a.txt"), "two");
    EXPECT_EQ(Contents(ws() / "c.txt"), "cee");
    EXPECT_EQ(Contents(ws() / "gone.txt"), std::nullopt);
    EXPECT_EQ(applier_.Read(), "m0\nm1\nm2\nm3\n");
    // The text after << is evaluated only when the check fails, so begin is not dereferenced on an
    // empty set.
    EXPECT_TRUE(strays().empty()) << *strays().begin();
  }
}

TEST_F(RewindTest, ACodeRewindCutShortIsCompensatedWhenTheStoreOpensAndItsSiblingsAreNamedAfterIt) {
  fs::create_directories(ws() / "src");
  // The names sort as 0.go, 1.go and app.go, which gives the targets the numbers 0, 1 and 2.
  WriteFile(ws() / "src" / "0.go", "zero");
  WriteFile(ws() / "src" / "1.go", "one");
  WriteFile(ws() / "src" / "app.go", "before");
  auto s = open();
  s->Begin(0, "p", 0);
  Change(*s, ws(), "src/0.go", "zero!");
  Change(*s, ws(), "src/1.go", "one!");
  Change(*s, ws(), "src/app.go", "after");
  auto p = s->PrepareRewind(0, kScopeCode, 0, 0, false);
  // Two files are finished, so the stop falls on app.go, which is published but not yet recorded.
  InjectFail f{"after_publish_before_progress", 2};
  auto [res, err] = s->CommitRewind(p->PlanID, nullptr, &f);
  ASSERT_EQ(err.Message(), "injected crash after publish before progress");
  const std::string tx = res.TransactionID;
  EXPECT_EQ(manifest(tx)["targets"][2]["publishTmp"], (ws() / "src" / (".app.go.quillmot-" + tx + "-2.tmp")).string());
  EXPECT_EQ(Contents(ws() / "src" / "app.go"), "before");
  // A hand edit of a published file after the crash is kept, with a copy of
  // what it held before the rewind beside it.
  WriteFile(ws() / "src" / "1.go", "hand");
  // Opening the store runs the recovery itself. A rewind of code alone needs no applier, so
  // nothing more has to be called.
  auto reopened = New(folder(), ws().string());
  // One file that cannot be put back keeps the whole transaction open, so that a later recovery
  // can try again.
  EXPECT_EQ(manifest(tx)["state"], "committing");
  EXPECT_THAT(manifest(tx)["error"].get<std::string>(),
              HasSubstr("external modification after publish; recovery copy at " + (ws() / "src" / "1.go").string() +
                        ".quillmot-recovery-" + Digest("one").substr(0, 8)));
  EXPECT_EQ(Contents(ws() / "src" / "1.go"), "hand");
  // The name carries the digest of "one", the text the rewind published, while the copy holds
  // "one!", the text from before the rewind.
  EXPECT_EQ(Contents(ws() / "src" / ("1.go.quillmot-recovery-" + Digest("one").substr(0, 8))), "one!");
  // The siblings are put back even though 1.go is held up.
  EXPECT_EQ(Contents(ws() / "src" / "app.go"), "after");
  EXPECT_EQ(Contents(ws() / "src" / "0.go"), "zero!");
  // Once the edit is gone the next recovery finishes it.
  WriteFile(ws() / "src" / "1.go", "one");
  (void)New(folder(), ws().string());
  // With "one" back in place the file is again as the rewind published it, so recovery may replace
  // it with "one!".
  EXPECT_EQ(manifest(tx)["state"], "aborted");
  EXPECT_EQ(manifest(tx)["error"], "compensated after crash during commit");
  EXPECT_EQ(Contents(ws() / "src" / "1.go"), "one!");
}

// A committing conversation rewind whose files stay pending puts the
// conversation back once: later recoveries retry only the files, so turns
// taken since are not overwritten.
TEST_F(RewindTest, AConversationRecoveredOnceIsNotPutBackAgain) {
  auto s = twoTurns();
  auto p = s->PrepareRewind(1, kScopeBoth, 0, 2, true);
  // The stop comes after the conversation was cut, so recovery has both halves to put back.
  InjectFail f{"after_conversation_before_finalize", 0};
  auto [res, err] = s->CommitRewindWithForward(p->PlanID, applier_.Read(), &applier_, &f);
  ASSERT_EQ(applier_.Read(), "m0\nm1\n");
  WriteFile(ws() / "a.txt", "hand");  // keeps the file compensation pending
  auto reopened = New(folder(), ws().string());
  applier_.store = reopened.get();
  auto first = reopened->RecoverTransactionsWithApplier(&applier_);
  ASSERT_EQ(first.size(), 1u);
  EXPECT_THAT(first[0], ::testing::StartsWith("compensate " + res.TransactionID + ": "));
  EXPECT_EQ(applier_.Read(), "m0\nm1\nm2\nm3\n");
  // The mark is in the manifest on disk, so it also holds for a store opened later.
  EXPECT_EQ(manifest(res.TransactionID)["conversationRecovered"], true);
  WriteFile(applier_.file, "m0\nm1\nm2\nm3\nlater\n");
  // Cleared so that only calls made by the second recovery are counted; the text alone would not
  // reveal a call that changed nothing.
  applier_.calls.clear();
  (void)reopened->RecoverTransactionsWithApplier(&applier_);
  EXPECT_TRUE(applier_.calls.empty());
  EXPECT_EQ(applier_.Read(), "m0\nm1\nm2\nm3\nlater\n");
}

TEST_F(RewindTest, AfterARestartTheNewestCommittedRewindIsUndoableAndSettledManifestsGoAtTheNextTurn) {
  auto s = twoTurns();
  auto a = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  auto [ra, ea] = s->CommitRewind(a->PlanID, nullptr);
  ASSERT_FALSE(ea) << ea.Message();
  // Undoing the first rewind brings turn 1 back, so the second one has the same changes to rewind.
  auto [ua, eua] = s->UndoRewind(ra.TransactionID, nullptr);
  ASSERT_FALSE(eua) << eua.Message();
  auto b = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  auto [rb, eb] = s->CommitRewind(b->PlanID, nullptr);
  ASSERT_FALSE(eb) << eb.Message();
  auto reopened = New(folder(), ws().string());
  EXPECT_EQ(reopened->UndoRewind(ra.TransactionID, nullptr).second.Message(),
            "undo not available for \"" + ra.TransactionID + "\"");
  // The first rewind is undone, the undo is final: both go, the newest stays.
  reopened->Begin(2, "p2", 0);
  std::set<std::string> left;
  // The stem drops .json, which leaves the transaction id to compare.
  for (const auto& e : fs::directory_iterator(fs::path(folder()) / "transactions")) left.insert(e.path().stem());
  EXPECT_EQ(left, std::set<std::string>{rb.TransactionID});
  // A new turn ends the undo; a restart offers it again.
  EXPECT_TRUE(reopened->UndoRewind(rb.TransactionID, nullptr).second);
  // The manifest still says committed, and a newly opened store takes its offer of an undo from
  // there.
  auto again = New(folder(), ws().string());
  auto [ub, eub] = again->UndoRewind(rb.TransactionID, nullptr);
  EXPECT_FALSE(eub) << eub.Message();
  EXPECT_EQ(Contents(ws() / "a.txt"), "two");
}

TEST_F(RewindTest, ARecordOfTheEarlierBuildIsRecoveredToo) {
  auto s = twoTurns();
  const fs::path folder_path = folder();
  // The backup text "null" restores no checkpoints, so this record asks only for the conversation.
  // It therefore waits for the applier, even though opening the store has already moved it.
  WriteFile(folder_path / "txn-tx-1.json",
            R"({"id":"tx-1","state":"committing","turn":1,"boundary":2,"conversation":true,"forward":"m0\nm1\nm2\nm3\n","backup":"null"})");
  // A prepared record has changed nothing yet, so opening the store can abort it without an
  // applier.
  WriteFile(folder_path / "txn-tx-0.json", R"({"id":"tx-0","state":"prepared","forward":"","backup":""})");
  WriteFile(applier_.file, "m0\nm1\n");
  auto reopened = New(folder(), ws().string());
  applier_.store = reopened.get();
  EXPECT_FALSE(fs::exists(folder_path / "txn-tx-1.json"));
  EXPECT_EQ(manifest("tx-0")["state"], "aborted");
  EXPECT_THAT(reopened->RecoverTransactionsWithApplier(&applier_), ElementsAre("compensated committing tx-1"));
  EXPECT_EQ(applier_.Read(), "m0\nm1\nm2\nm3\n");
}

TEST_F(RewindTest, ASingleFileRevertNeedsAResolutionOnlyWhenTheFileWasEditedByHand) {
  auto s = twoTurns();
  // Created by the session and untouched since: the revert deletes it.
  auto created = s->PrepareFileRevert("c.txt", 3);
  ASSERT_TRUE(created);
  EXPECT_TRUE(created->CanFiles);
  EXPECT_TRUE(created->Conflicts.empty());
  // An empty resolution is enough when the preview found no conflict.
  auto [del, derr] = s->CommitFileRevert(created->PlanID, "");
  ASSERT_FALSE(derr) << derr.Message();
  EXPECT_THAT(del.Deleted, ElementsAre("c.txt"));
  EXPECT_EQ(Contents(ws() / "c.txt"), std::nullopt);
  EXPECT_EQ(manifest(del.TransactionID)["kind"], "file_revert");
  EXPECT_EQ(s->CommitFileRevert(created->PlanID, "").second.Message(), "unknown or expired plan");

  WriteFile(ws() / "a.txt", "hand", 0755);
  struct row {
    std::string resolution;
    bool ok;
    std::string after;
  };
  // Just the empty resolution is refused. The choice keep_current succeeds and leaves the edit
  // alone, while overwrite_checkpoint goes back to the state before the session, in which a.txt
  // did not exist; the empty last field stands for that absence.
  for (const auto& r : std::vector<row>{{"", false, "hand"}, {"keep_current", true, "hand"},
                                        {"overwrite_checkpoint", true, ""}}) {
    SCOPED_TRACE(r.resolution);
    auto p = s->PrepareFileRevert((ws() / "a.txt").string(), 3);
    ASSERT_TRUE(p);
    // An absolute path inside the workspace is turned into the relative one under which the file
    // was recorded.
    EXPECT_EQ(p->Path, "a.txt");
    // Unlike a rewind plan, a file plan stays possible despite a conflict: the reason asks for a
    // decision and does not rule out the commit.
    EXPECT_TRUE(p->CanFiles);
    EXPECT_EQ(p->DisabledReason, "conflict requires explicit resolution");
    ASSERT_EQ(p->Conflicts.size(), 1u);
    EXPECT_EQ(p->Conflicts[0].Reason, "manual_edit");
    auto [res, err] = s->CommitFileRevert(p->PlanID, r.resolution);
    EXPECT_EQ(res.OK, r.ok);
    if (!r.ok) {
      EXPECT_EQ(err.Message(), "conflict requires explicit resolution");
    }
    EXPECT_EQ(Contents(ws() / "a.txt"), r.after.empty() ? std::nullopt : std::optional(r.after));
    // The plan is used up by the first attempt even when that was refused, so a caller who then
    // picks a resolution needs a new preview.
    EXPECT_EQ(s->CommitFileRevert(p->PlanID, r.resolution).second.Message(), "unknown or expired plan");
    if (r.resolution == "overwrite_checkpoint") {
      // a.txt did not exist before the session; the revert is undoable.
      EXPECT_TRUE(res.UndoAvailable);
      auto [u, uerr] = s->UndoRewind(res.TransactionID, nullptr);
      ASSERT_FALSE(uerr) << uerr.Message();
      EXPECT_EQ(Contents(ws() / "a.txt"), "hand");
    }
  }
  // A file changed after the preview, a rewind plan's id, a file never touched.
  auto p = s->PrepareFileRevert("gone.txt", 3);
  WriteFile(ws() / "gone.txt", "new");
  // The resolution covers only the conflict the preview showed. The text "new" arrived afterwards,
  // so even an overwrite is refused.
  EXPECT_EQ(s->CommitFileRevert(p->PlanID, "overwrite_checkpoint").second.Message(),
            "file changed since preview; preview again");
  auto rewind = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  // Passing a rewind plan to the wrong commit still removes it from the table, as the next check
  // shows.
  EXPECT_EQ(s->CommitFileRevert(rewind->PlanID, "").second.Message(), "not a file plan");
  EXPECT_EQ(s->CommitRewind(rewind->PlanID, nullptr).second.Message(),
            "unknown or expired plan \"" + rewind->PlanID + "\"");
  // A file the session never touched yields a plan with a reason and not an error.
  EXPECT_EQ(s->PrepareFileRevert("never.txt", 3)->DisabledReason, "file is not session-owned");
}

// Plans of both kinds share one table, pruned by age only when a later
// preview runs: a plan past ten minutes still commits until then.
TEST_F(RewindTest, APlanIsDroppedWhenALaterPreviewFindsItOlderThanTenMinutes) {
  FakeClock clock;
  const Time start = clock.Now();
  auto s = twoTurns(clock);
  auto old = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  auto oldFile = s->PrepareFileRevert("c.txt", 0);
  auto aged = s->PrepareRewind(1, kScopeCode, 0, 0, false);
  ASSERT_TRUE(old && oldFile && aged);
  EXPECT_EQ(old->CreatedAt, start);
  // The date is the starting time of the fake clock, so checkpoints and plans take their time from
  // the same clock.
  EXPECT_EQ(nlohmann::json::parse(ReadFile(fs::path(folder()) / "turn-1.json"))["time"], "2026-01-01T00:00:00Z");

  clock.Advance(std::chrono::seconds(600));
  // This preview also prunes, and 600 is not greater than 600, so the first three plans remain.
  auto edge = s->PrepareRewind(1, kScopeCode, 0, 0, false);  // exactly ten minutes: all stay
  EXPECT_FALSE(s->ValidatePlanSessionRevision(old->PlanID, 0));
  clock.Advance(std::chrono::seconds(1));
  EXPECT_FALSE(s->ValidatePlanSessionRevision(old->PlanID, 0)) << "age alone drops nothing";
  // The plan is 601 seconds old but no preview has run since it passed the limit, so it is still
  // in the table.
  auto [res, err] = s->CommitRewind(aged->PlanID, nullptr);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_EQ(Contents(ws() / "a.txt"), "one");
  // Undone so that c.txt exists again for the checks at the end.
  ASSERT_FALSE(s->UndoRewind(res.TransactionID, nullptr).second);

  // Making this plan removes the two old ones, now aged 601 seconds. The plan made at the 600
  // second mark is one second old and stays.
  auto fresh = s->PrepareFileRevert("a.txt", 0);  // 601 s after the first ones
  ASSERT_TRUE(fresh);
  EXPECT_EQ(s->CommitRewind(old->PlanID, nullptr).second.Message(), "unknown or expired plan \"" + old->PlanID + "\"");
  EXPECT_EQ(s->CommitFileRevert(oldFile->PlanID, "").second.Message(), "unknown or expired plan");
  EXPECT_FALSE(s->ValidatePlanSessionRevision(edge->PlanID, 0)) << "one second old";
  EXPECT_FALSE(s->ValidatePlanSessionRevision(fresh->PlanID, 0));
  EXPECT_EQ(Contents(ws() / "c.txt"), "cee");
}

TEST_F(RewindTest, BackupsOfCheckpointsPutThemBackInTurnOrder) {
  auto s = open();
  for (int t = 1; t <= 6; ++t) s->Begin(t, "p" + std::to_string(t), t);
  EXPECT_EQ(*s->backupCheckpointsFrom(7), "null");
  auto backup = s->backupCheckpointsFrom(4);
  ASSERT_TRUE(backup);
  // Turns 4 to 6 are removed here, so the restore below has to bring them back from the backup
  // text alone.
  ASSERT_FALSE(s->TruncateFrom(4));
  EXPECT_EQ(s->NextTurn(), 4);
  ASSERT_FALSE(s->restoreCheckpointBackup(*backup));
  std::vector<int64_t> turns;
  for (const auto& c : s->Checkpoints()) turns.push_back(c.Turn);
  EXPECT_THAT(turns, ElementsAre(1, 2, 3, 4, 5, 6));
  EXPECT_TRUE(fs::exists(fs::path(folder()) / "turn-5.json"));
  // An empty backup is accepted and changes nothing, while text that does not parse is an error.
  EXPECT_FALSE(s->restoreCheckpointBackup("null"));
  EXPECT_TRUE(s->restoreCheckpointBackup("{bad"));
}

TEST(RewindIDs, IdsMadeAtOnceNeverRepeat) {
  std::set<std::string> ids;
  // Many of these may share a clock reading, which leaves the random part to tell them apart. Even
  // if all 2000 did, about two million pairs against 4294967296 values make a repeat roughly a one
  // in two thousand chance.
  for (int i = 0; i < 2000; ++i) {
    std::string id = newID("tx");
    EXPECT_TRUE(std::regex_match(id, std::regex("tx-[0-9]+-[0-9a-f]{8}"))) << id;
    ids.insert(std::move(id));
  }
  EXPECT_EQ(ids.size(), 2000u);
}

}  // namespace
}  // namespace qm::checkpoint
