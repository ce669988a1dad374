// The generation keeper alone, over a real runtime owner and its publish gate.
#include "control/session/generation_keeper.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "extension/gate.h"

namespace qm::control {
namespace {

TEST(GenerationKeeperTest, PhaseAndAdmissionFollowThePublishedGeneration) {
  auto owner = std::make_shared<extension::RuntimeOwner>();
  generationKeeper g(owner);
  struct row {
    const char* name;
    uint64_t published;
    uint64_t mine;
    std::string phase;
    bool refused;
    uint64_t effective;
  };
  // The rows share one owner and run in order, so a published generation carries over to the next
  // row. Reordering them would change what the gate answers.
  const row rows[] = {
      {"outside any generation", 0, 0, "Unknown", false, 0},
      {"the published one", 1, 1, "Active", false, 1},
      {"outside, another published", 1, 0, "Unknown", false, 1},
      {"an older one drains", 2, 1, "Draining", true, 1},
      {"newer than the published", 2, 5, "Unknown", true, 5},
  };
  for (const auto& r : rows) {
    // Zero skips the publish, which lets the first row see a gate that has published nothing.
    if (r.published != 0) owner->Gate->Publish(r.published);
    g.set(r.mine);
    EXPECT_EQ(g.generation(), r.mine) << r.name;
    EXPECT_EQ(g.phase(), r.phase) << r.name;
    EXPECT_EQ(g.effective(), r.effective) << r.name;
    // The counter belongs to the process and other tests may have raised it, so only the
    // difference is checked.
    const int64_t before = extension::runtimeCounters().RejectedDrainingAdmissions.load();
    EXPECT_EQ(g.rejectDraining(), r.refused) << r.name;
    // Only a refusal is counted.
    EXPECT_EQ(extension::runtimeCounters().RejectedDrainingAdmissions.load(), before + (r.refused ? 1 : 0)) << r.name;
  }
}

TEST(GenerationKeeperTest, ASentMessageIsRecordedOnceAndTheResumeDecisionKept) {
  auto owner = std::make_shared<extension::RuntimeOwner>();
  owner->Gate->Publish(3);
  generationKeeper g(owner, 3);
  EXPECT_EQ(g.lastDecision(), extension::ResumeDecision{});
  g.recordMessageSent(7);
  // The same generation and revision give the same key again, which is why a single receipt is
  // expected below.
  g.recordMessageSent(7);
  const auto receipts = owner->Receipts->ForGeneration(3);
  ASSERT_EQ(receipts.size(), 1u);
  // The keeper supplies "turn-3-7", from generation 3 and revision 7; the prefix is added on the
  // owner's side.
  EXPECT_EQ(receipts[0].ID, "message-sent:turn-3-7");
  EXPECT_EQ(g.lastDecision(), owner->DecideResume(3));
  auto d = g.assessResume();
  EXPECT_EQ(d, owner->DecideResume(3));
  EXPECT_EQ(g.lastDecision(), d);
}

TEST(GenerationKeeperTest, WithoutAnOwnerTheProcessDefaultIsAskedAtEachUse) {
  generationKeeper g(nullptr);
  EXPECT_EQ(g.owner(), extension::defaultRuntimeOwner());
  // A keeper given its own owner must never fall back to the default one.
  generationKeeper mine(std::make_shared<extension::RuntimeOwner>());
  EXPECT_NE(mine.owner(), extension::defaultRuntimeOwner());
}

}  // namespace
}  // namespace qm::control
