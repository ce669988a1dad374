// Test fixture: a private home folder, the system folder queries pointed into
// it and the program's variables unset, so tests never touch the real user's
// files.
#pragma once

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "config/storage.h"
#include "config/workspace_trust.h"
#include "platform/account.h"
#include "platform/env.h"
#include "platform/userdirs.h"
#include "testing/temp_dir.h"
#include "workspaceid/workspaceid.h"

namespace qm::config::testenv {

inline platform::UserDirQueries QueriesFor(const std::string& home) {
  platform::UserDirQueries q;
  q.home = [home]() -> Result<std::string> { return home; };
  q.account_home = [home]() -> Result<std::string> { return home; };
  q.config = [home]() -> Result<std::string> { return home + "/.config"; };
  q.cache = [home]() -> Result<std::string> { return home + "/.cache"; };
  q.roaming_app_data = [] { return std::string(); };
  q.local_app_data = [] { return std::string(); };
  q.user_id = [] { return std::string("1000"); };
  return q;
}

class ConfigEnvTest : public ::testing::Test {
 protected:
  ConfigEnvTest()
      : home_(tmp_.Path() / "home"),
        dirs_(QueriesFor(home_.string())),
        name_([] { return std::string("tester"); }),
        env_({{"QUILLMOT_HOME", std::nullopt},
              {"QUILLMOT_STATE_HOME", std::nullopt},
              {"QUILLMOT_CACHE_HOME", std::nullopt},
              {"QUILLMOT_CREDENTIALS_STORE", std::nullopt},
              {"XDG_CONFIG_HOME", std::nullopt}}) {
    std::filesystem::create_directories(home_);
    InvalidateStorageDirs();
  }
  ~ConfigEnvTest() override { InvalidateStorageDirs(); }

  const std::filesystem::path& dir() const { return tmp_.Path(); }
  const std::filesystem::path& home() const { return home_; }
  // The default home root on this layout: home/.quillmot.
  std::filesystem::path quillmotHome() const { return home_ / ".quillmot"; }
  platform::ScopedEnv& env() { return env_; }

 private:
  testing::TempDir tmp_;
  std::filesystem::path home_;
  platform::ScopedUserDirs dirs_;
  platform::ScopedAccountUserName name_;
  platform::ScopedEnv env_;
};

// The user trusts the workspace's current routing entries (providers and
// default_model of its quillmot.toml), as trusting its hooks records them.
inline void TrustWorkspaceRouting(const std::filesystem::path& ws) {
  const std::filesystem::path record = std::filesystem::path(storageRootDir("state")) / kWorkspaceTrustFileName;
  nlohmann::json doc = {{"version", 1}, {"workspaces", nlohmann::json::object()}};
  doc["workspaces"][workspaceid::Key(ws.string())] = {{"root", ws.string()},
                                                      {"files", nlohmann::json::object()},
                                                      {"routing", projectRoutingDigest((ws / "quillmot.toml").string())}};
  testing::WriteFile(record, doc.dump());
}

}  // namespace qm::config::testenv
