/*
 * Runs the App's version switch against a local HTTP server that publishes an index, a v3.0.0
 * manifest with an installer and a v2.8.0 manifest without one. The installer is a small shell
 * script that writes a marker file, so a test can tell whether it ran. The App's update events are
 * kept by a fake window, whose Quit calls back into App::onShutdown so that a successful switch
 * can return. The pin is checked by reading the user config back from disk.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "config/test_env.h"
#include "config/well_known.h"
#include "desktop/app.h"
#include "desktop/update/cache.h"
#include "hash/hash.h"
#include "testing/http_server.h"
#include "testing/result_matchers.h"

namespace qm::desktop {
namespace {

namespace fs = std::filesystem;
using qm::testing::HasMessage;
using qm::testing::IsOk;

// A window that only keeps the events it was given.
class eventWindow final : public platform::Window {
 public:
  // Returns a copy made under the lock, so a test can look through it while more events arrive.
  std::vector<nlohmann::json> updates() {
    std::lock_guard lock(mu_);
    return updates_;
  }
  void Emit(std::string_view name, std::string_view text) override {
    std::lock_guard lock(mu_);
    // Other events are ignored, so the counts in the tests cover update events alone.
    if (name != "qm:update") return;
    updates_.push_back(nlohmann::json::parse(text));
    // The exact text is kept as well, because the parsed form sorts its keys and would hide a
    // change in their order.
    raw_.emplace_back(text);
  }
  void Show() override {}
  void Hide() override {}
  void Minimise() override {}
  void StartMoveDrag() override {}
  void Unminimise() override {}
  void ToggleMaximise() override {}
  bool IsMaximised() override { return false; }
  void SetAlwaysOnTop(bool) override {}
  Result<std::vector<platform::ScreenGeometry>> Screens() override { return Fail(Errorf("no screens")); }
  platform::WindowSize Size() override { return {800, 600}; }
  void SetSize(int, int) override {}
  void Centre() override {}
  // As the window's loop does when it ends: the app is told the window has gone.
  void Quit() override {
    // The callback is copied under the lock and called after the lock is released. It runs App
    // code that may use this window again, and mu_ cannot be locked twice by one thread.
    std::function<void()> ended;
    {
      std::lock_guard lock(mu_);
      ++quits_;
      ended = onQuit;
    }
    if (ended) ended();
  }
  int quits() {
    std::lock_guard lock(mu_);
    return quits_;
  }
  // Set by the fixture before the App it points to receives the window.
  std::function<void()> onQuit;
  void OpenURL(std::string_view) override {}
  Result<std::string> PickFolder(std::string_view, std::string_view, bool) override { return std::string(); }
  Result<std::string> SaveFile(std::string_view, std::string_view) override { return std::string(); }

 private:
  std::mutex mu_;
  std::vector<nlohmann::json> updates_;
  std::vector<std::string> raw_;
  int quits_ = 0;

 public:
  std::vector<std::string> raw() {
    std::lock_guard lock(mu_);
    return raw_;
  }
};

TEST(VersionRows, NewestFirstWithTheRunningVersionOnce) {
  // The entries are out of order and mix "v2.8.0" with "2.9.0", so the test covers the sorting and
  // also the match of "2.9.0" with the running "v2.9.0".
  std::vector<update::IndexEntry> entries = {{"v2.8.0", "t1", "", "2026-10-01", "m"},
                                             {"v3.0.0", "t3", "", "2026-12-01", "m"},
                                             {"2.9.0", "t2", "", "2026-11-01", "m"}};
  auto rows = versionRows(entries, "v2.9.0");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].Version, "v3.0.0");
  EXPECT_FALSE(rows[0].Older);
  EXPECT_TRUE(rows[1].Current);
  EXPECT_FALSE(rows[1].Older);
  EXPECT_TRUE(rows[2].Older);
  // Removes the 2.9.0 entry. There must still be three rows, the middle one now made from the
  // running version itself.
  entries.pop_back();
  rows = versionRows(entries, "v2.9.0");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[1].Version, "v2.9.0");
  EXPECT_TRUE(rows[1].Current);
  // A blank running version adds no row, so an empty index gives an empty list.
  EXPECT_EQ(versionRows({}, " ").size(), 0u);
}

class AppVersions : public config::testenv::ConfigEnvTest {
 protected:
  // Publishes the index and both manifests. The installer itself is not served here: the test that
  // downloads it adds the route, and the cache test relies on never asking for it.
  void SetUp() override {
    const std::string base = server_.URL();
    nlohmann::json index = {{"schemaVersion", 1},
                            {"versions",
                             {{{"version", "v3.0.0"}, {"tag", "v3.0.0"}, {"manifest", base + "/v3.json"}},
                              {{"version", "v2.8.0"}, {"tag", "v2.8.0"}, {"manifest", base + "/v28.json"}}}}};
    server_.Handle("GET", "/versions.json", qm::testing::Response::JSON(200, index.dump()));
    // Size and hash are computed from installer_, so the manifest stays right when the script
    // changes.
    nlohmann::json m = {{"version", "v3.0.0"},
                        {"platforms",
                         {{"windows-amd64",
                           {{"url", base + "/setup.exe"},
                            {"sig", base + "/setup.exe.minisig"},
                            {"size", installer_.size()},
                            {"sha256", hash::Sha256Hex(installer_)}}}}}};
    server_.Handle("GET", "/v3.json", qm::testing::Response::JSON(200, m.dump()));
    // This manifest names no platform, only a download page, which leads GoToVersion to its
    // message about downloading by hand.
    server_.Handle(
        "GET", "/v28.json",
        qm::testing::Response::JSON(200, R"({"version":"v2.8.0","download_page":"https://dl.example/v2.8.0"})"));
    // The installer script writes to the path in this variable, so it has to be set before any
    // switch starts the script.
    env().Set("QM_MARKER", (dir() / "ran.txt").string());
  }
  std::shared_ptr<App> app(std::string indexURL) {
    Release r{std::move(indexURL), "", "untrusted comment: none\nRWQ="};
    auto a = std::make_shared<App>(i18n::English(), r);
    // A raw pointer, so the window does not keep the App alive. The test has to hold the returned
    // pointer for as long as Quit may be called.
    window_.onQuit = [raw = a.get()] { raw->onShutdown(); };
    a->onStartup(window_);
    return a;
  }
  // Reads the file anew on each call. A file that does not exist yet gives an empty string.
  std::string userConfig() {
    std::ifstream in(config::userConfigPath());
    return std::string((std::istreambuf_iterator<char>(in)), {});
  }

  const std::string installer_ = "#!/bin/sh\necho ran > \"$QM_MARKER\"\n";
  qm::testing::HTTPTestServer server_;
  eventWindow window_;
};

TEST_F(AppVersions, ListingAndPinning) {
  auto a = app(server_.URL() + "/versions.json");
  VersionHub hub = a->Versions();
  EXPECT_EQ(hub.Current, "v2.9.0");
  EXPECT_EQ(hub.Latest, "v3.0.0");
  EXPECT_TRUE(hub.Newer);
  EXPECT_FALSE(hub.StalePin);
  // Two versions from the index and the running one, which the index does not list.
  ASSERT_EQ(hub.Versions.size(), 3u);
  EXPECT_EQ(hub.Versions[1].Version, "v2.9.0");

  // The spaces around the version must not reach the file.
  ASSERT_THAT(a->PinVersion("  v2.8.0 "), IsOk());
  EXPECT_THAT(userConfig(), ::testing::HasSubstr("pinned_version = \"v2.8.0\""));
  hub = a->Versions();
  EXPECT_EQ(hub.Pinned, "v2.8.0");
  // The pin names v2.8.0 while v2.9.0 runs, so it is stale. Pinning "2.9.0" below matches the
  // running version, and the mark goes away.
  EXPECT_TRUE(hub.StalePin);
  ASSERT_THAT(a->PinVersion("2.9.0"), IsOk());
  EXPECT_FALSE(a->Versions().StalePin);

  // No index: the running version alone, with the reason.
  auto offline = app("http://127.0.0.1:1/versions.json");
  hub = offline->Versions();
  EXPECT_TRUE(hub.Latest.empty());
  EXPECT_FALSE(hub.Err.empty());
  ASSERT_EQ(hub.Versions.size(), 1u);
  EXPECT_TRUE(hub.Versions[0].Current);
  // Checks the JSON too, where "err" is present only because the index could not be read.
  auto wire = nlohmann::json::parse(ToJSON(hub));
  EXPECT_EQ(wire["versions"][0]["version"], "v2.9.0");
  EXPECT_TRUE(wire.contains("err"));
}

TEST_F(AppVersions, SwitchFailuresAreReportedAsPhaseErrors) {
  auto a = app(server_.URL() + "/versions.json");
  EXPECT_THAT(a->GoToVersion("   "), HasMessage("没有指定要切换到的版本"));
  EXPECT_THAT(a->GoToVersion("2.9.0"), IsOk());
  // A blank version and the running one both return before any event is sent.
  EXPECT_TRUE(window_.updates().empty());

  EXPECT_THAT(a->GoToVersion("v4.0.0"), HasMessage("update: v4.0.0 is not in the published catalog"));
  EXPECT_THAT(a->GoToVersion("v2.8.0"),
              HasMessage("v2.8.0 没有 windows-amd64 的可安装包，请到 https://dl.example/v2.8.0 手动下载"));
  auto ups = window_.updates();
  // One event for each of the two failures: a version missing from the index, and one without an
  // installer for this platform.
  ASSERT_EQ(ups.size(), 2u);
  EXPECT_EQ(
      window_.raw()[0],
      R"({"version":"v4.0.0","phase":"error","received":0,"total":0,"err":"update: v4.0.0 is not in the published catalog"})");
  EXPECT_EQ(window_.quits(), 0);

  // The placeholder-like key of this app verifies nothing: the pin is saved, nothing is kept.
  server_.Handle("GET", "/setup.exe", qm::testing::Response::Text(200, installer_));
  server_.Handle("GET", "/setup.exe.minisig",
                 qm::testing::Response::Text(200, "untrusted comment: x\nRUQ=\ntrusted comment: x\nAA==\n"));
  auto refused = a->GoToVersion("v3.0.0");
  ASSERT_FALSE(refused);
  EXPECT_EQ(window_.updates().back()["phase"], "error");
  // The pin was written before the download started, so the failure leaves it in place.
  EXPECT_THAT(userConfig(), ::testing::HasSubstr("pinned_version = \"v3.0.0\""));
  // No marker means that the refused installer was not run.
  EXPECT_FALSE(fs::exists(dir() / "ran.txt"));
  EXPECT_EQ(window_.quits(), 0);
}

TEST_F(AppVersions, ACachedVerifiedInstallerStartsAtOnceAndTheProgramEnds) {
  auto cacheDir = update::CacheDir();
  ASSERT_THAT(cacheDir, IsOk());
  // URL, size and hash repeat what the manifest from SetUp publishes, so the cached copy describes
  // the same file that GoToVersion will look for.
  update::Asset asset;
  asset.URL = server_.URL() + "/setup.exe";
  asset.Size = static_cast<int64_t>(installer_.size());
  asset.SHA256 = hash::Sha256Hex(installer_);
  ASSERT_THAT(update::Cache(*cacheDir).Save("v3.0.0", installer_, "tarball", asset, ""), IsOk());

  auto a = app(server_.URL() + "/versions.json");
  ASSERT_THAT(a->GoToVersion("v3.0.0"), IsOk());
  std::vector<std::string> phases;
  for (const auto& u : window_.updates())
    phases.push_back(u["phase"].get<std::string>() + ":" + std::to_string(u["received"].get<int>()) + "/" +
                     std::to_string(u["total"].get<int>()));
  // Nothing was downloaded, so the progress callback never ran and the "downloaded" phase shows
  // 0/0. "relaunching" is sent with zeros in any case.
  EXPECT_EQ(phases, (std::vector<std::string>{"downloaded:0/0", "relaunching:0/0"}));
  // The program closes as its window's close does (the call returned once the window had gone).
  EXPECT_EQ(window_.quits(), 1);
  // The script may still be running when GoToVersion returns, so the marker is awaited for up to
  // 200 x 25 ms, which is 5 seconds.
  for (int i = 0; i < 200 && !fs::exists(dir() / "ran.txt"); ++i)
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  EXPECT_TRUE(fs::exists(dir() / "ran.txt"));
  // The server may be asked for the index and the manifest, but not for the installer.
  for (const auto& r : server_.Requests()) EXPECT_NE(r.path, "/setup.exe") << "a cache hit downloads nothing";
}

}  // namespace
}  // namespace qm::desktop
