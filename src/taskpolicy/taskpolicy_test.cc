/*
 * Checks what Derive makes of several preset names, the exact text of the block and the trip
 * through a Context. The block is compared whole, so a change to its layout or to kPolicyVersion
 * shows up here.
 */
#include <gtest/gtest.h>

#include "taskpolicy/taskpolicy.h"

namespace qm::taskpolicy {
namespace {

using agentpreset::VerificationLevel;

TEST(TaskPolicyTest, DeriveAndBlock) {
  TaskPolicy balanced = Derive("", false);
  EXPECT_EQ(balanced.Preset.Value(), "balanced");
  EXPECT_EQ(balanced.Verification, VerificationLevel::kTargeted);
  EXPECT_TRUE(balanced.AllowsMutation());
  EXPECT_EQ(balanced.PolicyVersion, 3);
  EXPECT_EQ(ExecutionPolicyBlock(balanced),
            "<execution-policy preset=\"balanced\" version=\"3\">\nverify=targeted\n</execution-policy>");

  // Covers spaces, capitals and an alias at once; plan mode adds the constraint line and forbids
  // changes.
  TaskPolicy delivery = Derive(" Quality ", true);
  EXPECT_EQ(delivery.Preset.Value(), "vedidadu");
  EXPECT_EQ(delivery.Verification, VerificationLevel::kFull);
  EXPECT_FALSE(delivery.AllowsMutation());
  EXPECT_EQ(ExecutionPolicyBlock(delivery),
            "<execution-policy preset=\"vedidadu\" version=\"3\">\nverify=full\nconstraint=plan-mode-read-only\n"
            "</execution-policy>");

  // A default record normalises its empty preset and has no level.
  EXPECT_EQ(ExecutionPolicyBlock(TaskPolicy{}),
            "<execution-policy preset=\"balanced\" version=\"0\">\nverify=none\n</execution-policy>");
}

TEST(TaskPolicyTest, Context) {
  EXPECT_FALSE(FromContext(Background()));
  auto p = Derive("deliver", false);
  auto got = FromContext(WithContext(Background(), p));
  ASSERT_TRUE(got);
  // The defaulted comparison covers every field, so nothing may be lost on the way.
  EXPECT_EQ(*got, p);
}

}  // namespace
}  // namespace qm::taskpolicy
