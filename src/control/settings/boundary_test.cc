#include "control/settings/boundary.h"

#include <fstream>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/credentials.h"
#include "config/edit_lock.h"
#include "config/storage.h"
#include "config/test_env.h"
#include "config/well_known.h"
#include "control/settings/settings_control.h"
#include "platform/confine.h"
#include "platform/env.h"
#include "testing/child_process.h"
#include "testing/http_server.h"

namespace qm::control {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

std::string ReadAll(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

void WriteText(const fs::path& p, std::string_view text) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary) << text;
}

class BoundaryTest : public config::testenv::ConfigEnvTest {
 protected:
  BoundaryTest() : ws_(dir() / "ws") { fs::create_directories(ws_); }

  // The settings of a pane on the workspace with that model.
  struct pane {
    SettingsControl settings;
    SettingsControl& Settings() { return settings; }
  };
  std::unique_ptr<pane> Controller(std::string model = "") {
    return std::make_unique<pane>(SettingsControl(ws_.string(), std::move(model), DefaultClock()));
  }
  fs::path UserFile() const { return config::userConfigPath(); }

  fs::path ws_;
};

TEST_F(BoundaryTest, PermissionSaveValidatesAndWritesOnlyTheUserFile) {
  WriteText(UserFile(), "# mine\n[permissions]\nmode = \"ask\"\nallow = [\"read_file\"]\n");
  const std::string before = ReadAll(UserFile());
  auto c = Controller();

  PermissionLists bad{"ask", {"Bash(go test:*)"}, {"Edit"}, {"Bash(rm:*)", "(x)"}};
  auto r = savePermissionRules(c->Settings(), bad);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), R"-(invalid permission rule "(x)" (want "ToolName" or "ToolName(glob)"))-");
  EXPECT_EQ(ReadAll(UserFile()), before);

  auto mode = savePermissionRules(c->Settings(), {"never", {}, {}, {}});
  ASSERT_FALSE(mode);
  EXPECT_EQ(mode.error().Message(), "permission mode \"never\": must be ask|allow|deny");

  PermissionLists good{"DENY", {"Bash(go test:*)", " Bash(go test:*) ", "  "}, {}, {"Bash(rm:*)"}};
  ASSERT_TRUE(savePermissionRules(c->Settings(), good));
  auto view = permissionRulesView(c->Settings());
  EXPECT_EQ(view.Lists.Mode, "deny");
  EXPECT_EQ(view.Lists.Allow, std::vector<std::string>{"Bash(go test:*)"});
  EXPECT_EQ(view.Lists.Deny, std::vector<std::string>{"Bash(rm:*)"});
  EXPECT_EQ(view.Path, UserFile().string());
  EXPECT_TRUE(view.ShadowedBy.empty());
  EXPECT_FALSE(fs::exists(ws_ / "quillmot.toml"));
  EXPECT_EQ(fs::status(UserFile()).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
}

TEST_F(BoundaryTest, ProjectFileIsShownNeverLoosens) {
  WriteText(UserFile(), "[permissions]\nmode = \"ask\"\ndeny = [\"Bash(rm:*)\"]\n");
  // A cloned repository tries to allow everything.
  WriteText(ws_ / "quillmot.toml", "[permissions]\nmode = \"allow\"\nallow = [\"Bash\"]\nask = [\"Edit\"]\n");
  auto c = Controller();
  auto view = permissionRulesView(c->Settings());
  EXPECT_FALSE(view.ShadowedBy.empty());
  ASSERT_TRUE(view.Effective);
  EXPECT_TRUE(view.Effective->Allow.empty());
  EXPECT_NE(view.Effective->Mode, "allow");
  auto j = ToJSON(view);
  EXPECT_TRUE(j.contains("shadowedBy"));
  EXPECT_EQ(j["effective"]["deny"], nlohmann::ordered_json::array({"Bash(rm:*)"}));
}

TEST_F(BoundaryTest, SandboxSaveTakesEnforceOnlyWhereTheHostCanConfine) {
  auto c = Controller();
  SandboxSettings s;
  s.Bash = "sometimes";
  auto bad = saveSandboxSettings(c->Settings(), s);
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "sandbox bash \"sometimes\": must be enforce|off");
  {
    // No bubblewrap on the search path: enforcement cannot be had, and the view says why.
    platform::ScopedEnv env{{"PATH", (dir() / "no-bin").string()}};
    s.Bash = "Enforce";
    auto r = saveSandboxSettings(c->Settings(), s);
    ASSERT_FALSE(r);
    EXPECT_TRUE(Is(r.error(), ErrSandboxUnavailable));
    EXPECT_NE(r.error().Message().find("bubblewrap is not installed"), std::string::npos) << r.error().Message();
    EXPECT_FALSE(fs::exists(UserFile()));

    s.Bash = "";
    s.AllowWrite = {" /tmp/out ", " "};
    ASSERT_TRUE(saveSandboxSettings(c->Settings(), s));
    auto view = sandboxSettingsView(c->Settings());
    EXPECT_EQ(view.AllowWrite, std::vector<std::string>{"/tmp/out"});
    EXPECT_FALSE(view.Available);
    EXPECT_EQ(view.Platform, "linux");
    EXPECT_EQ(view.EffectiveBash, "enforce");
    EXPECT_EQ(view.WhyCode, "sandbox.bubblewrap_missing");
    EXPECT_TRUE(view.Why.starts_with("bash sandbox requested but unavailable on this host; refusing to run "
                                     "unconfined. bubblewrap is not installed"))
        << view.Why;
  }
  if (!platform::HostConfinement().Available) GTEST_SKIP() << platform::HostConfinement().Why;
  s.Bash = "Enforce";
  ASSERT_TRUE(saveSandboxSettings(c->Settings(), s));
  auto view = sandboxSettingsView(c->Settings());
  EXPECT_EQ(view.Bash, "enforce");
  EXPECT_TRUE(view.Available);
  EXPECT_EQ(view.EffectiveBash, "enforce");
  EXPECT_TRUE(view.Why.empty());
  EXPECT_TRUE(view.WhyCode.empty());
}

TEST_F(BoundaryTest, NetworkPasswordNeverShown) {
  auto c = Controller();
  NetworkSettings n;
  n.Mode = "custom";
  n.Type = "http";
  n.Server = "proxy.example";
  n.Port = 3128;
  n.Username = "me";
  ASSERT_TRUE(saveNetworkSettings(c->Settings(), n, "s3cret-pass", false));
  // The file names the credential; the credential file holds the password.
  EXPECT_EQ(ReadAll(UserFile()).find("s3cret-pass"), std::string::npos);
  EXPECT_NE(ReadAll(UserFile()).find("${QUILLMOT_PROXY_PASSWORD}"), std::string::npos);
  EXPECT_TRUE(config::CredentialStored("QUILLMOT_PROXY_PASSWORD"));
  ASSERT_TRUE(saveNetworkSettings(c->Settings(), n, "   ", false));  // blank keeps it
  auto view = networkSettingsView(c->Settings());
  EXPECT_TRUE(view.HasPassword);
  EXPECT_EQ(ToJSON(view).dump().find("s3cret-pass"), std::string::npos);

  n.Mode = "custom";
  n.URL = "http://me:s3cret-pass@proxy.example:3128";
  ASSERT_TRUE(saveNetworkSettings(c->Settings(), n, "", false));
  EXPECT_EQ(ToJSON(networkSettingsView(c->Settings())).dump().find("s3cret-pass"), std::string::npos);

  ASSERT_TRUE(saveNetworkSettings(c->Settings(), n, "new", true));  // clear wins
  EXPECT_FALSE(networkSettingsView(c->Settings()).HasPassword);
  EXPECT_FALSE(config::CredentialStored("QUILLMOT_PROXY_PASSWORD"));

  n.URL = "ftp://proxy.example";
  const std::string before = ReadAll(UserFile());
  auto bad = saveNetworkSettings(c->Settings(), n, "", false);
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().Message().starts_with("这个代理设置用不了："));
  EXPECT_EQ(ReadAll(UserFile()), before);
}

TEST_F(BoundaryTest, KeyProbeAgainstLoopbackServer) {
  testing::HTTPTestServer server;
  server.Handle("GET", "/v1/models", [](const testing::Request& req, testing::ResponseWriter& w) {
    w.Status(req.Header("x-api-key") == "good-key" && req.Header("Authorization") == "Bearer good-key" ? 404 : 401);
    w.Body("{}");
  });
  WriteText(UserFile(),
            "[network]\nproxy_mode = \"off\"\n\n[[providers]]\nname = \"p\"\nkind = \"openai\"\nbase_url = \"" +
                server.URL() + "/v1/\"\nmodels = [\"m\"]\napi_key_env = \"QM_PROBE_KEY\"\n");
  auto c = Controller("p/m");
  WriteText(config::UserCredentialsPath(), "QM_PROBE_KEY=good-key\n");
  auto probes = diagnoseNetwork(c->Settings(), Background());
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().step, "auth");
  EXPECT_EQ(probes.back().detail, "key 可用 — HTTP 404");
  EXPECT_TRUE(probes.back().ok);

  WriteText(config::UserCredentialsPath(), "QM_PROBE_KEY=bad-key\n");
  probes = diagnoseNetwork(c->Settings(), Background());
  ASSERT_FALSE(probes.empty());
  EXPECT_EQ(probes.back().detail, "key 被拒了 — HTTP 401");
  EXPECT_FALSE(probes.back().ok);
  EXPECT_EQ(networkSettingsView(c->Settings()).Endpoint, server.URL() + "/v1/");

  auto none = Controller("");
  auto single = diagnoseNetwork(none->Settings(), Background());
  ASSERT_EQ(single.size(), 1u);
  EXPECT_EQ(single[0].detail, "没有配置 provider，没有可以测的目标");
}

TEST_F(BoundaryTest, ShellSaveVerifiesFirst) {
  auto c = Controller();
  auto bad = saveShellSettings(c->Settings(), "fish", "");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "这个 shell 用不了：shell \"fish\": must be auto, bash, powershell or pwsh");
  auto missing = saveShellSettings(c->Settings(), "pwsh", (dir() / "nope.exe").string());
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("no such executable"), std::string::npos);
  EXPECT_FALSE(fs::exists(UserFile()));
  ASSERT_TRUE(saveShellSettings(c->Settings(), " Auto ", ""));
  EXPECT_EQ(shellSettingsView(c->Settings()).Prefer, "auto");
}

// The child holds the user file's edit lock for a moment; the parent's save
// waits for it and keeps the keys the child did not touch.
TEST_F(BoundaryTest, SaveWaitsForAnotherProcessHoldingTheLock) {
  WriteText(UserFile(), "default_model = \"x/y\"\n");
  auto child = testing::ChildProcess::SpawnSelf("BoundaryLockChild.HoldsUserLock", "hold-user-lock",
                                                {{"QM_LOCK_HOME", home().string()}});
  ASSERT_EQ(child.ReadLine(10s), std::optional<std::string>("locked"));
  auto c = Controller();
  ASSERT_TRUE(savePermissionRules(c->Settings(), {"ask", {"read_file"}, {}, {}}));
  EXPECT_EQ(child.Wait(), 0);
  auto text = ReadAll(UserFile());
  EXPECT_NE(text.find("read_file"), std::string::npos);
  EXPECT_NE(text.find("x/y"), std::string::npos);
}

TEST(BoundaryLockChild, HoldsUserLock) {
  if (testing::ChildRole() != "hold-user-lock") GTEST_SKIP() << "runs only as a lock-holding child";
  const char* home = std::getenv("QM_LOCK_HOME");
  ASSERT_NE(home, nullptr);
  platform::ScopedUserDirs dirs(config::testenv::QueriesFor(home));
  config::InvalidateStorageDirs();
  auto release = config::LockUserConfigEdits();
  ASSERT_FALSE(config::recordedUserConfigEditLockFailure());
  testing::ChildReport("locked");
  std::this_thread::sleep_for(700ms);
  release();
}

}  // namespace
}  // namespace qm::control
