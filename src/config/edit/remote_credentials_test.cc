/*
 * Runs EditUserConfigWithCredentials under the fixture's home and then reads config.toml, the
 * credentials file and the process environment to see which of them moved. One test lets the edit
 * succeed, one makes a credential write fail midway, and one has a child process hold the user
 * lock.
 */
#include "config/edit/remote_credentials.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/temp_dir.h"

namespace qm::config {
namespace {

namespace fs = std::filesystem;
using testenv::ConfigEnvTest;

class CredentialEditTest : public ConfigEnvTest {
 protected:
  // Both variables start unset, so a value from the surrounding environment can't get into an
  // edit's snapshots.
  CredentialEditTest() {
    env().Unset("QM_RC_A").Unset("QM_RC_B");
    fs::create_directories(quillmotHome());
  }
  std::string userFile() { return (quillmotHome() / "config.toml").string(); }
  std::string envFile() { return testing::ReadFile(UserCredentialsPath()); }

  static RemoteHostEntry host() {
    RemoteHostEntry h;
    h.Name = "box";
    h.Host = "box.example";
    h.PasswordEnv = "QM_RC_A";
    return h;
  }
};

TEST_F(CredentialEditTest, ConfigurationAndCredentialsChangeTogether) {
  auto r = EditUserConfigWithCredentials([](Config& c) -> Result<std::vector<RemoteCredentialChange>> {
    QM_TRY(c.UpsertRemoteHost(host()));
    // The second change has a name that trims to nothing, so the edit skips it and still succeeds.
    return std::vector<RemoteCredentialChange>{{"QM_RC_A", "pw1", false}, {" ", "x", false}};
  });
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_NE(testing::ReadFile(userFile()).find("box.example"), std::string::npos);
  EXPECT_NE(envFile().find("QM_RC_A=pw1"), std::string::npos) << envFile();
}

TEST_F(CredentialEditTest, FailedWriteRestoresEarlierCredentialsWithoutCopyingTheEnvironment) {
  ASSERT_TRUE(SetCredential("QM_RC_B", "stored"));
  // QM_RC_A lives only in the process environment.
  env().Set("QM_RC_A", "from-env");
  auto r = EditUserConfigWithCredentials([](Config& c) -> Result<std::vector<RemoteCredentialChange>> {
    QM_TRY(c.UpsertRemoteHost(host()));
    // The first two changes are applied before BAD-NAME is refused, so the rollback has a set and
    // a removal to undo, latest first.
    return std::vector<RemoteCredentialChange>{
        {"QM_RC_A", "new-a", false}, {"QM_RC_B", "", true}, {"BAD-NAME", "x", false}};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("update remote credential BAD-NAME: ")) << r.error().Message();
  const std::string after = envFile();
  EXPECT_EQ(after.find("QM_RC_A"), std::string::npos) << "an environment-only secret never lands in .env:\n" << after;
  EXPECT_EQ(after.find("from-env"), std::string::npos) << after;
  EXPECT_NE(after.find("QM_RC_B=stored"), std::string::npos) << after;
  // The variable is put back from its own snapshot, apart from the file's entry.
  EXPECT_EQ(platform::Getenv("QM_RC_A"), "from-env");
  EXPECT_FALSE(fs::exists(userFile())) << "the configuration is not written";
}

TEST_F(CredentialEditTest, RecordedUserLockFailureWritesNothing) {
  // The child runs this same binary, so a process with a child role must not spawn another.
  if (!testing::ChildRole().empty()) GTEST_SKIP();
  auto child = testing::ChildProcess::SpawnSelf("EditLockChild.Role", "config-lock-hold",
                                                {{"QM_LOCK_HOME", home().string()}, {"QM_LOCK_FILES", userFile()}});
  // Waiting for this line ensures the lock is held before the edit tries to take it.
  ASSERT_EQ(child.ReadLine(std::chrono::seconds(30)), std::optional<std::string>("held"));
  bool called = false;
  auto r = EditUserConfigWithCredentials([&](Config&) -> Result<std::vector<RemoteCredentialChange>> {
    called = true;
    return std::vector<RemoteCredentialChange>{{"QM_RC_A", "pw", false}};
  });
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("save user config: lock config edits: ")) << r.error().Message();
  // The lock failure is checked before the callback runs, so no change is even computed.
  EXPECT_FALSE(called);
  EXPECT_FALSE(fs::exists(UserCredentialsPath()) && envFile().find("QM_RC_A") != std::string::npos);
  EXPECT_FALSE(recordedUserConfigEditLockFailure()) << "the release clears the record";
}

}  // namespace
}  // namespace qm::config
