#include "checkpoint/store.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;

void writeFile(const fs::path& p, std::string_view body) { std::ofstream(p, std::ios::binary) << body; }


// Records what the store asks of the conversation.
struct recordingApplier : ConversationApplier {
  std::vector<std::string> calls;
  TurnStore* store = nullptr;
  Error failTruncate;
  Error ApplyConversationTruncate(int64_t boundary, std::string_view) override {
    calls.push_back("truncate " + std::to_string(boundary));
    return failTruncate;
  }
  Error RestoreCheckpoints(std::string_view backup) override {
    calls.push_back("restore checkpoints");
    return store ? store->restoreCheckpointBackup(backup) : Error();
  }
  Error RestoreConversation(std::string_view payload) override {
    calls.push_back("restore " + std::string(payload));
    return Error();
  }
  Error TruncateCheckpoints(int64_t turn) override {
    calls.push_back("checkpoints from " + std::to_string(turn));
    return store ? store->TruncateFrom(turn) : Error();
  }
};

TEST(TurnStoreTest, PlansSayWhatTheyCanRestore) {
  auto s = New("", "");
  s->Begin(0, "p", 1);
  struct row {
    int scope;
    bool has_boundary;
    bool can_conversation;
    std::string reason;
  };
  for (const auto& r : std::vector<row>{{1, true, true, ""},
                                        {1, false, false, "conversation boundary unavailable"},
                                        {0, true, false, "no file captures"},
                                        {2, true, true, "no file captures"}}) {
    auto p = s->PrepareRewind(0, r.scope, 7, 1, r.has_boundary);
    ASSERT_TRUE(p);
    EXPECT_EQ(p->CanConversation, r.can_conversation) << r.scope;
    EXPECT_FALSE(p->CanFiles);
    EXPECT_EQ(p->DisabledReason, r.reason) << r.scope;
  }
  auto p = s->PrepareRewind(0, 1, 7, 1, true);
  EXPECT_FALSE(s->ValidatePlanSessionRevision(p->PlanID, 7));
  EXPECT_EQ(s->ValidatePlanSessionRevision(p->PlanID, 8).Message(), "conversation changed since preview");
  EXPECT_EQ(s->ValidatePlanSessionRevision("nope", 7).Message(), "unknown or expired plan \"nope\"");
}

TEST(TurnStoreTest, ACommitTruncatesAndTheUndoPutsEverythingBack) {
  testing::TempDir tmp;
  const fs::path folder = tmp.Path() / "s.ckpt";
  auto s = New(folder.string(), tmp.Path().string());
  for (int64_t t = 0; t < 3; ++t) s->Begin(t, "p" + std::to_string(t), 1 + 2 * t);
  recordingApplier a;
  a.store = s.get();
  auto plan = s->PrepareRewind(1, 1, 0, 3, true);
  auto [res, err] = s->CommitRewindWithForward(plan->PlanID, "[1]", a);
  ASSERT_FALSE(err) << err.Message();
  EXPECT_TRUE(res.OK);
  EXPECT_TRUE(res.ConversationOK);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"truncate 3", "checkpoints from 1"}));
  EXPECT_EQ(s->NextTurn(), 1);
  // A plan is used once.
  EXPECT_EQ(s->CommitRewindWithForward(plan->PlanID, "[1]", a).second.Message(),
            "unknown or expired plan \"" + plan->PlanID + "\"");

  // The committed rewind stays undoable after a reopen.
  auto reopened = New(folder.string(), tmp.Path().string());
  a.store = reopened.get();
  a.calls.clear();
  EXPECT_EQ(reopened->UndoRewind("other", a).second.Message(), "undo not available for \"other\"");
  auto [undone, undoErr] = reopened->UndoRewind(res.TransactionID, a);
  ASSERT_FALSE(undoErr) << undoErr.Message();
  EXPECT_TRUE(undone.OK);
  EXPECT_EQ(a.calls, (std::vector<std::string>{"restore [1]", "restore checkpoints"}));
  EXPECT_EQ(reopened->NextTurn(), 3);
  EXPECT_EQ(reopened->Bounds().at(2), 5);
  EXPECT_TRUE(reopened->UndoRewind(res.TransactionID, a).second);
}

TEST(TurnStoreTest, AFailedTruncateLeavesCheckpointsAndACutCommitIsCompensated) {
  testing::TempDir tmp;
  const fs::path folder = tmp.Path() / "s.ckpt";
  auto s = New(folder.string(), tmp.Path().string());
  s->Begin(0, "p", 1);
  s->Begin(1, "q", 3);
  recordingApplier a;
  a.store = s.get();
  a.failTruncate = Error::New("disk full");
  auto plan = s->PrepareRewind(1, 1, 0, 3, true);
  auto [res, err] = s->CommitRewindWithForward(plan->PlanID, "[]", a);
  EXPECT_EQ(err.Message(), "disk full");
  EXPECT_FALSE(res.OK);
  EXPECT_EQ(s->NextTurn(), 2);

  // A commit that a crash cut after its record was written: the next open
  // defers it, recovery with the conversation compensates it.
  writeFile(
      folder / "txn-tx-1.json",
      R"({"id":"tx-1","state":"committing","turn":1,"boundary":3,"conversation":true,"forward":"[9]","backup":"[]"})");
  writeFile(folder / "txn-tx-0.json", R"({"id":"tx-0","state":"prepared"})");
  auto reopened = New(folder.string(), tmp.Path().string());
  EXPECT_FALSE(fs::exists(folder / "txn-tx-0.json"));
  EXPECT_TRUE(fs::exists(folder / "txn-tx-1.json"));
  recordingApplier b;
  b.store = reopened.get();
  auto lines = reopened->recoverTransactions(&b);
  EXPECT_EQ(lines, std::vector<std::string>{"compensated interrupted rewind tx-1"});
  EXPECT_EQ(b.calls, (std::vector<std::string>{"restore [9]", "restore checkpoints"}));
  EXPECT_FALSE(fs::exists(folder / "txn-tx-1.json"));
}


// A commit never waits for a writer: one inside the barrier refuses it at once.
TEST(TurnStoreTest, ACommitWhileAWriterIsInsideFailsAtOnce) {
  auto s = New("", "");
  s->Begin(0, "p", 1);
  s->Begin(1, "q", 3);
  recordingApplier a;
  a.store = s.get();
  auto plan = s->PrepareRewind(1, 1, 0, 3, true);
  ASSERT_TRUE(s->Barrier().EnterWrite());
  auto [res, err] = s->CommitRewindWithForward(plan->PlanID, "[]", a);
  s->Barrier().ExitWrite();
  EXPECT_EQ(err.Message(), "workspace mutation in progress");
  ASSERT_EQ(res.Conflicts.size(), 1u);
  EXPECT_EQ(res.Conflicts[0].Reason, "active_writer");
  EXPECT_TRUE(a.calls.empty());
  EXPECT_EQ(s->NextTurn(), 2);
}

}  // namespace
}  // namespace qm::checkpoint
