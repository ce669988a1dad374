/*
 * Checks the barrier alone, then StoreObserver on top of a store in a temporary folder. The
 * barrier tests count finished sections and use a second thread to show who has to wait and who is
 * refused. The observer tests follow a root and its clones through registration, captures and
 * release, and read the result back from the store's checkpoints and from whether the barrier can
 * be taken exclusively.
 */
#include <atomic>
#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "checkpoint/store.h"
#include "testing/temp_dir.h"

namespace qm::checkpoint {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// Waits for cond on a loaded machine without a fixed pause.
template <class F>
bool eventually(F cond) {
  for (auto deadline = std::chrono::steady_clock::now() + 20s; std::chrono::steady_clock::now() < deadline;) {
    if (cond()) return true;
    std::this_thread::sleep_for(2ms);
  }
  // One last look, for a condition that became true after the final poll or while the thread was
  // not scheduled.
  return cond();
}

TEST(BarrierTest, WritersExcludeCommitsAndEverySectionMovesTheGeneration) {
  MutationBarrier b;
  EXPECT_EQ(b.Generation(), 0u);
  ASSERT_TRUE(b.EnterWrite());
  EXPECT_FALSE(b.TryEnterExclusive());
  b.ExitWrite();
  ASSERT_TRUE(b.TryEnterWrite());
  b.ExitWrite();
  ASSERT_TRUE(b.EnterWrite());
  b.ExitWrite();
  b.ExitWrite();  // unbalanced: changes nothing
  // Three write sections have ended. The refused TryEnterExclusive and the extra ExitWrite were no
  // sections and do not count.
  EXPECT_EQ(b.Generation(), 3u);
  const std::string token = std::to_string(b.Generation());

  ASSERT_TRUE(b.TryEnterExclusive());
  EXPECT_FALSE(b.TryEnterExclusive());
  EXPECT_FALSE(b.TryEnterWrite());
  std::atomic<bool> admitted{false};
  std::jthread writer([&] {
    ASSERT_TRUE(b.EnterWrite());
    admitted = true;
    b.ExitWrite();
  });
  std::this_thread::sleep_for(20ms);
  // A slow machine cannot make this check fail wrongly: if the writer has not started yet, it has
  // not been admitted either.
  EXPECT_FALSE(admitted.load());
  EXPECT_TRUE(b.Busy());
  b.ExitExclusive();
  EXPECT_TRUE(eventually([&] { return admitted.load(); }));
  writer.join();
  // One exclusive section and the writer's section bring 3 to 5, so a token taken before them no
  // longer matches.
  EXPECT_EQ(b.Generation(), 5u);
  EXPECT_NE(token, std::to_string(b.Generation()));
  EXPECT_FALSE(b.Busy());
}

TEST(BarrierTest, ClosingRefusesEntrantsAndLetsThoseInsideLeave) {
  MutationBarrier b;
  ASSERT_TRUE(b.TryEnterExclusive());
  std::atomic<bool> refused{false};
  std::jthread waiter([&] {
    auto r = b.EnterWrite();
    refused = !r && r.error().Message() == "mutation barrier closed";
  });
  std::this_thread::sleep_for(10ms);
  b.Close();
  // Joining before ExitExclusive shows that Close itself wakes the waiter; if it did not, the join
  // would hang.
  waiter.join();
  EXPECT_TRUE(refused.load());
  b.ExitExclusive();
  // Nobody is inside any more, so only the closed state can refuse these entries.
  EXPECT_FALSE(b.EnterExclusive());
  EXPECT_FALSE(b.TryEnterWrite());
  EXPECT_FALSE(b.TryEnterExclusive());
}

class ObserverTest : public qm::testing::TempDirTest {
 protected:
  void SetUp() override { fs::create_directories(dir() / "ws"); }
  TurnStorePtr store_ = nullptr;
  TurnStorePtr open() { return store_ = New((dir() / "s.ckpt").string(), (dir() / "ws").string()); }
};

TEST_F(ObserverTest, ABackgroundWriterHoldsTheBarrierAndMarksTheNextTurn) {
  auto st = open();
  auto root = std::make_shared<StoreObserver>(st);
  root->SetOwnershipTurn(3);
  st->Begin(3, "p", 0);
  auto clone = root->CloneForSubagent("sa_b", root->OwnershipTurn(), true);
  ASSERT_TRUE(clone->RegisterWriter("b", "background_subagent", 3));
  ASSERT_TRUE(clone->RegisterWriter("b", "background_subagent", 3));  // already admitted: no second slot
  ASSERT_TRUE(root->RegisterWriter("a", "background_fleet", 5));
  std::vector<std::string> ids;
  for (const auto& w : root->ActiveWriters()) ids.push_back(w.ID);
  // Writer b registered first but a is listed first, because the registry map orders by id.
  EXPECT_EQ(ids, (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(st->ActiveWriters().size(), 2u);
  EXPECT_FALSE(st->Barrier().TryEnterExclusive());  // fails at once

  root->NoteCrossTurnBackgroundWriter(5);
  root->NoteCrossTurnBackgroundWriter(5);
  auto cps = st->Checkpoints();
  // Of the two writers only b, from turn 3, is older than turn 5; the second note repeats an equal
  // gap, which is not added again.
  ASSERT_EQ(cps.back().CoverageGaps.size(), 1u);
  EXPECT_EQ(cps.back().CoverageGaps[0],
            (CoverageGap{"background_writer_cross_turn", "background writer from earlier turn still active",
                         "background_subagent", ""}));
  EXPECT_EQ(cps.back().ActiveWriters.size(), 2u);

  root->UnregisterWriter("a");
  clone->UnregisterWriter("b");
  EXPECT_TRUE(root->ActiveWriters().empty());
  EXPECT_TRUE(st->ActiveWriters().empty());
  ASSERT_TRUE(st->Barrier().TryEnterExclusive());  // both slots given back exactly once
  st->Barrier().ExitExclusive();
}

TEST_F(ObserverTest, ClonesShareTheSequenceAndTheStore) {
  auto st = open();
  qm::testing::WriteFile(dir() / "ws" / "a.txt", "x");
  auto root = std::make_shared<StoreObserver>(st);
  st->Begin(0, "p", 0);
  root->BeforeMutation("a.txt", "edit_file", "");
  root->BeforeMutation("", "edit_file", "");
  root->AfterMutation("a.txt", "edit_file");
  auto clone = root->CloneForSubagent("child", 0, false);
  clone->AfterMutation("a.txt", "edit_file");
  auto cps = st->Checkpoints();
  ASSERT_EQ(cps[0].Files.size(), 1u);
  EXPECT_EQ(cps[0].Files[0].CaptureSource, "before_mutation");
  // The root's capture took number 1 and the clone's number 2 from the shared counter; with
  // separate counters the last would be 1.
  EXPECT_EQ(cps[0].LastMutationSeq, 2);

  // Without a store writers are listed and take no slot.
  auto bare = std::make_shared<StoreObserver>(nullptr);
  ASSERT_TRUE(bare->RegisterWriter("x", "background_subagent", 0));
  EXPECT_EQ(bare->ActiveWriters().size(), 1u);

  // A registration waits while a commit holds the barrier, then completes.
  ASSERT_TRUE(st->Barrier().TryEnterExclusive());
  std::atomic<bool> registered{false};
  std::jthread reg([&] {
    ASSERT_TRUE(root->RegisterWriter("late", "background_subagent", 0));
    registered = true;
  });
  std::this_thread::sleep_for(20ms);
  EXPECT_FALSE(registered.load());
  st->Barrier().ExitExclusive();
  reg.join();
  EXPECT_TRUE(registered.load());
  root->UnregisterWriter("late");
}

}  // namespace
}  // namespace qm::checkpoint
