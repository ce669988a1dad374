/*
 * Checks the keep mask both from lists built in code and from parsed TOML, where errors is bit 1,
 * user_marked is bit 2 and both together give 3.
 */
#include "boot/keep_policy.h"

#include <gtest/gtest.h>

#include "config/decode.h"

namespace qm::boot {
namespace {

TEST(KeepPolicyTest, Bits) {
  EXPECT_EQ(agentKeepPolicy(std::nullopt), 3);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{}), 0);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{" errors "}), 1);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{"user_marked", "other"}), 2);
  // A repeated entry sets the same bit again, so the result stays 3.
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{"errors", "user_marked", "errors"}), 3);
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{" user_marked "}), 2);
  // Matching is case-sensitive: "Errors" adds no bit.
  EXPECT_EQ(agentKeepPolicy(std::vector<std::string>{"Errors"}), 0);
}

// The file's list reaches the policy as written: an empty list is not an absent one.
TEST(KeepPolicyTest, FromTheConfigurationFile) {
  struct Case {
    const char* toml;
    // The first case sets another key of the table and leaves keep absent, hence 3.
    agent::KeepPolicy want;
  } cases[] = {{"[agent]\nrecent_keep = 2\n", 3}, {"[agent]\nkeep = []\n", 0}, {"[agent]\nkeep = [\"errors\"]\n", 1}};
  for (const Case& c : cases) {
    config::Config cfg;
    ASSERT_TRUE(config::decodeTOMLBytes(c.toml, cfg)) << c.toml;
    EXPECT_EQ(agentKeepPolicy(cfg.Agent.Keep), c.want) << c.toml;
  }
}

}  // namespace
}  // namespace qm::boot
