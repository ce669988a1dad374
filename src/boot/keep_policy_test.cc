#include "boot/keep_policy.h"

#include <gtest/gtest.h>

namespace qm::boot {
namespace {

TEST(KeepPolicyTest, Bits) {
  EXPECT_EQ(agentKeepPolicy(std::nullopt), 3);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{}), 0);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{" errors "}), 1);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{"user_marked", "other"}), 2);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{"errors", "user_marked", "errors"}), 3);
}

}  // namespace
}  // namespace qm::boot
