/*
 * Checks the labels chosen by kind and the register's rules for blank input, replacement and
 * lookup by exact value.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/credential_source.h"
#include "platform/env.h"

namespace qm::config {
namespace {

TEST(CredentialSource, Labels) {
  EXPECT_EQ(credentialSourceLabel("credentials", "", ""), "Quillmot credentials");
  // A label of one space counts as blank, so the kind decides.
  EXPECT_EQ(credentialSourceLabel("environment", "", " "), "environment variable");
  EXPECT_EQ(credentialSourceLabel("project_env", "/p", ""), "project .env");
  EXPECT_EQ(credentialSourceLabel("home_env", "", ""), "home .env");
  EXPECT_EQ(credentialSourceLabel("other", "", ""), "");
  EXPECT_EQ(credentialSourceLabel("credentials", "", "mine"), "mine");
}

TEST(CredentialSource, Register) {
  platform::ScopedEnv env({{"QM_CS_A", "one"}});
  recordCredentialSource(" ", "v", "credentials", "/p", "");
  recordCredentialSource("QM_CS_EMPTY", "", "credentials", "/p", "");
  // Had the empty value been recorded, this lookup with an equal empty value would find it.
  EXPECT_FALSE(trackedCredential("QM_CS_EMPTY", ""));

  recordExistingCredentialSource("QM_CS_A");
  auto first = trackedCredential("QM_CS_A", "one");
  ASSERT_TRUE(first);
  EXPECT_EQ(first->Kind, "environment");
  // This replaces the "environment" entry, and the next call must not turn it back.
  recordCredentialSource("QM_CS_A", "one", "credentials", "/c/.env", "");
  recordExistingCredentialSource("QM_CS_A");  // an entry exists: kept
  auto kept = trackedCredential(" QM_CS_A ", "one");
  ASSERT_TRUE(kept);
  EXPECT_EQ(kept->Kind, "credentials");
  EXPECT_EQ(kept->Label, "Quillmot credentials");
  EXPECT_FALSE(trackedCredential("QM_CS_A", "two"));
  nlohmann::json j = *kept;
  // nlohmann::json sorts object keys by default, hence label before path although to_json sets
  // path first.
  EXPECT_EQ(j.dump(), R"({"kind":"credentials","label":"Quillmot credentials","path":"/c/.env"})");
}

}  // namespace
}  // namespace qm::config
