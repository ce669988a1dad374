// The settings pages alone: a save the user file cannot take is reported as
// a failure, never as done, and the views still answer.
#include "control/settings/settings_control.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "config/test_env.h"
#include "config/well_known.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;

class SettingsControlTest : public config::testenv::ConfigEnvTest {
 protected:
  SettingsControlTest() : ws_(dir() / "ws"), settings_(ws_.string(), "", DefaultClock()) {
    fs::create_directories(ws_);
  }
  fs::path ws_;
  SettingsControl settings_;
};

TEST_F(SettingsControlTest, ASaveTheUserFileCannotTakeIsReported) {
  // The user file's place is taken by a folder: no save can replace it.
  const fs::path user = config::userConfigPath();
  fs::create_directories(user);
  struct saveCase {
    std::string name;
    std::function<Error()> save;
  };
  const std::vector<saveCase> cases = {
      {"permissions",
       [&] {
         return settings_.SavePermissionRules({"ask", {"read_file"}, {}, {}});
       }},
      {"sandbox",
       [&] {
         control::SandboxSettings s;
         s.Bash = "off";
         return settings_.SaveSandboxSettings(s);
       }},
      {"shell", [&] { return settings_.SaveShellSettings("auto", ""); }},
      {"network",
       [&] {
         control::NetworkSettings n;
         n.Mode = "direct";
         return settings_.SaveNetworkSettings(n, "", false);
       }},
  };
  for (const auto& c : cases) {
    Error err = c.save();
    EXPECT_TRUE(err) << c.name << ": reported as saved";
    EXPECT_TRUE(fs::is_directory(user)) << c.name;
  }
  EXPECT_EQ(settings_.PermissionRules().Path, user.string()) << "the views still answer";
  EXPECT_EQ(settings_.ShellSettings().Prefer, "auto");
}

}  // namespace
}  // namespace qm::control
