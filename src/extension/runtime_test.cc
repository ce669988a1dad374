#include "extension/runtime.h"

#include <gtest/gtest.h>

namespace qm::extension {
namespace {

TEST(PublishGateTest, GenerationsAdmitDrainAndGoStale) {
  PublishGate g;
  EXPECT_EQ(g.Published(), 0u);
  EXPECT_TRUE(g.AdmitNewWork(7));  // nothing published: everything admitted
  g.Publish(1);
  EXPECT_TRUE(g.AdmitNewWork(1));
  EXPECT_FALSE(g.IsDraining(1));
  g.Publish(2);
  EXPECT_FALSE(g.AdmitNewWork(1));
  EXPECT_TRUE(g.IsDraining(1));
  EXPECT_TRUE(g.IsStale(1));
  EXPECT_FALSE(g.IsStale(3));
  EXPECT_FALSE(g.AdmitNewWork(3));
  g.EndDrain(1);
  EXPECT_FALSE(g.IsDraining(1));
  EXPECT_TRUE(g.IsStale(1));
  EXPECT_FALSE(g.IsDraining(0));
  EXPECT_FALSE(g.IsStale(0));
}

TEST(RuntimeOwnerTest, RecordsEachMessageOnceAndAllowsResume) {
  RuntimeOwner o;
  EXPECT_TRUE(o.RecordMessageSentOnce(1, "turn-1-1", "control"));
  EXPECT_FALSE(o.RecordMessageSentOnce(1, "turn-1-1", "control"));
  EXPECT_TRUE(o.RecordMessageSentOnce(2, "turn-1-1", "control"));
  EXPECT_EQ(o.Receipts(1), std::vector<std::string>{"message-sent:turn-1-1"});
  auto d = o.DecideResume(1);
  EXPECT_TRUE(d.AllowResume);
  EXPECT_TRUE(d.CleanRollback);
  EXPECT_EQ(*ToJSON(d), R"({"allowResume":true,"cleanRollback":true,"hasIrreversible":false})");
  d.Notes = {"n"};
  EXPECT_EQ(*ToJSON(d), R"({"allowResume":true,"cleanRollback":true,"hasIrreversible":false,"notes":["n"]})");
}

TEST(RuntimeOwnerTest, ContextCarriesTheOwner) {
  auto o = std::make_shared<RuntimeOwner>();
  EXPECT_EQ(RuntimeOwnerFrom(Background()), nullptr);
  EXPECT_EQ(RuntimeOwnerFrom(ContextWithRuntimeOwner(Background(), o)), o);
  const int64_t before = runtimeCounters().DefaultOwnerUses.load();
  EXPECT_EQ(defaultRuntimeOwner(), defaultRuntimeOwner());
  EXPECT_EQ(runtimeCounters().DefaultOwnerUses.load(), before + 2);
}

}  // namespace
}  // namespace qm::extension
